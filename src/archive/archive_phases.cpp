// The archive job's phases: the job's logs brought into the job log
// directory, the collect file and job-commit files written, the logs backed
// up into "IdxLogs_V1", the job-commit files sent and the outcome reported;
// and the restart road of a job whose logs are already on media, which
// first sends the job-commit files still held.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "appmgr/application_id.h"
#include "archive/archive_constants.h"
#include "archive/archive_job.h"
#include "archive/archive_names.h"
#include "archive/archive_request.h"
#include "archive/catalog_archive_file.h"
#include "archive/hypervisor_view.h"
#include "archive/quota_check.h"
#include "common/names.h"
#include "foundation/file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "indexutils/app_types.h"
#include "indexutils/config_loader.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "jobclient/pending_causes.h"
#include "network/host_names.h"
#include "shipping/held_job_commits.h"
#include "shipping/post_backup_logs_helper.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

constexpr unsigned int kArgumentCause = 0x0E0000CE;
constexpr unsigned int kCollectCause = 0x0E0000CF;
constexpr unsigned int kFetchCause = 0x0E000112;
constexpr unsigned int kMissingAfileCause = 0x0E000113;
constexpr unsigned int kDataLossCause = 0x0E000121;
// Returned by RunPhases for a block level synthetic full, and looked for in the result of the
// index operations, where it selects a failure status of its own.
constexpr int kBlockLevelUnsupported = 1014;
constexpr int kRemoteCacheHardFailure = 9934;

bool IsOffice365(int32_t idxAppType) {
  switch (idxAppType) {
    case 78:
    case 137:
    case 139:
    case 200118:
    case 200127:
    case 200128:
      return true;
    default:
      return false;
  }
}

bool Contains(const std::vector<unsigned int>& ids, unsigned int id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Appends the storage servers of request field 9 to the job record.
void AddDmHostsToJobRecord(JobManager::ArchiveIndexParam& request) {
  // RunPhases later reads this same list to decide which servers to fetch logs from. A host name
  // that cannot be demangled is left out without failing the job.
  WQMessageBase* record = ArchiveRequest::JobRecord(request, true);
  std::vector<WQMessageBase>& dms = ArchiveRequest::ReservedDms(*record);
  for (const std::string& mangled : ArchiveRequest::DmHostNames(request)) {
    std::string host, client;
    int first = 0, second = 0;
    if (DemangleHostName(mangled, host, client, first, second).IsError()) continue;
    dms.push_back(ArchiveRequest::NewReservedDm(client, host, first, second));
  }
}

}  // namespace

// Marks the logs as backed up for a later attempt, so it must come after whatever that attempt
// relies on has been stored. Neither call's result is checked; the step does not fail the job.
void ArchiveJob::StoreRestartInfo() {
  (void)bkp->setIndexingInfo(restartText);
  (void)bkp->updateInfo(true, nullptr);
  LM_LOG_JOB(log, 0, jobId, "Set IndexingRestart info to '%s'", restartText.c_str());
}

// A non-zero preserve, read from AI_PRESERVE_COLLFILE, keeps the file. The path is empty until
// RunPhases has built it, and then there is nothing to unlink.
void ArchiveJob::DeleteCollectFile(int preserve) {
  if (preserve != 0 || collectFile.empty()) return;
  (void)FXOs::Get().Unlink(collectFile.c_str());
}

// Records the sends without queuing them; QueueJobCommitFiles does that later with the same list.
// The job log directory and indexedJobId must be set first, since both say whose files are held.
CZuError ArchiveJob::HoldJobCommitFiles(bool hardCommit, std::vector<HeldJobCommit>& held) {
  std::vector<JobManager::IdxSrvrInfo> servers = ArchiveRequest::IdxServerList(request);
  const int32_t idxAppType = ArchiveRequest::IdxAppType(request);
  // The index application type decides the upload; only when it is 0 does the plain application
  // type stand in.
  const IdxAppType uploadAppType = idxAppType != 0 ? idxAppType : ArchiveRequest::AppType(request);
  return helper->HoldJobCommitFiles(jobLogDir, ArchiveRequest::HubgroupId(request),
                                    static_cast<uint64_t>(indexedJobId), flags,
                                    ArchiveRequest::DatabaseGroup(request), servers, uploadAppType,
                                    ArchiveRequest::AltDbName(request), options.spool, hardCommit,
                                    held);
}

// Success means the files were queued, not that they arrived: the wait that follows logs a late
// delivery and returns nothing.
CZuError ArchiveJob::QueueJobCommitFiles(const std::vector<HeldJobCommit>& held) {
  CZuError err = helper->QueueJobCommitFiles(held);
  if (err.IsError()) return err.Push(FX_HERE);
  std::vector<std::string> recordPaths;
  for (const HeldJobCommit& commit : held) recordPaths.push_back(commit.recordPath);
  AwaitJobCommits(recordPaths);
  return CZuError::Success();
}

