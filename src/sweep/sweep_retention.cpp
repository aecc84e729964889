// SqlLogSweep: what becomes of a database's swept logs once its update is
// delivered (deleted, kept as restore copies while a fresh restore marker
// lies beside them, or all kept during a live sync), and the removal of
// their per-log metadata files. A database name from the agent's ".xml" is
// matched literally against listed names, never used as a wildcard.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>

#include "appmgr/platform_info.h"
#include "filebackup/checked_removal.h"
#include "filebackup/file_proof.h"
#include "filebackup/job_log.h"
#include "foundation/confined_path.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "runtime/clock.h"
#include "sqlcommon/sql_convert.h"
#include "sqlcommon/sql_helpers.h"
#include "sqlcommon/sqlosc.h"
#include "sweep/sql_log_sweep.h"
#include "sweep/sweep_codes.h"
#include "sweep/sweep_job_log.h"
#include "sweep/swept_files_record.h"

namespace I2 {
namespace {

constexpr int kSlash = static_cast<int>(0x80080004u);
// A marker younger than this (three days, in seconds) means a restore runs.
constexpr double kFreshMarkerSeconds = 259200;

bool BeginsWithNoCase(const std::string& name, const std::string& prefix) {
  return name.size() >= prefix.size() &&
         strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Seconds since the file's last modification, by the clock seam's calendar.
double AgeSeconds(const struct stat& status) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) +
          std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  return std::chrono::duration<double>(runtime::GetClock().WallNow() - modified).count();
}

// Removes the ".bak" name of folder, changed after its backup, when it
// holds again the bytes its backup put on media: its size, then the bytes'
// CRC-32, read once by the checked removal (in place, or after the move
// where only the bytes prove), the entry removed being the file read
// (checked_removal.h). Otherwise outcome stays kChanged, and why says what
// differs.
CZuError RemoveIfBackedUpBytes(const SweepFolder& folder, const std::string& name,
                               const SweepFileSet& fileSet, long long jobId,
                               CheckedOutcome& outcome, std::string& why) {
  FXConfinedPath::Fd fd;
  CZuError err = FXConfinedPath::OpenBelow(folder.Descriptor(), folder.Path(), name,
                                           O_RDONLY | O_NONBLOCK, 0, fd);
  if (err.IsError()) {
    const int code = FXErrorUtil::GetErrNo(err);
    // Gone or a link since the check: nothing of the log to remove.
    if (code == ENOENT || code == ELOOP) return CZuError::Success();
    return err.Push(FX_HERE);
  }
  struct stat now {};
  if (FXOs::Get().Fstat(fd.Get(), &now) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", fileSet.GetBakFile());
  fd.Reset();
  if (!S_ISREG(now.st_mode) || static_cast<uint64_t>(now.st_size) != fileSet.bakIdentity->size)
    return CZuError::Success();
  err = RemoveCheckedFile(folder,
                          BackedUpItem{fileSet.strBakFile, IdentityOfStatus(now), fileSet.bakCrc32},
                          jobId, outcome, &why, true);
  if (err.IsError()) return err.Push(FX_HERE);
  if (outcome == CheckedOutcome::kDone)
    FB_LOG(1, jobId, "[%s] holds again the bytes of its backup: removed as the log backed up",
           fileSet.GetBakFile());
  return CZuError::Success();
}

// The item a set's ".bak" was backed up as.
BackedUpItem BackedUpItemOf(const SweepFileSet& fileSet) {
  return BackedUpItem{fileSet.strBakFile, *fileSet.bakIdentity, fileSet.bakCrc32};
}

// The names in folder matching pattern, letter case ignored.
CZuError ListNoCase(const SweepFolder& folder, const std::string& pattern,
                    std::vector<std::string>& names) {
  std::vector<std::string> all;
  CZuError err = folder.List("", "*", all);
  if (err.IsError()) return err.Push(FX_HERE);
  names.clear();
  for (const std::string& name : all)
    if (CZuDirectory::MatchWildcard(name.c_str(), pattern.c_str(), true)) names.push_back(name);
  return CZuError::Success();
}

}  // namespace

CZuError SqlLogSweep::DeleteSweptFilesForDatabase(const Database& database,
                                                  const SweptDatabase& sweptDatabase) const {
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "database is empty");
  if (sweptDatabase.logs.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "Nothing to delete");
  bool liveSync = false;
  TXPlatformInfo().getBoolean("MSSQLAgent", "HighAvailLiveSync", &liveSync);
  if (liveSync) {
    SWEEP_JOB_LOG(0, m_jobId,
                  "High availability live sync is used. Not deleting swept files for DB [%s], "
                  "size=%zu",
                  PRINT_STR(database), sweptDatabase.logs.size());
    return CZuError::Success();
  }
  SWEEP_JOB_LOG(0, m_jobId, "Deleting swept files for DB [%s], size=%zu", PRINT_STR(database),
                sweptDatabase.logs.size());
  CZuError err = DeleteOlderSweptFiles(database, sweptDatabase.logs);
  if (err.IsError())
    return err.Push(FX_HERE, "DeleteOlderSweptFiles [%s] failed with %s", PRINT_STR(database),
                    err.AsString().c_str());
  err = RenameOrDeleteCurrentSweptFiles(database, sweptDatabase.logs);
  if (err.IsError())
    return err.Push(FX_HERE, "RenameCurrentSweptFiles failed for [%s]", PRINT_STR(database));
  SWEEP_JOB_LOG(0, m_jobId, "Finished delete processing for DB [%s]", PRINT_STR(database));
  return CZuError::Success();
}

