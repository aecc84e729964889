// LogInfoSweep where the agent keeps loginfo.db: the collect file from its
// unswept rows, the mark of swept rows, and the rows' retention (swept logs
// unreferenced or past the shelf life lose their files and rows), run at
// every scan and at the post-backup of each database. Every
// value reaches SQLite bound; a row's file name is joined to the location
// only when it is a plain log backup name whose files are regular or gone.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "filebackup/checked_removal.h"
#include "filebackup/job_log.h"
#include "foundation/fx_path.h"
#include "foundation/os.h"
#include "foundation/string_util.h"
#include "indexutils/safe_names.h"
#include "runtime/clock.h"
#include "sqlcommon/sqlite_with_lock.h"
#include "sqlcommon/sqlosc.h"
#include "sweep/log_info_sweep.h"
#include "sweep/sweep_codes.h"
#include "sweep/swept_files_record.h"

namespace I2 {
namespace {

constexpr int kNoQuery = static_cast<int>(0x80004003u);
constexpr int kStandardException = 310;
constexpr int64_t kSecondsPerDay = 86400;
// Rows deleted by id in one statement at most (well below SQLite's limit
// of bound values).
constexpr size_t kIdsPerStatement = 500;
constexpr const char* kRetentionClause =
    "(Swept = 1 AND ReferenceCount = 0) OR (Swept = 1 AND ReferenceTime <= ?)";

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         strcasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

// A name the agent gives its log backups: one path component ending in
// ".bak", or in ".bak.txf" for a restore copy.
bool IsLogBackupName(const std::string& name) {
  const std::string restoreCopy = std::string(sqlosc::BAK_EXT) + sqlosc::RESTORE_POSTFIX;
  return Utils::IsSafePathName(name) &&
         (EndsWithNoCase(name, sqlosc::BAK_EXT) || EndsWithNoCase(name, restoreCopy));
}

// A regular file, or nothing at all, at relative in folder (a link is
// neither).
bool RegularOrMissing(const SweepFolder& folder, const std::string& relative) {
  struct stat status {};
  const CZuError err = folder.Status(relative, status);
  if (err.IsError()) return FXErrorUtil::GetErrNo(err) == ENOENT;
  return S_ISREG(status.st_mode);
}

}  // namespace

CZuError LogInfoSweep::GenerateCollectFileFromLogInfoDB(const std::string& collectFile,
                                                        const std::string& sweepPath) {
  // The job's own files are read, written and removed from the sweep path's
  // folder the scan opened, never through the path.
  const SweepFolderPtr folder = FolderAt(sweepPath);
  const std::string collectName = folder == nullptr ? "" : folder->RelativeOf(collectFile);
  if (collectName.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Could not open collect %s in [%s]",
                                   collectFile.c_str(), sweepPath.c_str());
  CZuError err = CleanupOldMetadataAndCollectFiles(*folder);
  if (err.IsError()) {
    FB_LOG(0, m_jobId, "Info--: Unable to cleanup location [%s]. Error: [%s]", sweepPath.c_str(),
           err.AsString().c_str());
  } else {
    FB_LOG(0, m_jobId, "Info--: Cleaned up older collects and metadata from [%s]",
           sweepPath.c_str());
  }
  // Whether or not the agent wrote anything new, the logs earlier sweeps
  // left (kept for now, referenced, or cut off) meet the retention again.
  RetainEarlierSweptLogs(sweepPath);
  err = m_pLogDB->GenerateCollectFileForSweep(collectFile);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to generate collect file [%s] from the [%s] contents",
                    collectFile.c_str(), m_pLogDB->GetFullDatabaseName().c_str());
  // The rows' pairs the post-backup would refuse leave the collect file.
  struct stat status {};
  err = folder->Status(collectName, status);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) == ENOENT) return CZuError::Success();
  std::string text;
  if (!err.IsError()) err = folder->ReadFile(collectName, text);
  if (err.IsError()) return err.Push(FX_HERE, "Could not open collect %s", collectFile.c_str());
  std::string kept;
  for (const std::string& line : FXString::Split(text, endLine)) {
    if (line.empty()) continue;
    SweepFileSet set;
    set.strBakFile = line;
    if (set.SetXMLFileFromBAKFile().IsError() || !IsSweepablePair(set)) continue;
    kept += line + endLine;
  }
  if (kept == text) return CZuError::Success();
  err = folder->WriteFile(collectName, kept);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to update collect file [%s]", collectFile.c_str());
  return CZuError::Success();
}

