// The hard commit of the job at the index server: one request, error
// answers answered by a resend a minute later, the whole exchange bounded
// by 300 seconds and by the job's quit flag.
#include <cerrno>
#include <chrono>
#include <memory>

#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_requests.h"
#include "archive/index_server_session.h"
#include "common/db_keys.h"

namespace I2 {

namespace {

constexpr auto kLimit = std::chrono::seconds(300);
constexpr uint32_t kRespTag = Indexing::HardCommitResp::kTag;

}  // namespace

CZuError Archiver::HardCommitJobInIndex(JobManager::ArchiveIndexParam& request, int64_t jobId,
                                        uint32_t flags) {
  LM_LOG_JOB(logger_, 0, jobId, "Committing job in index...");
  const std::string dbName = IndexDbName(request);
  Indexing::HardCommitReq commit = IndexRequests::HardCommit(request, dbName, jobId, flags);
  IndexServerTarget target;
  CZuError err = FirstIndexServer(request, target);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string dbKey =
      Utils::FormBackupSetAndDbName(ArchiveRequest::DatabaseGroup(request), dbName);
  const runtime::TimePoint start = runtime::GetClock().Now();

  IndexServerSession session;
  err = session.Open(dbKey, target);
  if (err.IsError()) return err.Push(FX_HERE);
  err = SendRequest(session.Get(), commit);
  if (err.IsError()) return err.Push(FX_HERE);

  CZuError result;
  bool done = false;
  int resendCount = 0;
  while (!done) {
    if (quitChecker_.ShouldQuit()) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Quit received.");
      break;
    }
    if (runtime::GetClock().Now() - start >= kLimit) {
      result = FXErrorUtil::ErrorErrNo(
          FX_HERE, EINVAL, "Timed out while waiting for job hard commit request to process.");
      break;
    }
    std::unique_ptr<WQMessageBase> answer;
    bool timedOut = false;
    bool quitSeen = false;
    err = ReceiveUnlessQuit(session.Get(), answer, kNetworkSecs, quitChecker_, timedOut, quitSeen);
    if (timedOut || quitSeen) continue;
    if (err.IsError()) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                       "Failed to receive message from Index server due to err "
                                       "[%s]",
                                       err.AsString().c_str());
      break;
    }
    if (answer->getTagID() != kRespTag) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Received unexpected msg with Tag [%s]",
                                       answer->getTagName().c_str());
      break;
    }
    const int64_t code = answer->getint64(1, kRespTag, 0x9cb015);
    if (code == 0) {
      done = true;
      continue;
    }
    LM_LOG_JOB(logger_, -1, jobId,
               "Failed to hard commit job in index due to error [%s], error code [%d]. Will "
               "retry..",
               answer->getstring(2, 2, kRespTag, 0xcb7839).c_str(), static_cast<int>(code));
    if (resendCount > kMaxResends) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Max retry limit reached.");
      done = true;
      continue;
    }
    if (!SleepUnlessQuit(quitChecker_, kRetrySleep)) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Quit received.");
      break;
    }
    // A broken session shows at the next receive.
    (void)SendRequest(session.Get(), commit);
    ++resendCount;
  }
  session.SetClean(done);
  return result.IsError() ? result : CZuError::Success();
}

}  // namespace I2