CZuError SqlLogSweep::GetSweepLocations(const LOG_FILES& logs, LOCATIONS& locations) const {
  if (logs.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "logs is empty");
  for (const SweptLog& log : logs) {
    std::string parent;
    std::string name;
    CZuError err = FXPath::SplitParentPath(log.fileSet.strBakFile, parent, name);
    if (err.IsError())
      return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", log.fileSet.GetBakFile());
    if (parent == "\\") return FXErrorUtil::ErrorHResult(FX_HERE, kSlash, "bakPath is slash");
    locations.insert(parent);
  }
  return CZuError::Success();
}

CZuError SqlLogSweep::DeleteMetadataFilesForDatabase(const DbLogsBkpCollectFileInfo& collectFile,
                                                     const Database& database,
                                                     const SweptDatabase& sweptDatabase) const {
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "database is empty");
  if (collectFile.collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFilePath empty");
  if (sweptDatabase.logs.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "Nothing to delete");
  SWEEP_JOB_LOG(0, m_jobId, "Deleting metadate files for DB [%s], size=%zu", PRINT_STR(database),
                sweptDatabase.logs.size());
  std::string folder;
  CZuError err = GetBackupMetadataFolder(collectFile, folder);
  if (err.IsError())
    return err.Push(FX_HERE, "GetBackupMetadataFolder failed for %s",
                    collectFile.collectFile.c_str());
  const SweepFolderPtr sweepFolder = FolderOf(collectFile);
  if (sweepFolder == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "Cannot open sweep path [%s]",
                                   collectFile.sweepPath.c_str());
  for (const SweptLog& log : sweptDatabase.logs) {
    if (m_quitFlagChecker.ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit,
                                       "DbSqlLogSweep(1042): -Debug-: Quit flag passed in");
    std::string path;
    err = log.fileSet.GetMetadataFilePath(folder, path);
    if (err.IsError())
      return err.Push(FX_HERE, "Could not get metadata filename for '%s'",
                      log.fileSet.GetBakFile());
    // From the sweep path's folder the scan opened, never through its path.
    const std::string relative = sweepFolder->RelativeOf(path);
    err = relative.empty() ? FXErrorUtil::ErrorWin32(FX_HERE, 22, "[%s] is not below the sweep path",
                                                     path.c_str())
                           : sweepFolder->RemoveFile(relative);
    if (err.IsError()) return err.Push(FX_HERE, "Could not delete %s", path.c_str());
    FB_LOG(4, m_jobId, "Info--: Deleted metadata file [%s]", path.c_str());
  }
  FB_LOG(0, m_jobId, "Info--: Deleted metadata files for DB [%s]", PRINT_STR(database));
  return CZuError::Success();
}

