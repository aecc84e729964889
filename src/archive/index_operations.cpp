// The index operations after the logs are on media, in their fixed order.
#include <cerrno>

#include "archive/archive_request.h"
#include "archive/archiver.h"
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
  std::vector<WQMessageBase>& servers = ArchiveRequest::IdxServers(request);
  // The steps name the first index server; a request without one is
  // refused before any step runs.
  if (anyStep && servers.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   "The request lists no index server for the database");
  const std::string serverName =
      servers.empty() ? "" : ArchiveRequest::IdxServerName(servers.front());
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
