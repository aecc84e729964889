// The wait for playback: the "WaitForPlayback_<job>" browse request sent to
// the index server of the job's database again after each "not yet"
// answer, until playback is complete, the configured period has passed or
// the job is told to quit; then the restart information goes to the job
// manager.
#include <cerrno>
#include <chrono>
#include <memory>

#include "archive/archive_constants.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_requests.h"
#include "archive/index_server_session.h"
#include "common/db_keys.h"
#include "indexutils/config_loader.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/pending_causes.h"

namespace I2 {

namespace {

// The one error code that leads to another attempt; a different code in an error answer counts as
// a playback failure.
constexpr int kPlaybackNotComplete = 10;
constexpr int kStatusError = 3;
constexpr int kStatusEnd = 5;
constexpr int kShortSleepResends = 5;  // resends 0..5 sleep kShortSleep
constexpr auto kShortSleep = std::chrono::milliseconds(20000);
constexpr auto kStillRunningAfter = std::chrono::seconds(300);
constexpr unsigned int kStillRunningCause = 0x0E000125;
constexpr unsigned int kNotCompleteCause = 0x0E000124;
constexpr uint32_t kWaitResponseTag = databrowse::BrowseResponse::kTag;
constexpr uint32_t kErrorTag = databrowse::BrowseError::kTag;

// Wall time for the value placed in the request. The elapsed times in the wait are measured with
// Now() instead, so the two must not be mixed.
int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             runtime::GetClock().WallNow().time_since_epoch())
      .count();
}

// An absent setting leaves the preset; a setting that cannot be read is an
// error.
CZuError ReadSetting(const char* key, int& value) {
  CZuError err = Utils::ConfigLoader().GetProperty(key, "", value);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT) return err.Push(FX_HERE);
  return CZuError::Success();
}

// 32-bit products, as the settings are read.
int32_t Times32(int value, uint32_t factor) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) * factor);
}

}  // namespace

// The client in ownBkpJobClient_ takes precedence. The result can be null, and WaitForPlaybackDone
// tests for that before each use.
TXBkpJobClient* Archiver::JobClientInUse() const {
  return ownBkpJobClient_ != nullptr ? ownBkpJobClient_ : bkpJobClient_;
}

std::string Archiver::IndexDbName(const JobManager::ArchiveIndexParam& request) const {
  return useDatabaseName_ ? ArchiveRequest::AltDbName(request)
                          : ArchiveRequest::DatabaseGroup(request);
}