CZuError SqlLogSweep::RenameOrDeleteCurrentSweptFiles(const Database& database,
                                                      const LOG_FILES& logs) const {
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "database is empty");
  if (logs.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "listofBakFiles is empty");
  // The restore copies made here, with their identity after the rename,
  // and the logs kept because they changed after their backup, for the
  // later jobs that remove them (swept_files_record.h).
  std::map<std::string, SweptFilesRecord> records;
  auto recordOf = [&](const std::string& location, const std::string& bak) -> SweptFilesRecord* {
    if (records.count(location) != 0) return &records[location];
    CZuError err = SweptFilesRecord::Load(location, records[location]);
    if (!err.IsError()) return &records[location];
    records.erase(location);
    FB_LOG(-1, m_jobId, "No record of the swept files in [%s] for [%s] [%s]", location.c_str(),
           bak.c_str(), err.AsString().c_str());
    return nullptr;
  };
  // Whether a restore runs is asked for every log, so that a restore that
  // starts (or ends) while a location's logs go decides the later ones. A
  // location's marker listing is reused for at most one second of the
  // clock: a location of thousands of logs is listed once a second, not
  // once a log.
  constexpr runtime::Duration kMarkerListingReuse = std::chrono::seconds(1);
  struct MarkerLook {
    bool restoring = false;
    runtime::TimePoint at;  // taken before the listing
  };
  std::map<std::string, MarkerLook> looks;
  auto restoreRuns = [&](const std::string& location, bool& fresh) -> CZuError {
    const runtime::TimePoint now = runtime::GetClock().Now();
    const auto look = looks.find(location);
    if (look != looks.end() && now - look->second.at < kMarkerListingReuse) {
      fresh = look->second.restoring;
      return CZuError::Success();
    }
    CZuError err = DoesRestoreMarkerFileExist(database, location, fresh);
    if (err.IsError())
      return err.Push(FX_HERE, "DoesRestoreMarkerFileExist(%s, %s) failed", PRINT_STR(database),
                      location.c_str());
    looks[location] = MarkerLook{fresh, now};
    return CZuError::Success();
  };
  // The first answer of each location is the guess by which every log's
  // removal or rename is added to its location's pass of checked removals,
  // so that one write records them all; a log whose answer changed since is
  // added again under its new name by the one-entry pass that joins it
  // (checked_removal.h).
  std::map<std::string, SweepFolderPtr> folders;  // outlive their passes
  std::map<std::string, std::unique_ptr<CheckedRemovals>> passes;
  for (const SweptLog& log : logs) {
    std::string location;
    std::string name;
    bool fresh = false;
    if (FXPath::SplitParentPath(log.fileSet.strBakFile, location, name).IsError() ||
        looks.count(location) != 0)
      continue;
    CZuError err = restoreRuns(location, fresh);
    if (err.IsError()) return err.Push(FX_HERE);
    if ((folders[location] = FolderAt(location)) != nullptr)
      passes[location] = std::make_unique<CheckedRemovals>(*folders[location], m_jobId);
  }
  for (const SweptLog& log : logs) {
    std::string location;
    std::string name;
    std::string restoreName;
    if (!log.fileSet.bakIdentity ||
        FXPath::SplitParentPath(log.fileSet.strBakFile, location, name).IsError() ||
        passes.count(location) == 0)
      continue;
    if (!looks[location].restoring)
      passes[location]->Add(BackedUpItemOf(log.fileSet));
    else if (!GetRestoreFileName(log.fileSet.strBakFile, restoreName).IsError())
      passes[location]->Add(BackedUpItemOf(log.fileSet), CZuPath::GetBaseName(restoreName));
  }
  for (const SweptLog& log : logs) {
    if (m_quitFlagChecker.ShouldQuit()) {
      SaveRestoreCopies(records);
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit,
                                       "DbSqlLogSweep(1096): -Debug-: Quit flag passed in");
    }
    const std::string& bak = log.fileSet.strBakFile;
    std::string location;
    std::string name;
    CZuError err = FXPath::SplitParentPath(bak, location, name);
    if (err.IsError()) return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", bak.c_str());
    // Without an answer this log and the later ones stay, as they are.
    bool fresh = false;
    err = restoreRuns(location, fresh);
    if (err.IsError()) {
      SaveRestoreCopies(records);
      return err.Push(FX_HERE, "Keeping [%s] and the logs after it", bak.c_str());
    }
    if (!fresh) {
      err = DeleteSweepFileSet(log.fileSet);
      if (err.IsError())
        FB_LOG(-1, m_jobId, "DeleteSweepFileSet failed with %s", err.AsString().c_str());
      else
        RecordKeptLog(log, location, name, [&] { return recordOf(location, bak); });
      continue;
    }
    std::string restoreName;
    err = GetRestoreFileName(bak, restoreName);
    if (err.IsError()) {
      FB_LOG(-1, m_jobId, "GetRestoreFileName(%s) failed %s", bak.c_str(), err.AsString().c_str());
      continue;
    }
    if (!log.fileSet.bakIdentity) {
      FB_LOG(1, m_jobId, "Keeping [%s] and its xml: no record of the file that was backed up",
             bak.c_str());
      continue;
    }
    SweptFilesRecord* record = recordOf(location, bak);
    if (record == nullptr) continue;
    // Renamed relative to the sweep path's folder the scan opened.
    const SweepFolderPtr folder = FolderAt(location);
    if (folder == nullptr) {
      FB_LOG(1, m_jobId, "Keeping [%s] and its xml: its sweep path cannot be opened", bak.c_str());
      continue;
    }
    CheckedOutcome outcome = CheckedOutcome::kChanged;
    BackedUpFileIdentity after;
    std::string why;
    err = RenameCheckedFile(*folder, BackedUpItemOf(log.fileSet), CZuPath::GetBaseName(restoreName),
                            m_jobId, outcome, after, &why);
    if (err.IsError() || outcome != CheckedOutcome::kDone) {
      if (outcome == CheckedOutcome::kChanged || outcome == CheckedOutcome::kHeld)
        FB_LOG(1, m_jobId, "Keeping [%s] and its xml: it changed after its backup (%s)",
               bak.c_str(), why.empty() ? "it is held" : why.c_str());
      else if (outcome == CheckedOutcome::kNameTaken)
        FB_LOG(1, m_jobId, "Keeping [%s] and its xml: the name of its restore copy [%s] is taken",
               bak.c_str(), restoreName.c_str());
      SWEEP_JOB_LOG(0, m_jobId, "DbSqlLogSweep(1133): -Debug-: Rename failed for %s to %s",
                    bak.c_str(), restoreName.c_str());
      if (!err.IsError()) RecordKeptLog(log, location, name, [&] { return record; });
      continue;
    }
    // With the bytes' CRC-32: a share may move a copy's times or renumber
    // it after the rename (file_proof.h).
    record->Set(BackedUpItem{restoreName, after, log.fileSet.bakCrc32});
    SWEEP_JOB_LOG(0, m_jobId, "DbSqlLogSweep(1129): -Debug-: Renamed %s to %s", bak.c_str(),
                  restoreName.c_str());
  }
  SaveRestoreCopies(records);
  return CZuError::Success();
}

