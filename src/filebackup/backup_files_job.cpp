// BackupFilesInLogManager: construction, destruction and the small setters.
#include "filebackup/backup_files_job.h"

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "common/collect_file_names.h"
#include "foundation/directory.h"

namespace I2 {

BackupFilesInLogManager::BackupFilesInLogManager(const JobManager::ArchiveIndexParam& param)
    : m_backupObj(new ClBackupLogs()) {
  m_param = param;
}

BackupFilesInLogManager::~BackupFilesInLogManager() {
  delete m_backupObj;
  m_backupObj = nullptr;
  delete m_bkpJobClient;
  m_bkpJobClient = nullptr;
  delete m_jobCtrlClient;
  m_jobCtrlClient = nullptr;
  if (m_storeResults != nullptr) (void)m_storeResults->closeFile();
  deleteArgvCstyle(m_argv);
}

CZuError BackupFilesInLogManager::Initialize(const Utils::QuitFlagChecker_t& quitFlagChecker) {
  m_quitFlagChecker = quitFlagChecker;
  return CZuError::Success();
}

void BackupFilesInLogManager::setArchiveObject(TXArchive* archive) {
  m_archive = archive;
  m_haveArchive = archive != nullptr;
}

bool BackupFilesInLogManager::ShouldFilterThisEntry(SZuDirEntry& entry) {
  const std::string name = entry.name.c_str();
  return name.find(".txf") != std::string::npos || name.find("_1.xml") != std::string::npos;
}

void BackupFilesInLogManager::setSkipInlineArchiveIndex() { m_skipInlineArchiveIndex = true; }

void BackupFilesInLogManager::setRestartString(const std::string& restartString) {
  m_restartString = restartString;
}

long long BackupFilesInLogManager::JobId() const { return ArchiveRequest::JobId(m_param); }

std::string BackupFilesInLogManager::RestartInfoPath(const DbLogsBkpCollectFileInfo& record) const {
  return record.sweepPath + "/" + CollectFileRestartInfoName(record.number, JobId());
}

}  // namespace I2