// Holds and queues in one step, for callers that need nothing to happen between the two.
CZuError ArchiveJob::SendJobCommitFiles(bool hardCommit) {
  std::vector<HeldJobCommit> held;
  CZuError err = HoldJobCommitFiles(hardCommit, held);
  if (!err.IsError()) err = QueueJobCommitFiles(held);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void ArchiveJob::AwaitJobCommits(const std::vector<std::string>& recordPaths) {
  // The constant is the default that JOB_COMMIT_WAIT_SECS can replace. A setting of 0 or less
  // turns the wait off, and the files are then left to be delivered in the background.
  int waitSecs = kJobCommitWaitSecs;
  (void)Utils::ConfigLoader().GetProperty("JOB_COMMIT_WAIT_SECS", "", waitSecs);
  if (recordPaths.empty() || waitSecs <= 0) return;
  const Utils::QuitFlagChecker_t quit = a.quitChecker_;
  // The wait ends early when the job is asked to quit. An error is only logged, because
  // undelivered records stay held for another attempt.
  CZuError err = HeldJobCommits::Instance().AwaitDelivered(
      recordPaths, std::chrono::seconds(waitSecs), [&quit] { return quit.ShouldQuit(); });
  if (err.IsError())
    LM_LOG_JOB(log, 0, jobId,
               "Job commit files not yet delivered; they stay held and are sent again, err [%s]",
               err.AsString().c_str());
}

// Takes a job through its first full run: arguments, storage servers, remote caches, backup
// object, quota, log fetch, collect file, checks, backup, and then one of two endings. With
// waitForPlayback the commit files are sent and the index operations run before the job is
// reported done; otherwise the job is reported first and the commit files are queued afterwards.
// The steps depend on their order, since later ones use the archive handle, the log directory and
// the archive file lists that earlier ones fill. Some early returns are successes with nothing to
// archive.
CZuError ArchiveJob::RunPhases() {
  const int32_t idxAppType = ArchiveRequest::IdxAppType(request);
  const std::string databaseGroup = ArchiveRequest::DatabaseGroup(request);
  const bool sourceSet = a.sourceJobId_ != 0;

  // Archive arguments.
  initArgs_t initArgs;
  // A source job wins over a snapshot: with both set the type is 9, with only the snapshot 6, and
  // otherwise 2.
  initArgs.dataType = sourceSet ? 9 : (options.snapshot ? 6 : 2);
  initArgs.appType = ArchiveRequest::HasAppType(request)
                         ? static_cast<uintptr_t>(ArchiveRequest::AppType(request))
                         : 1;
  initArgs.installationId = 2;
  initArgs.restartOffset = 0;
  backup.setIndexCheckPoint(true);
  backup.setArchiveFileName(IDX_LOG_AFILE_NAME_V1);
  // Table browse is looked up only for these two agent types. The flag needs both a return of 0
  // and the property switched on, so a failed lookup leaves it unset.
  if (options.agentAppType == 22 || options.agentAppType == 80) {
    ApplicationId app(backup.getHubgroupId(), backup.getAppId());
    bool tableBrowse = false;
    if (OracleBackpack(app).getEnableTableBrowse(tableBrowse, nullptr) == 0 && tableBrowse) {
      initArgs.flags |= 0x10;
      LM_LOG_JOB(log, 0, jobId,
                 "Set TXA_DB_INDEX_FLAG for for aFile - Oracle with tableBrowse enabled");
    }
  }
  // Added by OR, so a job that also got the table browse flag carries 0x110.
  if (options.logsOnly) {
    initArgs.flags |= 0x100;
    LM_LOG_JOB(log, 0, jobId, "Set TXA_DATA_LOG_INDEX_FLAG  for aFile for Logs Only Backup");
  }

  // Storage servers of the job.
  std::string hvxHost;
  // Set by GenerateLogsForHVX alone. It later shapes the collect file and decides whether a
  // synthetic full gets a catalog archive file.
  bool copiedFromPrevious = false;
  if (backupLevel == kSyntheticFull) {
    catalog->skipCommit();
    if (ArchiveRequest::IsBlockLevel(request)) {
      LM_LOG_JOB(log, 0, jobId, "This is Block Level Synthetic Full");
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, kBlockLevelUnsupported,
          "Data Mover platform is not supported for running Block Level Backups");
    }
    if (idxAppType == kVmAppTypeParent) {
      // The fetch further down reads its servers from the job record, so the hosts named in the
      // request have to be copied there first.
      AddDmHostsToJobRecord(request);
    } else if (idxAppType == kVmAppTypeFileView &&
               ArchiveRequest::CopyFromPrevCycle(request) != 0) {
      CZuError err = a.GenerateLogsForHVX(backup, static_cast<uint64_t>(jobId), request,
                                          copiedFromPrevious, hvxHost);
      if (err.IsError()) {
        LM_LOG_JOB(log, 0, jobId, "Failed to copy items from the previous cycle. Error [%s]",
                   err.AsString().c_str());
        return err.Push(FX_HERE);
      }
      std::string host, client;
      int first = 0, second = 0;
      // The generated host is kept as a fetch source only if the copy really happened and the host
      // belongs to this client, compared without regard to case. A name that does not demangle
      // counts as another client. Clearing hvxHost keeps it out of the server set below.
      const bool sameClient = !DemangleHostName(hvxHost, host, client, first, second).IsError() &&
                              strcasecmp(client.c_str(), clientName.c_str()) == 0;
      if (!copiedFromPrevious || !sameClient) hvxHost.clear();
    }
  } else if (options.sourceFromRequest) {
    AddDmHostsToJobRecord(request);
  }

  // Remote file caches and initialisation.
  a.ParseArchiverCommandLineArgs(request);
  // A job with a source job gets ten attempts at both the cache backup and the initialisation;
  // other jobs get one.
  const int attempts = sourceSet ? 10 : 1;
  if (!a.skipRFCArchiving_) {
    CZuError rfc;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      rfc = BackupRemoteIndexCacheFiles(request, a.quitChecker_);
      if (!rfc.IsError()) break;
      LM_LOG_JOB(log, 0, jobId,
                 "Retries remaining : [%d]. Retrying after 60 seconds due to error [%s].",
                 attempts - attempt, rfc.AsString().c_str());
      // A false return ends the retries early. The last error is still in rfc, so the check after
      // the loop treats it like running out of attempts.
      if (!PauseBeforeRetry()) break;
    }
    if (rfc.IsError()) {
      // A silent request skips the event, the pending cause and the phase status, but still tells
      // job control that the work is finished and still returns the error.
      if (!ArchiveRequest::IsSilent(request)) {
        RaiseEvent(kArgumentCause);
        (void)Utils::NoParamSetPendingCause(jobId, 2, kArgumentCause);
        // Only this error code makes the failure a hard one, and it is marked before the phase is
        // completed as failed.
        if (FXErrorUtil::GetErrNo(rfc) == kRemoteCacheHardFailure) {
          LM_LOG_JOB(log, -1, jobId,
                     "Remote file cache backup failed!, Setting Hard Indexing Failure.");
          MarkHardIndexingFailure();
        }
        if (!bkp->complete(2, 1, 0, 0))
          LM_LOG_JOB(log, 0, jobId, "Failed to update phase staus as failed");
      }
      (void)ctrl->finishedWorkWithoutExit(120000);
      return rfc.Push(FX_HERE);
    }
  }

  initRet_t initRet;
  int initialized = -1;
  // Same retry pattern as for the caches. The code of the last attempt stays in initialized and is
  // the one reported.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    initialized = backup.Initialize(&initArgs, &initRet, false, bkp, a.useArchive_, a.archive_);
    if (initialized == 0) break;
    LM_LOG_JOB(log, 0, jobId,
               "Retries remaining : [%d]. Retrying after 60 seconds due to error code [%d].",
               attempts - attempt, initialized);
    if (!PauseBeforeRetry()) break;
  }
  if (initialized != 0) {
    LM_LOG_JOB(log, 0, jobId, "Backup Object failed to initialize [%d]", initialized);
    RaiseEvent(kArgumentCause);
    Exit(1);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup Object failed to initialize [%d]",
                                   initialized);
  }
  // A local list: ids of a regenerated hypervisor view are added to it later, and the checks after
  // the collect file compare it with what was found.
  std::vector<unsigned int> validAfiles = ArchiveRequest::ValidAfileIds(request);
  // A snapshot-to-tape job without valid archive files has nothing to index, so it ends here as a
  // success, before the file backup object is created.
  if (options.snapToTape && validAfiles.empty()) {
    LM_LOG_JOB(log, 0, jobId,
               "This is a SnaptoTape job and it seems there are no valid archive files created by "
               "the job, completing ArchiveIndex");
    Exit(0);
    return CZuError::Success();
  }
  // Built from the archive and job control handles that Initialize returned, so it cannot move
  // ahead of that call.
  fileBackup = std::make_unique<ClBackupFile>(initRet.archive, initRet.jobControl);
  const int ready = fileBackup->initialize(2, false, 0, 0);
  if (ready != 0) {
    return EndJob(FX_HERE, 1, "Error while initializing clbackupfile object, ret [%d]", ready);
  }
  fileBackup->setIndexCheckPoint(true);
  fileBackup->setIndexLogBackup(true);
  fileBackup->SetClientName(clientName);
  fileBackup->SetAppTypeID(1);
  // Passes a raw pointer while fileBackup keeps ownership, so fileBackup must not be reset while
  // backup may still use the object.
  backup.setBackupObject(fileBackup.get());

  helper = std::make_unique<PostBackupLogsHelper>();
  helper->SetQuitFlagChecker(a.quitChecker_);
  if (backup.GetEnableEndUserErase()) helper->SetEnableEndUserErase();
  if (backup.GetEnableQuotaManagement()) helper->SetEnableQuotaManagement();
  // The helper is told the index application type only when the request carries the field, so an
  // absent field is not passed on as 0.
  if (request.isSet(21, JobManager::ArchiveIndexParam::kTag, 0x4de77e))
    helper->SetIdxAppType(static_cast<unsigned long>(idxAppType));

  // Quota.
  if (backupLevel != kSyntheticFull && backup.GetEnableQuotaManagement() &&
      isFileSystemAppType(ArchiveRequest::AppType(request))) {
    // Checked before any log is fetched. On failure the index servers are sent a fail-job message
    // and the job goes no further. Synthetic fulls and other than file system application types
    // skip the check.
    CZuError quota = a.CheckFSQuotaLimit(request, backup.getAppId(), bkp, event);
    if (quota.IsError()) {
      LM_LOG_JOB(log, 0, jobId, "Quota check failed with error [%s]", quota.AsString().c_str());
      Indexing::FailJob failJob = BuildFailJob(request, jobId, flags);
      SendFailJobToIndexServers(request, failJob);
      return quota.Push(FX_HERE);
    }
  }

  // Job log directory and log fetch.
  indexedJobId = jobId;
  // The logs may belong to another job than the one running. With both options set, the snapshot
  // job wins over the source job because it is assigned last. From here indexedJobId selects the
  // log directory, the fetch and the commit files, while jobId stays the job that is logged and
  // reported.
  if (sourceSet) indexedJobId = a.sourceJobId_;
  if (options.snapToTape) indexedJobId = options.snapJobId;
  CZuError err = IndexDirManager::Instance()->GetJobLogDir(
      clientName, ArchiveRequest::HubgroupId(request), databaseGroup,
      static_cast<uint64_t>(indexedJobId), jobLogDir, flags);
  if (err.IsError()) return err.Push(FX_HERE);

  // True for jobs that can rebuild missing logs through the hypervisor view. For these a failed
  // fetch or an absent log directory only sets logsMissing; for others it ends the job.
  const bool hvxChild = idxAppType == kVmAppTypeParent && backupLevel != kSyntheticFull;
  bool logsMissing = false;
  std::vector<unsigned int> found;  // archive files whose logs are here
  WQMessageBase* record = ArchiveRequest::JobRecord(request);
  if (record != nullptr && record->isSet(1, JobManager::JobRecord::kTag, 0x5f117)) {
    std::vector<WQMessageBase>& dms = ArchiveRequest::ReservedDms(*record);
    // Entries for this client are removed from the request's own list, by name without regard to
    // case, so the fetch goes to other machines. The one way this client is still asked is through
    // hvxHost, added separately below.
    dms.erase(std::remove_if(dms.begin(), dms.end(),
                             [&](const WQMessageBase& dm) {
                               return strcasecmp(ArchiveRequest::DmClientName(dm).c_str(),
                                                 clientName.c_str()) == 0;
                             }),
              dms.end());
    if (!dms.empty() || !hvxHost.empty()) {
      // The set drops repeats, so a server listed twice with the same fetch number is asked once.
      // The same host with numbers 0 and 1 stays as two entries.
      std::set<std::pair<std::string, int>> servers;
      for (const WQMessageBase& dm : dms) {
        servers.emplace(
            MangleHostName(ArchiveRequest::DmHostName(dm), ArchiveRequest::DmClientName(dm),
                           ArchiveRequest::DmNumberA(dm), ArchiveRequest::DmNumberB(dm)),
            ArchiveRequest::DmFetchNumber(dm));
      }
      if (!hvxHost.empty()) servers.emplace(hvxHost, 0);
      bool unreachable = false;
      err = helper->FetchLogsfromDataMovers(ArchiveRequest::HubgroupId(request),
                                            static_cast<unsigned long>(indexedJobId), flags,
                                            databaseGroup, jobLogDir, servers, validAfiles, found,
                                            clientName, unreachable, nullptr, true);
      if (err.IsError()) {
        logsMissing = true;
        // The error is not fatal here, because regenerateForView can produce the logs afterwards.
        if (hvxChild) {
          LM_LOG_JOB(log, 0, jobId,
                     "Skip fetching logs from DataMovers. Go ahead and see if we can generate the "
                     "logs ourself. Message - [%s]",
                     err.AsString().c_str());
        } else {
          const std::string text = err.AsString();
          LM_LOG_JOB(log, 0, jobId, "Error while fetching logs from Data Movers, err [%s]",
                     text.c_str());
          (void)bkp->setPendingCause(kFetchCause, {clientName}, false, 150);
          // An unreachable server makes this a hard indexing failure with exit code 5 and removes
          // the logs fetched so far. Other fetch errors end with code 1 and leave the directory
          // alone.
          if (unreachable) {
            LM_LOG_JOB(log, 0, jobId, "Setting Hard Indexing Failure");
            (void)a.removeFailedLogs(jobLogDir, static_cast<uint64_t>(jobId), databaseGroup);
            RaiseEvent(kArgumentCause);
            MarkHardIndexingFailure();
          }
          Exit(unreachable ? 5 : 1);
          return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                         "Error while fetching logs from Data Movers, err [%s]",
                                         text.c_str());
        }
      }
    }
  }
  // Also catches the case where no server was asked and the directory was never made, which the
  // fetch error above cannot show.
  if (!CZuPath::Exists(jobLogDir)) {
    logsMissing = true;
    if (hvxChild) {
      LM_LOG_JOB(log, 0, jobId,
                 "Log Directory [%s] does not exist. Regenerate for HVX parent index",
                 jobLogDir.c_str());
    } else {
      LM_LOG_JOB(log, 0, jobId, "Log Directory [%s] does not exist!, Setting Hard Indexing Failure",
                 jobLogDir.c_str());
      RaiseEvent(kArgumentCause);
      MarkHardIndexingFailure();
      Exit(5);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to Initialize Archival of logs");
    }
  }

  // Collect file.
  LM_LOG_JOB(log, 0, jobId, "Generating collect file");
  backupValue = initRet.backupRefTime;
  int64_t value3 = ArchiveRequest::StartTime(request);
  // The source job's start time comes first, but only if it is above 0. With a source start of 0,
  // a snapshot-to-tape job still reaches the second test and takes its commit value; otherwise the
  // request's own start time remains.
  if (options.sourceFromRequest && ArchiveRequest::SourceStartTime(request) > 0)
    value3 = ArchiveRequest::SourceStartTime(request);
  else if (options.snapToTape)
    value3 = ArchiveRequest::SnapCommitValue(request);
  int64_t value4 = backupValue;
  // Order of preference: the source job's time, the request's commit time, then the reference time
  // from Initialize. With a source time of 0 and a commit time of 500, value4 is 500 while value5
  // keeps the reference time.
  if (options.sourceFromRequest && ArchiveRequest::SourceJobTime(request) > 0)
    value4 = ArchiveRequest::SourceJobTime(request);
  else if (ArchiveRequest::CommitTimeValue(request) > 0)
    value4 = ArchiveRequest::CommitTimeValue(request);
  const int64_t value5 = backupValue;
  collectFile = CZuPath::Append(jobLogDir, COLLECT_FILE).str();

  // The view's archive file ids land in viewIds.
  auto regenerateForView = [&](bool checkRemoval, std::vector<unsigned int>& viewIds) -> CZuError {
    LM_LOG_JOB(log, -1, jobId,
               "Some valid afiles could not be accounted for. Job will try to generate the logs "
               "from archive manager. ");
    LM_LOG_JOB(log, -1, jobId, "Removing previous log directory [%s]", jobLogDir.c_str());
    // A job log directory that does not exist (step 14's way here) has
    // nothing to remove.
    CZuError removed = CZuPath::Exists(jobLogDir)
                           ? a.removeFailedLogs(jobLogDir, static_cast<uint64_t>(jobId),
                                                databaseGroup)
                           : CZuError::Success();
    // With checkRemoval set, leftovers of the old logs would mix with the new ones, so a failed
    // removal fails the backup job. Without it the failure is ignored and the view is generated
    // anyway.
    if (checkRemoval && removed.IsError()) {
      Exit(1);
      LM_LOG_JOB(log, -1, jobId,
                 "Failed to delete existing log files to generate fresh logs - error code [%d], "
                 "message - [%s]",
                 removed.GetErrorCode(), removed.AsString().c_str());
      MarkBackupJobFailure();
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, EINVAL, "Failed to delete existing log files to generate fresh logs [%s]",
          removed.AsString().c_str());
    }
    viewIds.clear();
    HyperVisorViewGenerator generator(request, backup.GetBackupArgs(), bkp);
    CZuError view = generator.GenerateHyperVisorView(viewIds);
    if (view.IsError()) {
      Exit(1);
      LM_LOG_JOB(log, -1, jobId,
                 "Failed to generate HyperVisor view - error code [%d], message - [%s]",
                 view.GetErrorCode(), view.AsString().c_str());
      // Only the strict call marks the whole backup job as failed; both calls exit with 1 and
      // return the error.
      if (checkRemoval) MarkBackupJobFailure();
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                     "Unable to generate hypervisor view due to error [%s]",
                                     view.AsString().c_str());
    }
    // The view's archive file is one of the job's: its stream is collected
    // with the others.
    found.insert(found.end(), viewIds.begin(), viewIds.end());
    validAfiles.insert(validAfiles.end(), viewIds.begin(), viewIds.end());
    return CZuError::Success();
  };
  // First use, before the collect file exists: the fetch or the directory check has already shown
  // that logs are missing. The ids it adds to validAfiles and found are then part of the collect
  // file below.
  if (logsMissing && hvxChild) {
    std::vector<unsigned int> viewIds;
    err = regenerateForView(true, viewIds);
    if (err.IsError()) return err;
  }

  uint32_t dbCount = 0;
  bool noDatabase = false;
  // Walks the log directory, writes the collect file and adds to found the archive files it meets.
  // It also reports through noDatabase, which separates a hard failure from an ordinary one below.
  err = helper->GenCollectFile(jobLogDir, static_cast<unsigned long>(value3),
                               static_cast<unsigned long>(value4),
                               static_cast<unsigned long>(value5), validAfiles, found, dbCount,
                               noDatabase, options.slt, copiedFromPrevious, sourceSet, false);
  if (err.IsError()) {
    // For these application types a collect error is acceptable when the job has no valid archive
    // files. The restart information is stored and the job ends with 0. With valid files present,
    // the code falls through to the usual failure.
    if (IsOffice365(idxAppType)) {
      if (validAfiles.empty()) {
        LM_LOG_JOB(log, 0, jobId,
                   "Skipping the archive index phase for the Office 365 job [%lld] as it has no "
                   "valid Afiles",
                   static_cast<long long>(jobId));
        StoreRestartInfo();
        Exit(0);
        return CZuError::Success();
      }
      LM_LOG_JOB(log, -1, jobId,
                 "Can't skip the archive index phase for the Office 365 job [%lld] as it has valid "
                 "Afiles count [%zu]",
                 static_cast<long long>(jobId), validAfiles.size());
    }
    const std::string text = err.AsString();
    LM_LOG_JOB(log, 0, jobId, "Error while generating collect file, err [%s]", text.c_str());
    (void)Utils::NoParamSetPendingCause(jobId, 2, kCollectCause);
    // Here the whole backup job is failed instead of the indexing alone. Clearing noDatabase skips
    // the hard indexing failure below and makes the exit code 1 rather than 5.
    if (idxAppType == kVmAppTypeParent) {
      MarkBackupJobFailure();
      noDatabase = false;
      (void)a.removeFailedLogs(jobLogDir, static_cast<uint64_t>(jobId), databaseGroup);
    }
    if (noDatabase) {
      LM_LOG_JOB(log, 0, jobId, "Setting Hard Indexing Failure");
      (void)a.removeFailedLogs(jobLogDir, static_cast<uint64_t>(jobId), databaseGroup);
      RaiseEvent(kCollectCause, jobId);
      MarkHardIndexingFailure();
    }
    Exit(noDatabase ? 5 : 1);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Error while generating collect file, err [%s]",
                                   text.c_str());
  }
  // The count comes from the walk GenCollectFile made, so it has to be read after that call.
  const uint32_t committed = helper->GetTotalChunkCommittedObjects();
  LM_LOG_JOB(log, 0, jobId, "Total number of Chunk Committed Objects read by Archive Index = [%u]",
             committed);

  // Off by default; the comparison below can fail a job only if this setting is non-zero.
  int dataLossCheck = 0;
  (void)Utils::ConfigLoader().GetProperty("RAISE_ERRORS_SYNTHFULL_DATALOSS_DETECTION", "",
                                          dataLossCheck);
  // Compares the objects the request expects with those read from the logs. If 120 are expected
  // and 118 were read, the job stops with exit code 1 before anything is backed up. A request
  // without an expected count is not checked.
  if (backupLevel == kSyntheticFull && ArchiveRequest::HasExpectedCommitCount(request) &&
      ArchiveRequest::ExpectedCommitCount(request) != static_cast<int64_t>(committed) &&
      dataLossCheck != 0) {
    (void)Utils::NoParamSetPendingCause(jobId, 2, kDataLossCause);
    RaiseEvent(kDataLossCause, jobId);
    Exit(1);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   "Error : Data Loss detected during Synthetic Full  [%s]",
                                   jobLogDir.c_str());
  }

  // Each valid archive file must have turned up in the logs. For most application types the first
  // missing one ends the job as a hard indexing failure with code 5. For kVmAppTypeParent the
  // backup job is marked failed for each missing id and the loop goes on, leaving the decision to
  // the steps below.
  for (unsigned int afile : validAfiles) {
    if (Contains(found, afile)) continue;
    logsMissing = true;
    if (idxAppType != kVmAppTypeParent) {
      LM_LOG_JOB(log, 0, jobId,
                 "Valid Afile [%u] is not found in generated logs,  path [%s] Setting Hard "
                 "Indexing Failure ",
                 afile, jobLogDir.c_str());
      (void)bkp->setPendingCause(kMissingAfileCause, {clientName}, false, 150);
      (void)a.removeFailedLogs(jobLogDir, static_cast<uint64_t>(jobId), databaseGroup);
      MarkHardIndexingFailure();
      Exit(5);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Not all valid afiles are present in logs");
    }
    LM_LOG_JOB(
        log, 0, jobId,
        "Valid Afile [%u] is not found in generated logs,  path [%s]. Failing the entire job ",
        afile, jobLogDir.c_str());
    MarkBackupJobFailure();
  }
  if (logsMissing && hvxChild) {
    std::vector<unsigned int> viewIds;
    // The lenient form: a failed removal of the old directory does not stop the view from being
    // generated.
    err = regenerateForView(false, viewIds);
    if (err.IsError()) return err;
    // Only this view's logs are left: the collect file covers its archive
    // files alone. The generator appends to both lists as it walks, so each
    // is a copy of its own.
    std::vector<unsigned int> viewValid = viewIds;
    std::vector<unsigned int> viewFound = viewIds;
    err = helper->GenCollectFile(jobLogDir, static_cast<unsigned long>(value3),
                                 static_cast<unsigned long>(value4),
                                 static_cast<unsigned long>(value5), viewValid, viewFound, dbCount,
                                 noDatabase, options.slt, copiedFromPrevious, sourceSet, false);
    if (err.IsError()) {
      Exit(1);
      LM_LOG_JOB(
          log, -1, jobId,
          "Failed to generate collect file for HyperVisor view - error code [%d], message - [%s]",
          err.GetErrorCode(), err.AsString().c_str());
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, EINVAL, "Failed to generate collect file for HyperVisor view due to error [%s]",
          err.AsString().c_str());
    }
    LM_LOG_JOB(log, 0, jobId,
               "All valid Archive files have been accounted for, continuing with backup");
  }
  // Last check before the backup for this application type: the commit file must lie in the
  // database group's folder of the log directory. The steps above may have rebuilt that directory,
  // so the test has to come after them.
  if (idxAppType == kVmAppTypeParent &&
      !CZuPath::Exists(
          CZuPath::Append(CZuPath::Append(jobLogDir, databaseGroup).str(), JOB_COMMIT_FILE)
              .str())) {
    MarkBackupJobFailure();
    Exit(1);
    LM_LOG_JOB(
        log, 0, jobId,
        "Job commit file not detected before starting backup of logs. Failing the operation.");
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, EINVAL,
        "Job commit file not detected before starting backup of logs. Failing the operation.");
  }

  // Backup and end.
  const int backedUp = backup.DoBackup(collectFile);
  if (backedUp != 0) {
    return EndJob(FX_HERE, 1, "Failed to backup, retcode [%d], Collect file [%s]", backedUp,
                  collectFile.c_str());
  }
  int preserve = 0;
  (void)Utils::ConfigLoader().GetProperty("AI_PRESERVE_COLLFILE", "", preserve);
  if (backupLevel == kSyntheticFull) {
    // Without a catalog copied from the previous cycle there is nothing that would justify marking
    // the job as cataloged.
    if (!copiedFromPrevious) {
      LM_LOG_JOB(log, 0, jobId,
                 "No catalog copied from the previous cycle - do not mark as cataloged.");
    } else {
      ArchiveIndexCatalogArchiveFile catalogFile(ctrl, false, clientName.c_str());
      // A failed allocation is only logged. The logs are already backed up, so the job continues
      // without being marked as cataloged.
      const int allocated = catalogFile.AllocateArchiveFile(
          ArchiveRequest::AppType(request),
          static_cast<unsigned long>(ArchiveRequest::AppId(request)),
          ArchiveRequest::HubgroupId(request));
      if (allocated == 0)
        LM_LOG_JOB(log, 0, jobId,
                   "Copied catalog from the previous cycle successfully - job will be marked as "
                   "cataloged.");
      else
        LM_LOG_JOB(
            log, 0, jobId,
            "Failed to create catalog aFile with error code [%d] - do not mark as cataloged.",
            allocated);
    }
  }

  // This ending keeps the job open until the index operations are done. The archive file is closed
  // first, then the commit files are sent, then the operations run, and only after the catalog
  // commit is success reported. The collect file is deleted only on that successful path.
  if (waitForPlayback) {
    const int closed = backup.Close(0);
    if (closed != 0) {
      Exit(1);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to close archive file, retcode [%d]",
                                     closed);
    }
    err = SendJobCommitFiles(a.doHardCommit_);
    if (err.IsError()) {
      return EndJob(FX_HERE, 1, "Failed to send Job Commit file to Index Server, err [%s]",
                    err.AsString().c_str());
    }
    CZuError result = a.DoIndexOperations(request, restartInfo, backup.getAppId(), jobId, flags,
                                          static_cast<uint64_t>(backupValue), true, indexedJobId);
    if (!result.IsError()) {
      if (catalog->commit(true)) {
        LM_LOG_JOB(log, 0, jobId, "All index operations completed successfully");
        DeleteCollectFile(preserve);
        Exit(0);
      } else {
        Exit(1);
        result = FXErrorUtil::ErrorErrNo(FX_HERE, 8, "Failed to execute commit of catalog");
      }
    } else {
      LM_LOG_JOB(log, -1, jobId, "Failed to perform index operations with err [%s]",
                 result.AsString().c_str());
      // Block level being unsupported exits with 2, which sets it apart from other index operation
      // failures, reported as 1.
      Exit(FXErrorUtil::GetErrNo(result) == kBlockLevelUnsupported ? 2 : 1);
    }
    return result;
  }

  // The job-commit sends are held before the job is reported done, so that
  // a host killed right after the report still sends them when it starts
  // again; and before the restart information says the logs are backed up,
  // so that a kill while they are held leaves a job that runs again whole
  // (what was held goes at the next start; the index server may take a
  // job-commit file twice). A request without an index server has nothing
  // to hold (its send below fails).
  std::vector<HeldJobCommit> held;
  const bool holding = !ArchiveRequest::IdxServerList(request).empty();
  if (holding) {
    // Soft commit in this ending, unlike the waiting one above, which passes on doHardCommit_.
    err = HoldJobCommitFiles(false, held);
    if (err.IsError()) {
      return EndJob(FX_HERE, 1, "Failed to send Job Commit file to Index Server, err [%s]",
                    err.AsString().c_str());
    }
  }
  StoreRestartInfo();
  CZuError result;
  // The outcome is kept because it decides both the exit code and whether the commit files may go
  // out at all.
  const bool committedCatalog = catalog->commit(true);
  if (!committedCatalog)
    result = FXErrorUtil::ErrorErrNo(FX_HERE, 8, "Failed to execute commit of catalog");
  DeleteCollectFile(preserve);
  watch.stop();
  Exit(committedCatalog ? 0 : 1);
  // Commit files are sent only for a committed catalog. In addition the phase must have completed,
  // or the request must be silent with job commit switched on.
  if (committedCatalog &&
      (backup.DidPhaseComplete() || (ArchiveRequest::IsSilent(request) && options.jobCommit))) {
    LM_LOG_JOB(log, 0, jobId, "Time taken to Archive the logs [%f] ms", watch.getElapsedTime());
    // What was held earlier is queued as it stands. With no index server in the request nothing
    // was held, so the full send runs and brings up the error.
    err = holding ? QueueJobCommitFiles(held) : SendJobCommitFiles(false);
    if (err.IsError()) {
      const std::string text = err.AsString();
      LM_LOG_JOB(log, 0, jobId, "Failed to send Job Commit file to Index Server, err [%s]",
                 text.c_str());
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                     "Failed to send Job Commit file to Index Server, err [%s]",
                                     text.c_str());
    }
    return result;
  }
  // The job did not complete, so its held records are withdrawn; left in place, they would be sent
  // at a later start. A failure to drop them is only logged.
  CZuError dropped = HeldJobCommits::Instance().Drop(held);
  if (dropped.IsError()) LM_LOG_JOB(log, -1, jobId, "%s", dropped.AsString().c_str());
  LM_LOG_JOB(log, 0, jobId, "Phase did not Complete Successfully, Skip sending job commit");
  return FXErrorUtil::ErrorErrNo(
      FX_HERE, EINVAL,
      "Archive phase did not Complete Successfully and Skipped sending job commit");
}