void SqlLogSweep::RecordKeptLog(const SweptLog& log, const std::string& location,
                                const std::string& name,
                                const std::function<SweptFilesRecord*()>& recordOf) const {
  if (!log.fileSet.bakIdentity || log.xmlMetadata == nullptr) return;
  const SweepFolderPtr folder = FolderAt(location);
  struct stat status {};
  if (folder == nullptr || folder->Status(name, status).IsError()) return;
  SweptFilesRecord* record = recordOf();
  if (record == nullptr) return;
  record->Set(BackedUpItem{log.fileSet.strBakFile, *log.fileSet.bakIdentity, log.fileSet.bakCrc32,
                           DescriptionDigest(log.xmlMetadata->xmlText)});
  FB_LOG(1, m_jobId,
         "[%s] stays and is not swept again until the agent describes it anew or it holds again "
         "the bytes of its backup",
         log.fileSet.GetBakFile());
}

void SqlLogSweep::SaveRestoreCopies(const std::map<std::string, SweptFilesRecord>& records) const {
  for (const auto& [location, record] : records) {
    CZuError err = record.Save();
    if (err.IsError())
      FB_LOG(-1, m_jobId, "No record of the restore copies in [%s]: they stay for good [%s]",
             location.c_str(), err.AsString().c_str());
  }
}

