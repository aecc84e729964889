// SqlLogSweep: the post-backup of collect files. The sequential driver runs
// each collect file's road in turn: its metadata folder read back, its logs'
// ".xml" parsed and grouped by database, and per database (in name order)
// the management-server update, then the retention of the swept files and
// the removal of their metadata files. A database whose update fails stops
// the collect file, so nothing of it or later databases leaves the disk. A
// log whose ".bak" and ".xml" are both gone was swept by an earlier, cut run:
// it is left out, and a collect file holding only such logs ends.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <new>

#include "appmgr/platform_info.h"
#include "common/collect_file_names.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/job_log.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "sqlcommon/imitator.h"
#include "sweep/sql_log_sweep.h"
#include "sweep/sweep_codes.h"
#include "sweep/sweep_fields.h"
#include "sweep/sweep_job_log.h"
#include "sweep/sweep_metadata.h"

namespace I2 {
namespace {

constexpr int kBadXml = static_cast<int>(0x800705B9u);

// SQLWex::SQLDBBackupMetadata's dbInfo and the members of SQLDBBackupInfo
// the sweep requires, in the order they are tested.
constexpr uint32_t kDbInfo = 1;
constexpr uint32_t kDatabaseName = 16;
struct RequiredMember {
  uint32_t ordinal;
  bool text;
  const char* missing;
};
constexpr RequiredMember kRequired[] = {
    {kDatabaseName, true, "dbInfo.getDatabaseName is empty"},
    {11, true, "dbInfo.getFirst_lsn is empty"},
    {12, true, "dbInfo.getLast_lsn is empty"},
    {13, true, "dbInfo.getCheckpoint_lsn is empty"},
    {14, true, "dbInfo.getFull_bkup_lsn is empty"},
    {38, false, "dbInfo.isdatabaseIdSet is empty"},
};

}  // namespace

bool SkipDeleteOfCollectFiles() {
  bool skip = false;
  TXPlatformInfo().getBoolean("MSSQLAgent", "SweepSkipDeleteOfCollects", &skip);
  return skip;
}

CZuError SqlLogSweep::DoPostBackup() {
  if (m_backupObj == nullptr)
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "backupObj is null");
  if (m_collectFileInfoList.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "m_collectFileInfoList is empty");
  FB_LOG(0, m_jobId, "DbSqlLogSweep(1900): -Debug-: Running sql sweep DoPostBackup");
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    if (m_quitFlagChecker.ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit,
                                       "DbSqlLogSweep(1906): -Debug-: Quit flag passed in");
    if (!record.backupDone) {
      LeaveUnbackedCollectFile(record);
      continue;
    }
    CZuError err = OnCollectFile(record);
    if (err.IsError())
      return err.Push(FX_HERE, "Unable to process collect file %s, Error [%s]",
                      record.collectFile.c_str(), err.AsString().c_str());
  }
  return CZuError::Success();
}

void SqlLogSweep::LeaveUnbackedCollectFile(const DbLogsBkpCollectFileInfo& record) const {
  FB_LOG(1, m_jobId,
         "Collect file [%s] was not backed up by this job: its logs stay for the next sweep",
         record.collectFile.c_str());
}

