/*
 * Gathers what one collect file's backup yields while it runs: the latest pipeline text and
 * archive file id, and the items read, which the job later publishes through BackedUp(). The guard
 * detaches the callback from the log backup object in its destructor, so it must be destroyed
 * before the callback.
 */
#include "filebackup/backup_item_callback.h"

#include "filebackup/job_log.h"

namespace I2 {

void FSBackupItemCallback::pipelineSetupCallback(const std::string& text) {
  m_aFileDetails.pipelineText = text;
}

void FSBackupItemCallback::archFileCreateCallback(const ArchiveFileId_t& archiveFile) {
  m_aFileDetails.archiveFileId = archiveFile;
}

bool FSBackupItemCallback::itemBackupCallback(const std::string&, unsigned long long) {
  return true;
}

// The item is recorded before itemBackupCallback is asked, so it stays in the record even when a
// derived callback answers false.
bool FSBackupItemCallback::itemBackedUpCallback(const std::string& path, unsigned long long offset,
                                                const BackedUpFileIdentity& identity,
                                                uint32_t crc32) {
  m_backedUp.Add(path, identity, crc32);
  return itemBackupCallback(path, offset);
}

}  // namespace I2

FSBackupItemCallbackClear::FSBackupItemCallbackClear(I2::ClBackupLogs* backupObj, long long jobId)
    : m_backupObj(backupObj), m_jobId(jobId) {
  FB_LOG(3, m_jobId, "FSBackupItemCallbackClear: [%p] marked to be cleared",
         static_cast<void*>(m_backupObj));
}

FSBackupItemCallbackClear::~FSBackupItemCallbackClear() {
  if (m_backupObj == nullptr) return;
  FB_LOG(3, m_jobId, "FSBackupItemCallbackClear: Clearing [%p] by calling setFSItemCallbackObj(nullptr)",
         static_cast<void*>(m_backupObj));
  m_backupObj->setFSItemCallbackObj(nullptr);
  m_backupObj = nullptr;
}