void SqlLogSweep::RecordRestoreCopy(const BackedUpItem& copy) {
  const std::string& path = copy.path;
  std::string location;
  std::string name;
  std::map<std::string, SweptFilesRecord> records;
  CZuError err = FXPath::SplitParentPath(path, location, name);
  if (!err.IsError()) err = SweptFilesRecord::Load(location, records[location]);
  if (err.IsError()) {
    FB_LOG(-1, m_jobId, "No record of the restore copy [%s]: it stays for good [%s]", path.c_str(),
           err.AsString().c_str());
    return;
  }
  records[location].Set(copy);
  SaveRestoreCopies(records);
}

CZuError SqlLogSweep::DeleteOlderSweptFiles(const Database& database, const LOG_FILES& logs) const {
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "database is empty");
  if (logs.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "listofBakFiles is empty");
  LOCATIONS locations;
  CZuError err = GetSweepLocations(logs, locations);
  if (err.IsError())
    return err.Push(FX_HERE, "Could not find sweep locations for %s", PRINT_STR(database));
  for (const std::string& location : locations) {
    err = DeleteOldRestoreInProgressFiles(database, location);
    if (err.IsError())
      FB_LOG(-1, m_jobId, "DeleteOldRestoreInProgressFiles %s failed with %s for %s",
             PRINT_STR(database), err.AsString().c_str(), location.c_str());
  }
  return CZuError::Success();
}

CZuError SqlLogSweep::DeleteSweepFileSet(const SweepFileSet& fileSet) const {
  if (!fileSet.Valid())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "fileSet is empty");
  bool bakRemoved = false;
  bool xmlRemoved = false;
  CZuError err = RemoveSweptPair(fileSet, bakRemoved, xmlRemoved);
  if (err.IsError()) return err.Push(FX_HERE);
  SWEEP_JOB_LOG(2, m_jobId, "Deleted [%s]", fileSet.GetBakFile());
  return CZuError::Success();
}

