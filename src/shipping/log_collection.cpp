// Log collection from storage servers: the requester's side of the
// valid-streams exchange, then one download per server (log_download.cpp).
#include <chrono>
#include <memory>
#include <new>

#include "common/config_keys.h"
#include "common/logging.h"
#include "common/names.h"
#include "indexutils/config_loader.h"
#include "messages/message_classes.h"
#include "network/answer_limit.h"
#include "network/host_names.h"
#include "network/ondemand_client.h"
#include "network/tx_network.h"
#include "runtime/clock.h"
#include "runtime/thread_pool.h"
#include "shipping/dwnld_files_param.h"
#include "shipping/post_backup_logs_helper.h"

namespace I2 {

namespace {

using ull = unsigned long long;

// Limit in seconds for the request and for its answer in the valid-streams exchange, before
// AnswerLimitSecs adjusts it.
constexpr int kExchangeSecs = 120;
// Also bounds how long a quit request can go unnoticed during a wait.
constexpr int kSliceSecs = 30;
// Takes the place of a configured interval that is zero or negative.
constexpr int kDefaultRetryIntervalSecs = 120;
constexpr char kPoolName[] = "PostBackupLogsHelper";

// Shutdown is reported as an error, so a caller cannot take an interrupted collection for a
// finished one.
CZuError ShutDown() {
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service shut down detected, Exiting");
}

// Waits seconds in 30-second slices, checking for a quit request before
// each; an interval is waited rounded up to whole slices.
CZuError WaitInSlices(const Utils::QuitFlagChecker_t& quit, unsigned int seconds) {
  // For 70 seconds left goes 70, 40, 10, 0: three sleeps, 90 seconds in all. Zero returns at once
  // without a quit check.
  for (unsigned int left = seconds; left != 0;) {
    if (quit.ShouldQuit()) return ShutDown();
    runtime::GetClock().SleepFor(std::chrono::seconds(kSliceSecs));
    // The value is unsigned, so a remainder below one slice must become 0 here; subtracting 30
    // from 10 would wrap to a huge wait.
    left = left > kSliceSecs - 1 ? left - kSliceSecs : 0;
  }
  return CZuError::Success();
}

// The download records of one call; every record (and its session) goes
// when the call ends.
using Records = std::vector<std::unique_ptr<DwnldFilesParam>>;

}  // namespace

// Works in two phases. First each data mover is asked in turn for its valid streams, and each one
// that has some gets a download record; then the records are run together. An error in the first
// phase ends the call before any download starts, but ids already added to validAfileIds stay
// there.
CZuError PostBackupLogsHelper::FetchLogsfromDataMovers(
    unsigned int hubgroupId, unsigned long jobId, unsigned int logDirFlags,
    const std::string& backupSetName, const std::string& jobLogDir,
    std::set<std::pair<std::string, int>>& dataMovers, std::vector<unsigned int>& jobAfileIds,
    std::vector<unsigned int>& validAfileIds, const std::string& localClientName,
    bool& connectFailed, const char* dbName, bool useRetrySettings) {
  if (dataMovers.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Data Mover list is empty!! ");
  Records records;
  TxCriticalSection lock;
  // Shared by the downloaders through their records: each success takes one off under the lock.
  uint64_t pending = 0;

  int retryLimit = 0;
  int retryIntervalSecs = 0;
  // Without the retry settings both values stay 0, which means one attempt and no wait.
  if (useRetrySettings) {
    Utils::ConfigLoader loader;
    // The lookup results are ignored on purpose; the corrections below bring whatever value is
    // left into range. A limit of 3 with an interval of 0 becomes 4 attempts, 120 seconds apart.
    static_cast<void>(loader.GetProperty(CONFIGID_LOG_DWNLD_RETRY_LIMIT, "", retryLimit));
    static_cast<void>(
        loader.GetProperty(CONFIGID_LOG_DWNLD_RETRY_INTVL_SECS, "", retryIntervalSecs));
    if (retryIntervalSecs <= 0) retryIntervalSecs = kDefaultRetryIntervalSecs;
    if (retryLimit < 0) retryLimit = 0;
  }

  for (const auto& [host, singleAttempt] : dataMovers) {
    if (m_quitChecker.ShouldQuit()) return ShutDown();
    std::string hostPart, serverClient;
    int first = 0, second = 0;
    CZuError err = DemangleHostName(host, hostPart, serverClient, first, second);
    if (err.IsError()) return err.Push(FX_HERE);

    // A nonzero second value in the set limits that host to one attempt whatever the settings say.
    const unsigned int attempts =
        singleAttempt == 0 ? static_cast<unsigned int>(retryLimit) + 1 : 1;
    // Declared outside the loop because the successful launch fills it for later use: by the
    // attach below, and by the download record, which needs it to open a second session for status
    // queries.
    WQSession::LaunchOnDemandServiceDetails details;
    unsigned int made = 0;
    for (;;) {
      WQSession::LaunchOnDemandServiceReq launch;
      launch.setstring(1, 1, host, WQSession::LaunchOnDemandServiceReq::kTag, 0x681ef1);
      launch.setstring(2, 5, LM_SVC_NAME, WQSession::LaunchOnDemandServiceReq::kTag, 0xaa704c);
      TXOnDemandSvcClient launcher;
      err = launcher.SubmitTask(launch, details);
      ++made;
      if (!err.IsError() || made >= attempts) break;
      LM_LOG(m_logger, -1, "Unable to Submit Task to DM [%s], err [%s] retrying in [%u] secs",
             host.c_str(), err.AsString().c_str(), static_cast<unsigned int>(retryIntervalSecs));
      // A quit request during the wait returns the shutdown error and leaves connectFailed as it
      // was.
      CZuError waited = WaitInSlices(m_quitChecker, static_cast<unsigned int>(retryIntervalSecs));
      if (waited.IsError()) return waited;
    }
    if (err.IsError()) {
      // Set just for a launch that failed on its last attempt. This method does not clear the
      // flag, so the caller must set it to false beforehand.
      connectFailed = true;
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, 22,
          "Failed to establish Connection to Data Mover [%s], err [%s] after [%u] retries",
          host.c_str(), err.AsString(kErrorFormatShort).c_str(), made);
    }

    // The session belongs to this pointer until a record takes it over, so each early return below
    // closes it.
    std::unique_ptr<CTxNetwork> session(new (std::nothrow) CTxNetwork());
    if (session == nullptr)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to allocate memory for Session object");
    TXOnDemandSvcClient attacher;
    err = attacher.Attach(details, *session);
    if (err.IsError()) return err.Push(FX_HERE);

    constexpr uint32_t kReqTag = Indexing::FetchValidStreamsReq::kTag;
    Indexing::FetchValidStreamsReq request;
    request.setint64(1, 1, static_cast<int64_t>(jobId), kReqTag, 0x9a9b8);
    request.setint64(2, 2, static_cast<int64_t>(logDirFlags), kReqTag, 0x4b7897);
    request.setlistuint(3, 3, &jobAfileIds, kReqTag, 0x215dd2);
    request.setstring(4, 4, serverClient, kReqTag, 0xb304f6);
    request.setstring(5, 8, backupSetName, kReqTag, 0xbeb2c4);
    // The database member is left unset when no name is given.
    if (dbName != nullptr) request.setstring(6, 12, dbName, kReqTag, 0x2e8c29);
    request.setint64(7, 16, hubgroupId, kReqTag, 0xabf829);
    LM_LOG(m_logger, 0, "Sending request to [%s] for fetching valid streams of job [%llu]",
           serverClient.c_str(), static_cast<ull>(jobId));
    bool timedOut = false;
    // The data mover's answers are given real time however fast the clock runs.
    const int answerSecs = netlimits::AnswerLimitSecs(kExchangeSecs);
    err = session->SendXMLMessage(&request, 0, answerSecs, timedOut);
    if (err.IsError()) return err.Push(FX_HERE);

    WQMessageBase* received = nullptr;
    err = session->ReceiveXMLMessage(nullptr, received, nullptr, 0, answerSecs, timedOut);
    // Ownership is taken before the error is looked at, so a message that came together with an
    // error is freed too.
    std::unique_ptr<WQMessageBase> reply(received);
    // A timeout or a missing message can come without an error; turning both into one keeps the
    // reads of the reply below from using a null pointer.
    if (!err.IsError() && (timedOut || reply == nullptr))
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No valid streams answer from Data Mover [%s]",
                                    serverClient.c_str());
    if (err.IsError()) return err.Push(FX_HERE);

    constexpr uint32_t kRespTag = Indexing::FetchValidStreamsResp::kTag;
    // The exchange itself can succeed and still carry an error text. That ends the whole
    // collection, not just this server's part.
    const std::string errorText = reply->getstring(1, 1, kRespTag, 0xc4d208);
    if (!errorText.empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "Received error [%s] from Log Manager from DM  [%s]",
                                     errorText.c_str(), serverClient.c_str());
    LM_LOG(m_logger, 0, "Valid streams [%s] fetched from DataMover [%s]", reply->AsString().c_str(),
           serverClient.c_str());
    // Ids are appended, so the list gathers those of all servers asked, duplicates included, even
    // from a server that has no streams.
    for (unsigned int id : reply->getlistuint(2, 5, kRespTag, 0x215dd2, true))
      validAfileIds.push_back(id);
    std::vector<WQMessageBase>& dbs = reply->getlistobject(3, 6, kRespTag, 0xbd8df9, true);
    // No record is made for such a server, and its session goes with the local pointer at the end
    // of this round.
    if (dbs.empty()) {
      LM_LOG(m_logger, 0, "Got empty streams from DataMover [%s]", serverClient.c_str());
      continue;
    }
    try {
      // The record gets the raw pointer while the local one still owns the session. If the
      // allocation throws, the session is freed once, here; the release must therefore come after
      // the record exists.
      records.push_back(std::make_unique<DwnldFilesParam>(
          session.get(), details, host, localClientName, dbs, jobLogDir, jobId, &lock, &pending,
          m_quitChecker, backupSetName, hubgroupId, logDirFlags));
    } catch (const std::bad_alloc&) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "Failed to allocate memory for download param object");
    }
    session.release();  // the record owns it now
  }

  // Must be set before the first downloader starts, since they count it down.
  pending = records.size();
  LM_LOG(m_logger, 0, "Launching [%llu] downloaders", static_cast<ull>(pending));
  // A single download runs on the calling thread and needs no pool.
  if (records.size() == 1) {
    DwnldFiles(records.front().get());
  } else if (!records.empty()) {
    TxThreadPool pool;
    CZuError err = pool.initThreadPool(kPoolName, 200, 0, static_cast<int>(records.size()), 0);
    if (err.IsError()) return err.Push(FX_HERE);
    for (const auto& record : records) {
      err = pool.doWork(&PostBackupLogsHelper::DwnldFiles, record.get());
      // Stops handing out work but does not return yet: downloads already started use the records,
      // the lock and the counter, which live in this call.
      if (err.IsError()) break;
    }
    // Must come before any return below for the same reason. Its result can be ignored because the
    // counter tells which downloads succeeded.
    static_cast<void>(pool.waitForAllThreads(true, true, true, -1));
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // The downloaders return no error, so what is left of the count is the number that failed: 3
  // started and 2 successful leave 1. No lock is needed once they have all ended.
  if (pending != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%llu downloaders failed to complete successfully",
                                   static_cast<ull>(pending));
  return CZuError::Success();
}

}  // namespace I2
