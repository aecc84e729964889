// The job's phases beyond the scan (the phase driver, registration, backup,
// post-backup, cleanup and the archive file's time) are not built yet: each
// fails with error 22 "... not supported yet", and the item callback is null.
#include "filebackup/backup_files_job.h"

namespace I2 {

CZuError BackupFilesInLogManager::registerJob() {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Job registration is not supported yet");
}

CZuError BackupFilesInLogManager::unregisterJob() {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Job unregistration is not supported yet");
}

CZuError BackupFilesInLogManager::DoArchive() {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Database log backups are not supported yet");
}

CZuError BackupFilesInLogManager::DoBackup() {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Backup of collect files is not supported yet");
}

CZuError BackupFilesInLogManager::DoPostBackup() {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Post-backup phase is not supported yet");
}

CZuError BackupFilesInLogManager::DoCleanup() {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Cleanup phase is not supported yet");
}

FSBackupItemCallback* BackupFilesInLogManager::createNewFsItemCallBackObject(
    const DbLogsBkpCollectFileInfo*) {
  return nullptr;
}

CZuError BackupFilesInLogManager::GetCtimeForArchiveFile(const DbLogsBkpCollectFileInfo&,
                                                         long long&) {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Archive file times are not supported yet");
}

}  // namespace I2