CZuError SqlLogSweep::RemoveSweptPair(const SweepFileSet& fileSet, bool& bakRemoved,
                                      bool& xmlRemoved) const {
  bakRemoved = false;
  xmlRemoved = false;
  // The ".bak" goes only while it is the file the backup read, and the file
  // checked is the file removed (checked_removal.h).
  std::string location;
  std::string name;
  CZuError err = FXPath::SplitParentPath(fileSet.strBakFile, location, name);
  if (err.IsError()) return err.Push(FX_HERE, "FXPath::SplitParentPath failed %s", fileSet.GetBakFile());
  // Every call is relative to the sweep path's folder the scan opened.
  const SweepFolderPtr folder = FolderAt(location);
  if (folder == nullptr)
    return FXErrorUtil::ErrorWin32(FX_HERE, 2, "Cannot open sweep path [%s], keeping %s",
                                   location.c_str(), fileSet.GetBakFile());
  CheckedOutcome outcome = CheckedOutcome::kChanged;
  std::string why;
  struct stat status {};
  if (fileSet.bakIdentity)
    err = RemoveCheckedFile(*folder, BackedUpItemOf(fileSet), m_jobId, outcome, &why);
  else if (const CZuError there = folder->Status(name, status);
           there.IsError() && FXErrorUtil::GetErrNo(there) == ENOENT)
    outcome = CheckedOutcome::kGone;
  else
    FB_LOG(1, m_jobId, "Keeping [%s] and its xml: no record of the file that was backed up",
           fileSet.GetBakFile());
  // A changed ".bak" holding again the bytes its backup put on media goes
  // as the log backed up (unless its bytes were just read: they differ, or
  // it was written meanwhile and a later sweep looks at it again).
  if (!err.IsError() && outcome == CheckedOutcome::kChanged && fileSet.bakIdentity &&
      fileSet.bakCrc32 && why != kBytesDiffer && why != kWrittenWhileRead)
    err = RemoveIfBackedUpBytes(*folder, name, fileSet, m_jobId, outcome, why);
  if (!fileSet.bakIdentity && outcome == CheckedOutcome::kChanged) return CZuError::Success();
  if (err.IsError())
    return err.Push(FX_HERE, "Could not delete %s, skipping xml delete attempt",
                    fileSet.GetBakFile());
  if (outcome == CheckedOutcome::kChanged || outcome == CheckedOutcome::kHeld) {
    FB_LOG(1, m_jobId, "Keeping [%s] and its xml: it changed after its backup (%s)",
           fileSet.GetBakFile(), why.empty() ? "it is held" : why.c_str());
    return CZuError::Success();
  }
  bakRemoved = outcome == CheckedOutcome::kDone;
  // A ".bak" already gone was removed by an earlier run cut off before its
  // ".xml"; that ".xml" goes now, unless the log lies there as its restore
  // copy.
  if (!bakRemoved && !folder->Status(name + sqlosc::RESTORE_POSTFIX, status).IsError())
    return CZuError::Success();
  const std::string xml = folder->RelativeOf(fileSet.strXmlFile);
  err = xml.empty() ? FXErrorUtil::ErrorWin32(FX_HERE, 22, "[%s] is not below the sweep path",
                                              fileSet.GetXmlFile())
                    : folder->RemoveFile(xml);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT)
    return err.Push(FX_HERE, "Could not delete %s", fileSet.GetXmlFile());
  xmlRemoved = !err.IsError();
  return CZuError::Success();
}

// Every marker of the database in the location is examined: a stale one is
// deleted, and any fresh one answers "found". Markers are the names that
// begin with the lower-cased database name and "_" (letter case ignored),
// listed, read and removed relative to the sweep path's folder the scan
// opened, never through the path.
CZuError SqlLogSweep::DoesRestoreMarkerFileExist(const Database& database,
                                                 const std::string& location, bool& exists) const {
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "database is empty");
  if (location.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "location is empty");
  exists = false;
  const std::string prefix = SqlConvert::ToLower(database.name) + "_";
  const std::string pattern = prefix + "*" + sqlosc::MARKER_EXT;
  std::vector<std::string> names;
  const SweepFolderPtr folder = FolderAt(location);
  CZuError err = folder == nullptr
                     ? FXErrorUtil::ErrorWin32(FX_HERE, 2, "Cannot open sweep path [%s]",
                                               location.c_str())
                     : ListNoCase(*folder, std::string("*_*") + sqlosc::MARKER_EXT, names);
  if (err.IsError())
    return err.Push(FX_HERE, "DoesRestoreMarkerFileExist: Could not open %s in %s", pattern.c_str(),
                    location.c_str());
  bool listed = false;
  for (const std::string& name : names) {
    if (!BeginsWithNoCase(name, prefix)) continue;
    const std::string path = folder->PathOf(name);
    struct stat status {};
    err = folder->Status(name, status);
    // Removed since it was listed (the restore ended): not a marker.
    if (err.IsError() && FXErrorUtil::GetErrNo(err) == ENOENT) continue;
    if (err.IsError()) return err.Push(FX_HERE, "Could not read the time of marker %s", path.c_str());
    listed = true;
    if (AgeSeconds(status) < kFreshMarkerSeconds) {
      SWEEP_JOB_LOG(0, m_jobId, "Restore In Progress: New Marker %s found", path.c_str());
      exists = true;
      continue;
    }
    if (folder->RemoveFile(name).IsError())
      FB_LOG(-1, m_jobId, "DoesRestoreMarkerFileExist failed to delete %s", path.c_str());
    else
      SWEEP_JOB_LOG(0, m_jobId, "Deleted Marker %s", path.c_str());
  }
  if (!listed)
    SWEEP_JOB_LOG(2, m_jobId, "Marker %s not found in %s", pattern.c_str(), location.c_str());
  return CZuError::Success();
}

