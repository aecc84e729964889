// The item callback of one collect file's backup (FSBackupItemCallback: it
// keeps the pipeline's text, the archive file the engine last created and
// each item read with its identity, the job's record of what went to media)
// and FSBackupItemCallbackClear, the guard that detaches a callback from a
// log backup object when a collect file's turn ends, however it ends.
//
// Ownership: the job makes one callback per collect file and deletes it
// after the guard detached it; the guard does not own the log backup
// object. Threads: the job's thread only; no locks. Failures: Commit's
// result fails the collect file's backup.
#pragma once

#include <string>

#include "archive/log_backup.h"
#include "backup/backup_base.h"
#include "common/fs_backup_afile_details.h"
#include "filebackup/backed_up_items.h"

namespace I2 {

class FSBackupItemCallback : public IBackupItemCallbackInterface {
 public:
  FSBackupItemCallback() = default;
  ~FSBackupItemCallback() override = default;
  void pipelineSetupCallback(const std::string& text) override;
  void archFileCreateCallback(const ArchiveFileId_t& archiveFile) override;
  // Records nothing: true.
  bool itemBackupCallback(const std::string& path, unsigned long long offset) override;
  // Keeps the item with the identity of the file read and the CRC-32 of
  // its bytes, then asks itemBackupCallback (which derived callbacks
  // replace).
  bool itemBackedUpCallback(const std::string& path, unsigned long long offset,
                            const BackedUpFileIdentity& identity, uint32_t crc32) override;
  // Called once the collect file's archive file is closed, before its
  // restart information says so: makes what the callback wrote durable.
  // Nothing here: success.
  virtual CZuError Commit() { return CZuError::Success(); }
  FSBackupAFileDetails* getAFileInfo() { return &m_aFileDetails; }
  const BackedUpItems& BackedUp() const { return m_backedUp; }

 private:
  FSBackupAFileDetails m_aFileDetails;
  BackedUpItems m_backedUp;
};

}  // namespace I2

class FSBackupItemCallbackClear {
 public:
  FSBackupItemCallbackClear(I2::ClBackupLogs* backupObj, long long jobId);
  virtual ~FSBackupItemCallbackClear();
  FSBackupItemCallbackClear(const FSBackupItemCallbackClear&) = delete;
  FSBackupItemCallbackClear& operator=(const FSBackupItemCallbackClear&) = delete;

 private:
  I2::ClBackupLogs* m_backupObj;
  long long m_jobId;
};
