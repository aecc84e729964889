// The index operations after the logs are on media, in their fixed order.
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/index_server_session.h"
#include "jobclient/pending_causes.h"

namespace I2 {

namespace {

constexpr unsigned int kIndexBackupCause = 0x0E000135;

}  // namespace

CZuError Archiver::DoIndexOperations(JobManager::ArchiveIndexParam& request,
                                     Indexing::IndexingBackupRestartInformation& restartInfo,
                                     int64_t subclientId, int64_t jobId, uint32_t flags,
                                     uint64_t backupValue, bool waitForPlayback,
                                     int64_t indexedJobId) {
  const bool anyStep = waitForPlayback || doDataValidation_ || doHardCommit_ || doIndexBackup_;
  // The steps name the first index server and its first engine type; a
  // request without them is refused before any step runs.
  IndexServerTarget target;
  if (anyStep) {
    CZuError err = FirstIndexServer(request, target);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  const std::string serverName = target.name;
  if (waitForPlayback) {
    CZuError err = WaitForPlaybackDone(request, subclientId, restartInfo, indexedJobId, flags,
                                       serverName, backupValue);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  if (doDataValidation_) {
    CZuError err = DoIndexDataValidation(request, subclientId, jobId, flags);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  if (doHardCommit_) {
    CZuError err = HardCommitJobInIndex(request, jobId, flags);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  if (doIndexBackup_) {
    CZuError err = DoIndexBackup(request);
    if (err.IsError()) {
      (void)Utils::StrParamsSetPendingCause(jobId, 2, kIndexBackupCause,
                                            {ArchiveRequest::ClientName(request)});
      return err;
    }
  }
  return CZuError::Success();
}

}  // namespace I2