// The database's restore copies are the names that begin with the database
// name and "_log_backup_" (letter case ignored) and end in ".bak.txf",
// listed in the sweep path's folder the scan opened.
CZuError SqlLogSweep::DeleteOldRestoreInProgressFiles(const Database& database,
                                                      const std::string& location) const {
  if (database.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "database is empty");
  if (location.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "location is empty");
  bool fresh = false;
  CZuError err = DoesRestoreMarkerFileExist(database, location, fresh);
  if (err.IsError())
    return err.Push(FX_HERE, "DoesRestoreMarkerFileExist(%s, %s) failed", PRINT_STR(database),
                    location.c_str());
  if (fresh) {
    SWEEP_JOB_LOG(0, m_jobId, "Marker found %s in %s", PRINT_STR(database), location.c_str());
    return CZuError::Success();
  }
  const std::string prefix = database.name + "_log_backup_";
  // A restore copy goes only while it has the identity recorded right after
  // the rename that made it.
  SweptFilesRecord record;
  err = SweptFilesRecord::Load(location, record);
  if (err.IsError()) return err.Push(FX_HERE, "No record of the restore copies in %s", location.c_str());
  std::vector<std::string> names;
  const SweepFolderPtr folder = FolderAt(location);
  err = folder == nullptr ? FXErrorUtil::ErrorWin32(FX_HERE, 2, "Cannot open sweep path [%s]",
                                                    location.c_str())
                          : ListNoCase(*folder,
                                       std::string("*") + sqlosc::LOG_END + sqlosc::RESTORE_POSTFIX,
                                       names);
  if (err.IsError()) return err.Push(FX_HERE, "sweepDir.Open(%s) failed", location.c_str());
  // Every recorded copy is added to one pass of checked removals, so that
  // one write records them all (checked_removal.h).
  CheckedRemovals pass(*folder, m_jobId);
  for (const std::string& name : names)
    if (const BackedUpItem* item = record.Find(folder->PathOf(name))) pass.Add(*item);
  for (const std::string& name : names) {
    if (m_quitFlagChecker.ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, kQuit,
                                       "DbSqlLogSweep(1264): -Debug-: Quit flag passed in");
    if (!BeginsWithNoCase(name, prefix)) continue;
    SweepFileSet fileSet;
    fileSet.strBakFile = location;
    err = FXPath::Append(fileSet.strBakFile, name, 0);
    if (err.IsError()) return err.Push(FX_HERE, "FXPath::Append failed [%s]", location.c_str());
    err = fileSet.SetXMLFileFromBAKFile();
    if (err.IsError()) return err.Push(FX_HERE, "Failed to get xml FileName for %s", name.c_str());
    if (const BackedUpItem* item = record.Find(fileSet.strBakFile)) {
      fileSet.bakIdentity = item->identity;
      fileSet.bakCrc32 = item->crc32;
    }
    err = DeleteSweepFileSet(fileSet);
    if (err.IsError()) {
      (void)record.Save();
      return err.Push(FX_HERE, "DeleteSweepFileSet failed with %s", err.AsString().c_str());
    }
  }
  err = record.Save();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to update the record of %s", location.c_str());
  return CZuError::Success();
}

CZuError SqlLogSweep::DeleteCollectFile(const std::string& collectFile) const {
  if (collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "strCurrentCollectFile is empty");
  CZuError err = FXFile::RemoveFile(collectFile);
  if (err.IsError()) return err.Push(FX_HERE, "Could not delete %s", collectFile.c_str());
  return CZuError::Success();
}

}  // namespace I2