CZuError LogInfoSweep::MarkSweptFiles(const LOG_FILES& logs, std::string& location) const {
  if (logs.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "Nothing to mark");
  if (!m_logDBFound || m_pLogDB == nullptr) return CZuError::Success();
  FB_LOG(0, m_jobId, "Info--: Marking the swept records");
  unsigned int marked = 0;
  for (const SweptLog& log : logs) {
    if (m_quitFlagChecker.ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit,
                                       "LogInfoSweep(138): -Debug-: Quit flag passed in");
    std::string directory;
    std::string fileName;
    CZuError err = FXPath::SplitParentPath(log.fileSet.strBakFile, directory, fileName);
    if (err.IsError())
      return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", log.fileSet.GetBakFile());
    int64_t count = 0;
    err = m_pLogDB->Update("Logs", "Swept = 1", count, "FileName = ?", SqlValues{fileName});
    if (err.IsError())
      return err.Push(FX_HERE, "m_pLogDB->Update failed for file: %s", log.fileSet.GetBakFile());
    if (location.empty()) location = directory;
    ++marked;
  }
  FB_LOG(0, m_jobId, "Info--:  Total record(s) marked as swept: %u", marked);
  return CZuError::Success();
}

CZuError LogInfoSweep::DeleteSweptFilesThroughLogInfoDB(const Database& database,
                                                        const SweptDatabase& swept) const {
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "database is empty");
  if (swept.logs.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "Nothing to delete");
  std::string location;
  CZuError err = MarkSweptFiles(swept.logs, location);
  if (err.IsError()) return err.Push(FX_HERE, "MarkSweptFiles failed");
  // A row's files may go in a later job: the identity each ".bak" had when
  // this job backed it up is kept with the machine's records until then.
  SweptFilesRecord record;
  err = SweptFilesRecord::Load(location, record);
  if (err.IsError()) return err.Push(FX_HERE, "No record of the swept files in [%s]", location.c_str());
  for (const SweptLog& log : swept.logs)
    if (log.fileSet.bakIdentity)
      record.Set(BackedUpItem{log.fileSet.strBakFile, *log.fileSet.bakIdentity,
                              log.fileSet.bakCrc32});
  err = record.Save();
  if (err.IsError()) return err.Push(FX_HERE, "No record of the swept files in [%s]", location.c_str());
  err = ApplyRetention(location, record, swept.logs, true);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void LogInfoSweep::RetainEarlierSweptLogs(const std::string& sweepPath) const {
  SweptFilesRecord record;
  CZuError err = SweptFilesRecord::Load(sweepPath, record);
  if (!err.IsError()) err = ApplyRetention(sweepPath, record, LOG_FILES(), false);
  if (err.IsError())
    FB_LOG(-1, m_jobId, "Unable to look at the logs earlier sweeps left in [%s], they stay: %s",
           sweepPath.c_str(), err.AsString().c_str());
}