CZuError SqlLogSweep::OnCollectFile(const DbLogsBkpCollectFileInfo& record) {
  if (record.collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFilePath empty");
  const char* collectFile = record.collectFile.c_str();
  SWEEP_JOB_LOG(0, m_jobId, "DbSqlLogSweep(1579): -Debug-: SQL OnCollectFile(%s, %s)", collectFile,
                record.sweepPath.c_str());
  Imitator imitator;
  CZuError err = imitator.Impersonate(record.collectFile, true);
  if (err.IsError()) return err.Push(FX_HERE, "Impersonate Failed for %s", collectFile);
  // A sweep path moved away since the scan: nothing of it is reported or
  // removed, and the collect file fails.
  if (!SweepPathHolds(record, "post-backup")) return LeftSweepPaths().Push(FX_HERE);
  // From here on (the update may take long) the sweep path is reached
  // through the folder the scan opened, whatever the path names by then.
  UseScannedFolder(record);
  const SweepFolderPtr folder = FolderOf(record);
  if (folder == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "Cannot open sweep path [%s]",
                                   record.sweepPath.c_str());
  err = PreProcessCollectFile(record);
  if (err.IsError()) return err.Push(FX_HERE, "PreProcessCollectFile Failed for %s", collectFile);
  BackupMetadataFile locations;
  err = ReadInBackupMetadataFile(record, locations);
  if (err.IsError())
    return err.Push(FX_HERE, "ReadInBackupMetadataFile Failed for %s", collectFile);
  // The identity of each ".bak" as the backup read it, from the job's own
  // record: the retention removes or renames only that file.
  std::map<std::string, BackedUpItem> identities;
  std::string recordPath;
  BackedUpItems backedUp;
  err = BackedUpItemsPath(m_jobId, record.number, recordPath);
  if (!err.IsError()) err = BackedUpItems::Read(recordPath, record.sweepPath, backedUp);
  if (err.IsError())
    FB_LOG(1, m_jobId, "No record of what collect file [%s] backed up: its logs stay [%s]",
           collectFile, err.AsString().c_str());
  for (const BackedUpItem& item : backedUp.Items()) identities[item.path] = item;
  std::map<std::string, SweptDatabase> databases;
  size_t alreadySwept = 0;
  for (const auto& [name, location] : locations) {
    // A log whose pair is gone was swept by an earlier run of this job cut
    // off before the end of the collect file.
    struct stat status {};
    const CZuError bak = folder->Status(folder->RelativeOf(location.fileSet.strBakFile), status);
    const CZuError xml = folder->Status(folder->RelativeOf(location.fileSet.strXmlFile), status);
    if (bak.IsError() && xml.IsError() && FXErrorUtil::GetErrNo(bak) == ENOENT &&
        FXErrorUtil::GetErrNo(xml) == ENOENT) {
      ++alreadySwept;
      continue;
    }
    XmlSweepMetadataPtr metadata;
    err = GetSweepMetadataFromXML(location.fileSet.strXmlFile, metadata);
    if (err.IsError()) {
      FB_LOG(0, m_jobId, "XML file not valid [%s] [%s]", location.fileSet.GetXmlFile(),
             err.AsString().c_str());
      continue;
    }
    SweptLog log{metadata, location.fileSet, location};
    if (const auto found = identities.find(log.fileSet.strBakFile); found != identities.end()) {
      log.fileSet.bakIdentity = found->second.identity;
      log.fileSet.bakCrc32 = found->second.crc32;
    }
    databases[metadata->databaseName].logs.push_back(std::move(log));
    if (m_quitFlagChecker.ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit,
                                       "DbSqlLogSweep(1640): -Debug-: Quit flag passed in");
  }
  if (databases.empty() && alreadySwept < locations.size())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "Db list empty");
  for (const auto& [name, sweptDatabase] : databases) {
    if (m_quitFlagChecker.ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit,
                                       "DbSqlLogSweep(1648): -Debug-: Quit flag passed in");
    const Database database{name};
    err = UpdateTSForDatabase(record, database, sweptDatabase);
    if (err.IsError()) return err.Push(FX_HERE, "Could not update TS for db %s", name.c_str());
    err = DeleteSweptFilesForDatabase(database, sweptDatabase);
    if (err.IsError())
      FB_LOG(-1, m_jobId, "DeleteSweptFilesForDatabase(%s) failed:\n%s", name.c_str(),
             err.AsString().c_str());
    err = DeleteMetadataFilesForDatabase(record, database, sweptDatabase);
    if (err.IsError())
      FB_LOG(-1, m_jobId, "Could not delete metadata files for db %s\n%s", name.c_str(),
             err.AsString().c_str());
  }
  (void)PostUpdateTSForDatabase(record);
  return CZuError::Success();
}