// Used when the logs are already on media: no fetch, collect file or backup, only delivery of held
// commit files, the index operations, the catalog commit and the final status. Unlike RunPhases it
// does not call Exit, but reports the status to the job object directly.
CZuError ArchiveJob::RestartRoad() {
  indexedJobId = jobId;
  if (a.sourceJobId_ != 0) indexedJobId = ArchiveRequest::SourceJobId(request);
  if (options.snapToTape) indexedJobId = options.snapJobId;
  // No Initialize call happens on this road, so the reference value comes from the request and not
  // from initRet.
  backupValue = static_cast<long>(ArchiveRequest::BackupReference(request));
  LM_LOG(log, 0, "Index logs already backed up in previous attempt. Performing index operations..");
  // The job-commit files an earlier attempt could not deliver go first:
  // the index server plays the job only once it has them, and the index
  // operations (a checkpoint under a lock) come after their delivery.
  HeldJobCommits& commits = HeldJobCommits::Instance();
  // Starts sending everything held, not just this job's files. An error is logged and the index
  // operations are still tried.
  CZuError held = commits.SendHeld(*UploadsHandler::Instance());
  if (held.IsError())
    LM_LOG_JOB(log, -1, jobId, "Failed to send the held job commit files, err [%s]",
               held.AsString().c_str());
  std::vector<std::string> ofJob;
  // Narrows the wait to this job's records, so that another job's slow delivery does not delay it.
  // If listing gives no records, AwaitJobCommits returns at once.
  held = HeldJobCommits::RecordsOfJob(static_cast<uint64_t>(indexedJobId), ofJob);
  if (held.IsError())
    LM_LOG_JOB(log, -1, jobId, "Failed to list the held job commit files, err [%s]",
               held.AsString().c_str());
  AwaitJobCommits(ofJob);
  CZuError result =
      a.DoIndexOperations(request, restartInfo, backup.getAppId(), jobId, flags,
                          static_cast<uint64_t>(backupValue), waitForPlayback, indexedJobId);
  // The pair 1 and 1 is what a successful run reports; the branches below that detect a failure
  // replace it.
  int status = 1;
  int statusFor = 1;
  bool committed = false;
  if (!result.IsError()) {
    // The catalog is committed only after the index operations succeed. A failed commit turns the
    // result into an error and the status into 2.
    if (catalog->commit(true)) {
      committed = true;
    } else {
      result =
          FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to commit/set cataloged job option");
      status = 2;
      statusFor = 1;
    }
  } else {
    LM_LOG_JOB(log, -1, jobId, "Failed to perform index operations with err [%s]",
               result.AsString().c_str());
    const int code = FXErrorUtil::GetErrNo(result);
    // The two known codes get their own pairs: unsupported block level reports 2 and 2, and 1018
    // reports 14 and 2. Any other error reports 2 and 1.
    if (code == kBlockLevelUnsupported) {
      status = 2;
      statusFor = 2;
    } else if (code == 1018) {
      status = 14;
      statusFor = 2;
      // Lets the reference time below be set although the result remains an error.
      committed = true;
    } else {
      status = 2;
      statusFor = 1;
    }
  }
  // The time comes from "-r"; 0 means none was given. It is written only for a committed job that
  // is not silent and whose backup level is neither 64 nor 128.
  if (options.referenceTime != 0 && !backup.isSilent() && committed && backupLevel != 64 &&
      backupLevel != 128) {
    if (bkp->setReferenceTime(options.referenceTime))
      LM_LOG_JOB(log, 0, jobId, "Setting reference time to [%ld]", options.referenceTime);
    else
      LM_LOG_JOB(log, -1, jobId, "Failed to set reference time on job object");
  }
  // Comes after setReferenceTime so that the job information sent to the job manager follows that
  // change.
  if (bkp->updateInfo(true, nullptr))
    LM_LOG_JOB(log, 0, jobId, "Successfully updated job info to JobManager.");
  else
    LM_LOG_JOB(log, 0, jobId, "Failed to update job info to JobManager");
  // The phase status is reported before job control is told the work is finished. A failed report
  // is logged and does not change the returned result.
  if (!bkp->complete(status, statusFor, 0, 0))
    LM_LOG_JOB(log, 0, jobId, "Failed to update phase status as failed");
  (void)ctrl->finishedWorkWithoutExit(120000);
  return result;
}

}  // namespace I2
