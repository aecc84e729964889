// The copy of an index database's files for its checkpoint: the collect
// file of the database folder in the checkpoint's temporary directory,
// backed up by a second log backup object into the archive file
// "IdxCheckPoint_<group>:<name>".
#include <sys/stat.h>

#include <cerrno>

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive/log_backup.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "indexutils/cache_walkers.h"
#include "indexutils/index_dir_manager.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "jobclient/pending_causes.h"
#include "runtime/ev_event.h"

namespace I2 {

namespace {

constexpr unsigned int kCopyArgumentCause = 0x0E0000CE;

// Makes one level only, so the parent must exist already. Anything found at the path counts as
// present, without a check that it is a directory.
CZuError MakeFolderWhenMissing(const std::string& path) {
  struct stat st {};
  if (FXOs::Get().Stat(path.c_str(), &st) == 0) return CZuError::Success();
  // EEXIST is accepted because another thread or process may make the folder between the Stat and
  // the Mkdir.
  if (FXOs::Get().Mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to create [%s]", path.c_str());
  return CZuError::Success();
}

// The checkpoint's file list and its job folder, removed when the copy ends
// however it ends (the folder only when nothing else is in it).
struct TempListRemoval {
  std::string listFile;
  std::string folder;
  // The list file goes first, since Rmdir fails on a folder that still holds it. Both results are
  // ignored, so a missing file or a folder in use does not disturb the copy's own result.
  ~TempListRemoval() {
    (void)FXOs::Get().Unlink(listFile.c_str());
    (void)FXOs::Get().Rmdir(folder.c_str());
  }
};

}  // namespace

CZuError Archiver::GetTempDirForIndexBackup(std::string& dir, const std::string& clientName,
                                            int64_t jobId) {
  std::string temp;
  CZuError err = IndexDirManager::Instance()->GetVelmorTemp(clientName, temp);
  if (err.IsError()) return err.Push(FX_HERE);
  // For job 1234 this gives "_IndexCheckPoint_1234" under the temporary directory. dir is filled
  // before the folders are made, so on an error it may name a folder that does not exist.
  dir = CZuPath::Append(temp, "_IndexCheckPoint_" + std::to_string(jobId)).str();
  // The parent is made before the job's folder, because each call makes a single level.
  err = MakeFolderWhenMissing(temp);
  if (!err.IsError()) err = MakeFolderWhenMissing(dir);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Lists the files under dbPath into a collect file, then has a log backup object of its own back
// up what that file names. cmdTokens_ and cmdArgv_ must already be set, by
// ConfigureIndexOperations or the job's set-up, since the backup object parses them.
CZuError Archiver::CheckPointIndexDb(JobManager::ArchiveIndexParam& request,
                                     const std::string& dbPath) {
  const std::string group = ArchiveRequest::DatabaseGroup(request);
  const std::string dbName = ArchiveRequest::AltDbName(request);
  const std::string clientName = ArchiveRequest::ClientName(request);
  const int64_t jobId = ArchiveRequest::JobId(request);
  std::string tempDir;
  CZuError err = GetTempDirForIndexBackup(tempDir, clientName, jobId);
  if (err.IsError()) return err.Push(FX_HERE);
  LM_LOG_JOB(logger_, 3, jobId, "checkpointing db [%s:%s].", group.c_str(), dbName.c_str());
  // Group "g1" and database "db2" give "IdxCheckPoint_g1:db2".
  const std::string afileName = "IdxCheckPoint_" + group + ":" + dbName;
  const std::string collectFile = CZuPath::Append(tempDir, dbName).str();
  // Declared before the list is written, so a listing that fails halfway is removed as well, and
  // before the backup objects, so the removal runs after they are destroyed.
  TempListRemoval removal{collectFile, tempDir};
  std::vector<std::string> listed;
  err = Utils::GetDirectoryList(dbPath, collectFile, listed, -1, Utils::DirectoryWalker, true,
                                false);
  if (err.IsError()) return err.Push(FX_HERE);

  initArgs_t initArgs;
  initArgs.dataType = 1;
  initArgs.appType = 1;
  initArgs.installationId = 2;
  initArgs.restartOffset = 0;
  initArgs.flags |= initArgs_t::kIndexCheckPoint;

  ClBackupLogs backup;
  if (ArchiveRequest::IsSilent(request)) backup.setSilent(true);
  // The count is one more than the tokens: three tokens are passed as four arguments.
  const int parsed = backup.ParseArgs(static_cast<int>(cmdTokens_.size() + 1), cmdArgv_);
  EvEvent event;
  if (parsed != 0) {
    LM_LOG_JOB(logger_, 0, jobId, "Error while backup object parsing Args, ret [%d]", parsed);
    event.MajorEvent(static_cast<int>(kCopyArgumentCause), 0, 0);
    (void)Utils::NoParamSetPendingCause(jobId, 2, kCopyArgumentCause);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup Object failed to Parse Args [%d]",
                                   parsed);
  }
  // Without a pair of its own the archiver makes one here and keeps it in its members, so the
  // destructor frees it and a second checkpoint reuses it. Lent clients are not considered.
  if (ownBkpJobClient_ == nullptr && ownJobCtrlClient_ == nullptr) {
    ownBkpJobClient_ = new TXBkpJobClient();
    ownJobCtrlClient_ = new TXJobCtrlClient(0);
  } else {
    // The clients existed before this copy and still serve the job, so ending the copy must not
    // unregister it.
    backup.SetSkipJobUnregistration();
  }
  backup.setIndexCheckPoint(true);
  backup.setArchiveFileName(afileName.c_str());
  initRet_t initRet;
  const int initialized =
      backup.Initialize(&initArgs, &initRet, false, ownBkpJobClient_, useArchive_, archive_);
  if (initialized != 0) {
    LM_LOG_JOB(logger_, 0, jobId, "Backup Object failed to initialize [%d]", initialized);
    event.MajorEvent(static_cast<int>(kCopyArgumentCause), 0, 0);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Backup Object failed to initialize [%d]",
                                   initialized);
  }
  // Built from what Initialize returned in initRet, so it can only come after that call has
  // succeeded.
  ClBackupFile fileBackup(initRet.archive, initRet.jobControl);
  const int ready = fileBackup.initialize(2, false, 0, 0);
  if (ready != 0) {
    LM_LOG_JOB(logger_, 0, jobId, "Error while initializing clbackupfile object, ret [%d]", ready);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   "Error while initializing clbackupfile object, ret [%d]", ready);
  }
  fileBackup.setIndexCheckPoint(true);
  // The database is locked at its index server while this runs: a shutdown
  // ends the copy between two files, so that the unlock follows at once.
  fileBackup.SetQuitFlagChecker(quitChecker_);
  fileBackup.SetClientName(clientName);
  fileBackup.SetAppTypeID(1);
  // From here the copy is silent whatever the request says; the earlier call applied the request's
  // own choice to parsing and initialisation.
  backup.setSilent(true);
  backup.setBackupObject(&fileBackup);
  // The work list is the collect file on disk, so it has to stay in place until this returns;
  // removal deletes it only when the function is left.
  const int backedUp = backup.DoBackup(collectFile);
  if (backedUp != 0) {
    LM_LOG_JOB(logger_, 0, jobId, "Failed to backup, retcode [%d], Collect file [%s]", backedUp,
               collectFile.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   "Failed to backup, retcode [%d], Collect file [%s]", backedUp,
                                   collectFile.c_str());
  }
  // The close is checked before the outcome is reported, because an archive file that does not
  // close is a failed checkpoint even when every file was copied: exitHere then gets 1 instead of
  // 0.
  const int closed = backup.Close(0);
  if (closed != 0) {
    backup.exitHere(1, 0);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to close archive file, retcode [%d]",
                                   closed);
  }
  backup.exitHere(0, 0);
  return CZuError::Success();
}

}  // namespace I2