CZuError SqlLogSweep::GetSweepMetadataFromXML(const std::string& strXmlFile,
                                              XmlSweepMetadataPtr& out) const {
  if (strXmlFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "strXmlFile is empty");
  struct stat status {};
  if (FXOs::Get().Lstat(strXmlFile.c_str(), &status) != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "XML file %s not found", strXmlFile.c_str());
  out.reset(new (std::nothrow) XmlSweepMetadata());
  if (out == nullptr) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
  CZuError err = ReadInXmlFileContents(strXmlFile, out->xmlText);
  if (err.IsError())
    return err.Push(FX_HERE, "Unable to read xml from FileName=%s", strXmlFile.c_str());
  if (out->sqlBkpMetaData.unserialize(out->xmlText) != 0)
    return FXErrorUtil::ErrorHResult(FX_HERE, kBadXml, "sqlBkpMetaData.unserialize failed");
  const WQMessageBase* dbInfo = SweepFields::Object(out->sqlBkpMetaData, kDbInfo, false);
  if (dbInfo != nullptr) static_cast<WQMessageBase&>(out->dbInfo) = *dbInfo;
  for (const RequiredMember& member : kRequired) {
    const bool present = member.text ? !SweepFields::Text(out->dbInfo, member.ordinal).empty()
                                     : SweepFields::IsSet(out->dbInfo, member.ordinal);
    if (!present) return FXErrorUtil::ErrorHResult(FX_HERE, kBadXml, "%s", member.missing);
  }
  out->databaseName = SweepFields::Text(out->dbInfo, kDatabaseName);
  SWEEP_JOB_LOG(4, m_jobId, "Xml file        = [%s]", strXmlFile.c_str());
  SWEEP_JOB_LOG(4, m_jobId, "backup metadata = [%s]", out->GetXML());
  return CZuError::Success();
}

CZuError SqlLogSweep::PostUpdateTSForDatabase(const DbLogsBkpCollectFileInfo& record) {
  if (record.collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFilePath empty");
  const char* collectFile = record.collectFile.c_str();
  FB_LOG(0, m_jobId, "SQL PostUpdateTSForDatabase(%s, %s)", collectFile, record.sweepPath.c_str());
  const SweepFolderPtr folder = FolderOf(record);
  if (folder == nullptr) return CZuError::Success();
  // The job's own files go from the sweep path's folder the scan opened.
  if (SkipDeleteOfCollectFiles()) {
    FB_LOG(0, m_jobId, "Skipping collect file deletion %s", collectFile);
  } else {
    FB_LOG(3, m_jobId, "Deleting collect file [%s]", collectFile);
    CZuError err = folder->RemoveFile(CollectFileName(record.number));
    if (err.IsError())
      FB_LOG(0, m_jobId, "Unable to delete the collect file [%s] [%s]", collectFile,
             err.AsString().c_str());
    else
      FB_LOG(0, m_jobId, "Deleted collect file [%s]", collectFile);
    const std::string copy = GetCollectFileCopyForJobId(record.sweepPath, record.number, JobId());
    FB_LOG(3, m_jobId, "Deleting collect file copy [%s]", copy.c_str());
    err = folder->RemoveFile(CollectFileCopyName(record.number, JobId()));
    if (err.IsError())
      FB_LOG(0, m_jobId, "Unable to delete the collect file copy [%s] [%s]", copy.c_str(),
             err.AsString().c_str());
    else
      FB_LOG(0, m_jobId, "Deleted collect file copy [%s]", copy.c_str());
  }
  std::string path;
  CZuError err = GetBackupMetadataFolder(record, path);
  if (err.IsError()) {
    FB_LOG(0, m_jobId, "Unable to the get name of metadata file [%s] [%s]", collectFile,
           err.AsString().c_str());
    return CZuError::Success();
  }
  // Opened below the folder without a link: through a link in place of
  // "meta" or the job's folder nothing is removed.
  const std::string relative = folder->RelativeOf(path);
  err = relative.empty() ? FXErrorUtil::ErrorWin32(FX_HERE, 22, "[%s] is not below the sweep path",
                                                   path.c_str())
                         : folder->RemoveFolder(relative);
  if (err.IsError())
    FB_LOG(0, m_jobId, "Unable to delete metadata folder [%s] [%s]", path.c_str(),
           err.AsString().c_str());
  else
    FB_LOG(0, m_jobId, "Deleted metadata folder [%s]", path.c_str());
  return CZuError::Success();
}

}  // namespace I2