CZuError LogInfoSweep::ApplyRetention(const std::string& location, SweptFilesRecord& record,
                                      const LOG_FILES& sweptNow, bool unsweepUnrecorded) const {
  // The rows' files are reached through the sweep path's folder the scan
  // opened, never through the path.
  const SweepFolderPtr folder = FolderAt(location);
  if (folder == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "Cannot open sweep path [%s]", location.c_str());
  // The logs swept now are added up front to one pass of checked removals,
  // so that one write records them all; a row's removal finds its log there
  // (checked_removal.h).
  CheckedRemovals pass(*folder, m_jobId);
  for (const SweptLog& log : sweptNow)
    if (log.fileSet.bakIdentity)
      pass.Add(BackedUpItem{log.fileSet.strBakFile, *log.fileSet.bakIdentity, log.fileSet.bakCrc32});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          runtime::GetClock().WallNow().time_since_epoch())
                          .count();
  const SqlValues bound{now - static_cast<int64_t>(m_shelfLifeDays) * kSecondsPerDay};
  const std::string clause = kRetentionClause;
  // The rows this retention settled: their files deleted, or refused as
  // naming no log backup. Only they leave the table, by id; a row that
  // meets the clause only after the read keeps its row and its files.
  std::vector<int64_t> settled;
  // Rows whose ".bak" no sweep of this machine recorded and that stays:
  // unswept again, so that the next sweep takes the file as a new log. A
  // recorded one that changed after its backup keeps its swept row, so
  // that its LSN range is reported once: it goes when it holds again the
  // bytes of its backup, or with its row when the agent describes it anew.
  std::vector<int64_t> unswept;
  CZuError failed;
  CZuError err;
  try {
    // The only guard held while the rows are read and their files deleted;
    // it ends before the rows' own statement takes its guard.
    DBLocker locker(m_pLogDB.get(), DB_LOCALITY_LOCAL, m_jobId, true, m_quitFlagChecker);
    if (!locker.IsDbLocked()) return FXErrorUtil::ErrorHResult(FX_HERE, kDbLockNotObtained);
    if (!locker.IsDbOpened())
      return FXErrorUtil::ErrorHResult(FX_HERE, kNoQuery, "The database [%s] did not open",
                                       m_pLogDB->GetFullDatabaseName().c_str());
    std::unique_ptr<SQueryHandle> rows = m_pLogDB->ExecuteQuery(
        "SELECT Id, FileName FROM Logs WHERE " + clause + " ORDER BY Id", bound);
    if (!rows) return FXErrorUtil::ErrorHResult(FX_HERE, kNoQuery, "apQuery is null");
    while (rows->m_query->NextRow()) {
      const int64_t id = rows->m_query->GetInt64Field(0, 0);
      const std::string fileName = rows->m_query->GetStringField(1, "");
      SweepFileSet fileSet;
      fileSet.strBakFile = location;
      (void)FXPath::Append(fileSet.strBakFile, fileName, 0);
      if (!IsLogBackupName(fileName) || fileSet.SetXMLFileFromBAKFile().IsError()) {
        FB_LOG(0, m_jobId,
               "Info--: The swept record [%s] names no log backup in [%s]. Leaving its files",
               fileName.c_str(), location.c_str());
        settled.push_back(id);
        continue;
      }
      if (!RegularOrMissing(*folder, fileName) ||
          !RegularOrMissing(*folder, folder->RelativeOf(fileSet.strXmlFile))) {
        FB_LOG(0, m_jobId,
               "Info--: The files of the swept record [%s] are not regular files. Leaving them",
               fileSet.GetBakFile());
        settled.push_back(id);
        continue;
      }
      const BackedUpItem* recorded = record.Find(fileSet.strBakFile);
      if (recorded != nullptr) {
        fileSet.bakIdentity = recorded->identity;
        fileSet.bakCrc32 = recorded->crc32;
      }
      err = DeleteSweepFileSet(fileSet);
      if (err.IsError()) {
        failed = err.Push(FX_HERE, "Failed to delete the sweep file set: [%s]",
                          fileSet.GetBakFile());
        break;
      }
      struct stat status {};
      const CZuError there = folder->Status(fileName, status);
      if (there.IsError() && FXErrorUtil::GetErrNo(there) == ENOENT) {
        settled.push_back(id);
      } else if (recorded == nullptr) {
        // Named by the removal's line; a scan leaves its row swept.
        if (unsweepUnrecorded) unswept.push_back(id);
      } else {
        FB_LOG(1, m_jobId,
               "Info--: [%s] changed after its backup: it stays with its swept row until the "
               "agent describes it anew or it holds again the bytes of its backup",
               fileSet.GetBakFile());
      }
    }
  } catch (const std::exception& e) {
    failed = FXErrorUtil::ErrorWin32(
        FX_HERE, kStandardException,
        "Failed to find the log files from the table: Logs. Error: [%s]", e.what());
  }

  FB_LOG(0, m_jobId,
         "Info--: Deleting the records that are swept(and not actively used by livesync) and "
         "records that are stale");
  int64_t deleted = 0;
  for (size_t from = 0; from < settled.size(); from += kIdsPerStatement) {
    const size_t count = std::min(kIdsPerStatement, settled.size() - from);
    std::string where = "Id IN (";
    SqlValues ids;
    for (size_t i = 0; i < count; ++i) {
      where += i == 0 ? "?" : ", ?";
      ids.emplace_back(settled[from + i]);
    }
    where += ")";
    int64_t gone = 0;
    try {
      err = m_pLogDB->Delete(gone, where, ids);
    } catch (const std::exception& e) {
      err = FXErrorUtil::ErrorWin32(FX_HERE, kStandardException,
                                    "Failed to delete the swept records. Error: [%s]", e.what());
    }
    if (err.IsError()) return err.Push(FX_HERE, "m_pLogDB->Delete failed");
    deleted += gone;
  }
  FB_LOG(0, m_jobId, "Info--: Deleted %lld record(s) using the where clause [%s]",
         static_cast<long long>(deleted), DescribeStatement(clause, bound).c_str());
  err = Unsweep(unswept);
  if (err.IsError() && !failed.IsError()) failed = err.Push(FX_HERE);
  err = record.Save();
  if (err.IsError())
    FB_LOG(-1, m_jobId, "Failed to update the record of the swept files in [%s] [%s]",
           location.c_str(), err.AsString().c_str());
  if (failed.IsError()) return failed;
  return CZuError::Success();
}

CZuError LogInfoSweep::Unsweep(const std::vector<int64_t>& ids) const {
  for (size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    const size_t count = std::min(kIdsPerStatement, ids.size() - from);
    std::string where = "Id IN (";
    SqlValues bound;
    for (size_t i = 0; i < count; ++i) {
      where += i == 0 ? "?" : ", ?";
      bound.emplace_back(ids[from + i]);
    }
    where += ")";
    int64_t changed = 0;
    CZuError err;
    try {
      err = m_pLogDB->Update("Logs", "Swept = 0", changed, where, bound);
    } catch (const std::exception& e) {
      err = FXErrorUtil::ErrorWin32(FX_HERE, kStandardException,
                                    "Failed to unsweep the kept records. Error: [%s]", e.what());
    }
    if (err.IsError()) return err.Push(FX_HERE, "m_pLogDB->Update failed");
    FB_LOG(1, m_jobId,
           "Info--: %lld record(s) unswept: their log backups changed after the backup or were "
           "never recorded by a sweep of this machine",
           static_cast<long long>(changed));
  }
  return CZuError::Success();
}

}  // namespace I2
