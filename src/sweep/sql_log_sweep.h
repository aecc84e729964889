// SqlLogSweep: the file backup job specialised for the SQL Server agent's
// transaction-log backups. It lists the <database>_log_backup_<x>.bak /
// ".xml" pairs of a sweep path (<mount>/TX_APP_DUMPS/<request field 14>)
// into the collect file, skips the archive-index phase, and its cleanup
// removes only the restart information.
//
// Ownership: as its base (made with new, deleted through the virtual
// destructor). Not shared: one thread (the job's, or a worker's) calls it.
// Failures are CZuError results carrying each caller's location.
// Lock order: the base's sweep-path locks only; the sweep takes none.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "filebackup/backup_files_job.h"
#include "sweep/sweep_records.h"

namespace I2 {

class SqlLogSweep : public BackupFilesInLogManager {
 public:
  explicit SqlLogSweep(const JobManager::ArchiveIndexParam& request);
  ~SqlLogSweep() override;

  CZuError Initialize(const Utils::QuitFlagChecker_t& quitFlagChecker) override;
  void setSkipInlineArchiveIndex() override;
  void setRestartString(const std::string& restartString) override;
  CZuError GenerateCollectFileForMountPath(const std::string& collectFile,
                                           const std::string& sweepPath,
                                           ScanCallbackHandlerPtr& policy) override;
  CZuError DoCleanup() override;
  CZuError parseRestartString() override;
  using BackupFilesInLogManager::parseRestartString;
  CZuError GetCtimeForArchiveFile(const DbLogsBkpCollectFileInfo& collectFile,
                                  long long& ctime) override;
  // <path>/<request field 14>; a field that is not one safe path component
  // fails with error 22 "Invalid sweep sub directory [%s]".
  CZuError AppendStagingSubDirectory(const DBLogsScanInput& input, std::string& path) override;

  virtual CZuError PreProcessCollectFile(const DbLogsBkpCollectFileInfo& collectFile);
  virtual void SetAppID(unsigned long appId);
  virtual void SetInstanceID(unsigned long instanceId);
  virtual CZuError GetXMLFileFromBAKFile(const std::string& strBakFile, std::string& out) const;
  virtual CZuError GetBakFileFromXMLFile(const std::string& strXmlFile, std::string& out) const;
  // Appends the collect file's lines, as file sets, to sets.
  virtual CZuError ReadInCollectFile(const std::string& collectFile,
                                     std::list<SweepFileSet>& sets) const;
  // <collect file's folder>/meta/<job id>-<number>; nothing touched on disk.
  virtual CZuError GetBackupMetadataFolder(const DbLogsBkpCollectFileInfo& collectFile,
                                           std::string& folder) const;
  // Removes the collect files and job copies earlier jobs left in location,
  // and its metadata root; restore copies stay.
  virtual CZuError CleanupOldMetadataAndCollectFiles(const std::string& location) const;

 protected:
  DbLogsBkpCollectFileInfo m_collectFileInfo;
  std::string m_jobIdStr;
  long long m_jobId = 0;
  uint64_t m_instanceId = 0;
};

}  // namespace I2