// Reads answers until an end answer settles the run: a status 3 answer sets retryPending or clears
// ok, and the status 5 answer after it decides between a resend and the end. Once the loop is
// left, restartInfo goes to the job client after failure as well as success. The early returns for
// the server, session, settings or sending skip that step.
CZuError Archiver::WaitForPlaybackDone(JobManager::ArchiveIndexParam& request,
                                       int64_t subclientId,
                                       Indexing::IndexingBackupRestartInformation& restartInfo,
                                       int64_t indexedJobId, uint32_t flags,
                                       std::string serverName, uint64_t backupValue) {
  LM_LOG_JOB(logger_, 0, indexedJobId, "Waiting for playback to complete..");
  const std::string group = ArchiveRequest::DatabaseGroup(request);
  IndexServerTarget target;
  CZuError err = FirstIndexServer(request, target);
  if (err.IsError()) return err.Push(FX_HERE);
  // FirstIndexServer supplies the rest of the target; the name is the caller's choice and replaces
  // the one found.
  target.name = serverName;

  TXBkpJobClient* client = JobClientInUse();
  IndexRequests::PlaybackWaitValues values;
  values.dbName = IndexDbName(request);
  values.subclientId = subclientId;
  values.indexedJobId = indexedJobId;
  values.flags = flags;
  values.backupValue = backupValue;
  // The flag goes along with the id so that the 0 used without a client can be told from a real
  // job id.
  values.ownJobIdKnown = client != nullptr;
  values.ownJobId = client != nullptr ? client->GetJobID() : 0;
  values.nowSeconds = WallSeconds();
  if (client == nullptr)
    LM_LOG_JOB(logger_, 0, indexedJobId,
               "No job client: the playback request names the indexed job only");
  databrowse::BrowseRequest browse = IndexRequests::PlaybackWait(request, values);

  LM_LOG_JOB(logger_, 0, indexedJobId,
             "Sending Browse request to trigger consistency check for Db [%s].", group.c_str());
  const std::string dbKey = Utils::FormBackupSetAndDbName(group, values.dbName);
  IndexServerSession session;
  err = session.Open(dbKey, target);
  if (err.IsError()) {
    const std::string text = err.AsString();
    LM_LOG(logger_, -1, " Failed to get session to Index Server Process for DB [%s] , err [%s]",
           dbKey.c_str(), text.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   " Failed to get session to Index Server Process for DB [%s] , "
                                   "err [%s]",
                                   dbKey.c_str(), text.c_str());
  }
  err = SendRequest(session.Get(), browse);
  if (err.IsError()) return err.Push(FX_HERE);

  // Both start at 0, and absent settings leave them there. A limit of 0 is already reached at the
  // first end answer, so playback then gets one attempt; a period of 2 gives 120 seconds.
  int periodMins = 0;
  int sleepSecs = 0;
  err = ReadSetting("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", periodMins);
  if (!err.IsError()) err = ReadSetting("WAIT_FOR_PLAYBACK_SLEEP_IN_SECONDS", sleepSecs);
  if (err.IsError()) return err.Push(FX_HERE);
  const auto limit = std::chrono::seconds(Times32(periodMins, 60));
  // A configured sleep of 0 or less would resend at once, each resend a
  // consistency check at the index server: the short sleep is used then.
  const int32_t configuredMs = Times32(sleepSecs, 1000);
  const runtime::Duration longSleep =
      configuredMs > 0 ? runtime::Duration(std::chrono::milliseconds(configuredMs))
                       : runtime::Duration(kShortSleep);

  // done and ok are separate: an end answer after a playback error gives done true and ok false, a
  // failed wait on a session with nothing left to read. Leaving by break keeps done false.
  bool done = false;
  bool ok = true;
  bool retryPending = false;
  bool stillRunningRaised = false;
  int resendCount = 0;
  // Taken once, after the first send, and not reset by a resend, so the limit and the 300 seconds
  // cover all attempts together.
  const runtime::TimePoint start = runtime::GetClock().Now();
  while (!done) {
    if (quitChecker_.ShouldQuit()) {
      ok = false;
      break;
    }
    std::unique_ptr<WQMessageBase> answer;
    bool timedOut = false;
    bool quitSeen = false;
    err = ReceiveUnlessQuit(session.Get(), answer, kNetworkSecs, quitChecker_, timedOut, quitSeen);
    if (err.IsError()) {
      // Neither case is a failure of the exchange. After a timeout the loop receives again; after
      // a quit the check at its top ends the wait.
      if (timedOut || quitSeen) continue;
      ok = false;
      break;
    }
    if (answer->getTagID() != kWaitResponseTag) {
      // Not an answer to the wait: playback is not known to be complete.
      LM_LOG_JOB(logger_, 0, indexedJobId, "received unkonwn msg id [%s]",
                 answer->getTagName().c_str());
      ok = false;
      break;
    }
    if (!answer->isSet(1, kWaitResponseTag, 0xaaf72a))
      LM_LOG_JOB(logger_, 0, indexedJobId, "ignoring invalid response.");
    // -1 matches neither status below, so an answer without the field changes nothing and the loop
    // reads the next one.
    const int64_t status = answer->isSet(1, kWaitResponseTag, 0xaaf72a)
                               ? answer->getint64(1, kWaitResponseTag, 0xaaf72a)
                               : -1;
    if (status == kStatusError) {
      std::vector<WQMessageBase>& errors =
          answer->getlistobject(4, 7, kWaitResponseTag, 0x75014c, true);
      // An error answer with an empty list gets code 0, which is not the "not complete" code, so
      // it is handled as a playback failure with an empty text.
      const int64_t code = errors.empty() ? 0 : errors.front().getint64(1, kErrorTag, 0x9cb015);
      if (code == kPlaybackNotComplete) {
        // The flag limits this pending cause to one per wait. It is raised only by a "not
        // complete" answer that arrives more than 300 seconds after the start.
        if (!stillRunningRaised && runtime::GetClock().Now() - start > kStillRunningAfter) {
          (void)Utils::NoParamSetPendingCause(indexedJobId, 2, kStillRunningCause);
          stillRunningRaised = true;
        }
        LM_LOG_JOB(logger_, 0, indexedJobId,
                   "Playback is not complete.Browse will be attempted again after sleep "
                   "period.Retry attempt[%d]",
                   resendCount);
        retryPending = true;
      } else {
        const std::string text =
            errors.empty() ? "" : errors.front().getstring(2, 2, kErrorTag, 0xb7ecdf);
        LM_LOG_JOB(logger_, 0, indexedJobId, "Playback failed with error [%s]", text.c_str());
        // No break here: the loop reads on to the end answer, so nothing of this run stays unread
        // on the session.
        ok = false;
      }
    } else if (status == kStatusEnd) {
      // The limit counts only against a pending retry. With a limit of 120 seconds, an end answer
      // at 130 seconds fails the wait if a "not complete" answer came before it, and otherwise
      // ends it normally.
      if (runtime::GetClock().Now() - start >= limit) {
        LM_LOG_JOB(logger_, 0, indexedJobId, "Timed out waiting for playback to complete");
        if (retryPending) {
          ok = false;
          retryPending = false;
        }
      }
      if (!retryPending) {
        done = true;
        continue;
      }
      // With a configured sleep of 90 seconds, the first six pauses last 20 seconds each, 120 in
      // total, and the seventh is the first of 90.
      const runtime::Duration pause =
          resendCount <= kShortSleepResends ? runtime::Duration(kShortSleep) : longSleep;
      if (!SleepUnlessQuit(quitChecker_, pause)) {
        ok = false;
        break;
      }
      err = SendRequest(session.Get(), browse);
      if (err.IsError()) return err.Push(FX_HERE);
      ++resendCount;
      // Cleared after the resend, so another one needs a new "not complete" answer; left set, the
      // next end answer would resend even after playback finished.
      retryPending = false;
    }
  }
  // Only an answer run that ended leaves nothing in flight on the session.
  session.SetClean(done);
  session.Release();

  CZuError result;
  // Built here but returned only further down, so that the restart information is handed over
  // first.
  if (!ok)
    result = FXErrorUtil::ErrorErrNo(
        FX_HERE, EINVAL, "Playback did not complete. Please check IndexServer.log for more details");
  std::string restartText;
  (void)restartInfo.serialize(restartText, false);
  if (client != nullptr)
    (void)client->setIndexingInfo(restartText);
  else
    LM_LOG_JOB(logger_, 0, indexedJobId,
               "No job client: the restart information is not handed to the job manager");
  if (result.IsError()) {
    (void)Utils::NoParamSetPendingCause(indexedJobId, 2, kNotCompleteCause);
    return result;
  }
  LM_LOG_JOB(logger_, 0, indexedJobId, "Playback completed");
  return CZuError::Success();
}

}  // namespace I2
