// SqlLogSweep: the scan of one sweep path into its collect file, the
// housekeeping of what earlier sweeps left there, and the collect-file
// reader. A pair is taken only when both files are regular files (never
// through a link), its name holds no control character and its ".xml" is
// one the post-backup takes: a pair the post-backup would refuse would be
// backed up again by every sweep and never reported.
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "common/collect_file_names.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/job_log.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_path.h"
#include "foundation/os.h"
#include "foundation/string_util.h"
#include "sqlcommon/sqlosc.h"
#include "sweep/sql_log_sweep.h"
#include "sweep/sweep_codes.h"

namespace I2 {
namespace {


// 1 regular file, 0 missing, -1 anything else (a link, FIFO, directory).
int RegularFile(const std::string& path) {
  // Lstat looks at the entry itself, so a link to a regular file gives -1, not 1. Whatever makes
  // Lstat fail gives 0, so callers report such a path as not found.
  struct stat status {};
  if (FXOs::Get().Lstat(path.c_str(), &status) != 0) return 0;
  return S_ISREG(status.st_mode) ? 1 : -1;
}

}  // namespace

// The caller parses number out of name; the copy name is then rebuilt from that number and this
// job's id and compared. An underscore in the name is what marks it as a job copy. A plain collect
// file whose copy for this job is missing counts as foreign, and CleanupOldMetadataAndCollectFiles
// then deletes it. A number of zero or less is never ours.
bool SqlLogSweep::IsThisJobsCollectFile(const SweepFolder& folder, const std::string& name,
                                        int number) const {
  if (number <= 0) return false;
  const std::string copyName = CollectFileCopyName(number, m_jobId);
  // A job copy is ours when it is this job's; a collect file when this
  // job's copy lies beside it.
  if (name.find('_') != std::string::npos) return name == copyName;
  return folder.IsRegularFile(copyName);
}

// Empties the metadata root of all but this job's own folders. When none of those is found the
// root itself goes too; kept tells the caller which of the two happened, so it knows whether the
// root is expected to exist afterwards.
CZuError SqlLogSweep::RemoveOtherJobsMetadata(const SweepFolder& folder, bool& kept) const {
  kept = false;
  const std::string metaRoot = sqlosc::METADATA_FOLDER;
  std::vector<std::string> names;
  CZuError err = folder.List(metaRoot, "*", names);
  if (err.IsError()) return err.Push(FX_HERE);
  // The dash is part of the prefix so that one job id cannot match a longer one. For job 12 the
  // prefix is "12-": the folder "12-3" is kept, while "123-1", "12-" (nothing after the dash) and
  // "12-3a" (not all digits) are removed.
  const std::string ours = m_jobIdStr + "-";
  for (const std::string& name : names) {
    const std::string relative = metaRoot + "/" + name;
    struct stat status {};
    if (folder.Status(relative, status).IsError()) continue;
    if (S_ISDIR(status.st_mode) && name.size() > ours.size() &&
        name.compare(0, ours.size(), ours) == 0 &&
        name.find_first_not_of("0123456789", ours.size()) == std::string::npos) {
      kept = true;
      continue;
    }
    // ENOENT is accepted because an entry that vanished after the listing is already in the wanted
    // state. Another error stops the loop and leaves the remaining entries in place.
    err = S_ISDIR(status.st_mode) ? folder.RemoveFolder(relative) : folder.RemoveFile(relative);
    if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT) return err.Push(FX_HERE);
  }
  if (kept) {
    FB_LOG(0, m_jobId, "Deleted what earlier jobs left in metadata root folder [%s]",
           folder.PathOf(metaRoot).c_str());
    return CZuError::Success();
  }
  return folder.RemoveFolder(metaRoot);
}

// Runs in a fixed order: scan and select, save the record, clean up older files, then write the
// collect file. Finding nothing to select is still a success, and the collect file is written in
// that case too, with whatever it held before.
CZuError SqlLogSweep::GenerateCollectFileForMountPath(const std::string& collectFilePath,
                                                      const std::string& pathToSweep,
                                                      ScanCallbackHandlerPtr&) {
  if (pathToSweep.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "pathToSweep is empty");
  if (collectFilePath.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFilePath is empty");
  const std::string wildcard = std::string("*") + sqlosc::LOG_END;
  m_dbgLogger.DebugJob(0, "", m_jobId,
                       "DbSqlLogSweep(1929): -Debug-: SQL GenerateCollectFileForMountPath('%s', "
                       "'%s') wildcard='%s'",
                       collectFilePath.c_str(), pathToSweep.c_str(), wildcard.c_str());
  // The logs kept after an earlier sweep because they changed after their
  // backup: not taken again while their ".xml" is the one that described
  // them then.
  SweptFilesRecord kept;
  // Loaded before the scan because IsKeptLog looks up each sweepable pair in it. A record that
  // cannot be loaded ends the sweep of this path, since kept logs could not be told from new ones.
  CZuError err = SweptFilesRecord::Load(pathToSweep, kept);
  if (err.IsError()) return err.Push(FX_HERE, "No record of the swept files in [%s]", pathToSweep.c_str());
  CZuDirectory sweepDir;
  err = sweepDir.Open(pathToSweep, wildcard, true);
  if (err.IsError()) return err.Push(FX_HERE, "sweepDir.Open(%s) failed", pathToSweep.c_str());
  // The set orders the paths, so the lines added to the collect file do not depend on the order in
  // which the directory returns its entries.
  std::set<std::string> selected;
  for (;;) {
    SZuDirEntry entry;
    bool done = false;
    err = sweepDir.GetEntry(&entry, done);
    if (err.IsError())
      return err.Push(FX_HERE, "CZuDirectory::GetEntry failed with error [%d:%s]",
                      FXErrorUtil::GetErrNo(err), err.AsString().c_str());
    if (done) break;
    const std::string name = entry.name.c_str();
    if (name == "." || name == "..") continue;
    // The collect file holds one path a line, so a newline inside a name would be read back by
    // ReadInCollectFile as two paths. The log line names only the folder for the same reason: the
    // name itself is not fit to print.
    if (FXString::HoldsControlCharacter(name)) {
      FB_LOG(0, m_jobId, "Info--: Skipping collect add of an entry whose name holds a control "
                         "character in [%s]", pathToSweep.c_str());
      continue;
    }
    SweepFileSet set;
    set.strBakFile = pathToSweep;
    if (FXPath::Append(set.strBakFile, name, 0).IsError()) continue;
    (void)set.SetXMLFileFromBAKFile();
    const int bak = RegularFile(set.strBakFile);
    if (bak == 0) {
      FB_LOG(0, m_jobId, "Skipping collect add of [%s], the bak file was not found",
             set.GetBakFile());
      continue;
    }
    if (bak < 0) {
      FB_LOG(0, m_jobId, "Info--: Skipping collect add of [%s], the bak file is not a regular file",
             set.GetBakFile());
      continue;
    }
    const int xml = RegularFile(set.strXmlFile);
    if (xml == 0) {
      FB_LOG(0, m_jobId, "Skipping collect add of [%s], the xml file was not found",
             set.GetXmlFile());
      continue;
    }
    if (xml < 0) {
      FB_LOG(0, m_jobId, "Info--: Skipping collect add of [%s], the xml file is not a regular file",
             set.GetXmlFile());
      continue;
    }
    XmlSweepMetadataPtr metadata;
    // The order matters: metadata is set only when IsSweepablePair returns true, and only then is
    // it dereferenced. IsKeptLog is more than a test, as it may remove the kept pair from disk, so
    // it must run only for pairs that passed all earlier checks.
    if (!IsSweepablePair(set, &metadata) || IsKeptLog(kept, set, *metadata)) continue;
    selected.insert(set.strBakFile);
  }
  // A failed save is logged but does not stop the sweep; the logs already selected still reach the
  // collect file.
  err = kept.Save();
  if (err.IsError())
    FB_LOG(-1, m_jobId, "Failed to update the record of the swept files in [%s] [%s]",
           pathToSweep.c_str(), err.AsString().c_str());
  m_dbgLogger.DebugJob(0, "", m_jobId, "DbSqlLogSweep(1969): -Debug-: Collected %u items",
                       static_cast<unsigned>(selected.size()));
  // The job's own files are read, written and removed from the sweep path's
  // folder the scan opened, never through the path.
  const SweepFolderPtr folder = FolderAt(pathToSweep);
  // An empty name stands for two failures: the folder could not be had, or the collect file gave
  // no name relative to it. Both end in the same error below.
  const std::string collectName = folder == nullptr ? "" : folder->RelativeOf(collectFilePath);
  if (collectName.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Could not open collect %s in [%s]",
                                   collectFilePath.c_str(), pathToSweep.c_str());
  // Skipped on a restart, which may still need the files there, and when nothing was selected. It
  // must come before the collect file is read, because it can delete an older file of that very
  // name, whose lines would otherwise be carried into the new one. A failed cleanup is only
  // logged.
  if (m_jobRestartString.empty() && !selected.empty()) {
    CZuError cleaned = CleanupOldMetadataAndCollectFiles(*folder);
    if (cleaned.IsError())
      FB_LOG(0, m_jobId, "Unable to cleanup location [%s] [%s]", pathToSweep.c_str(),
             cleaned.AsString().c_str());
    else
      FB_LOG(0, m_jobId, "Cleaned up older collects and metadata from [%s]", pathToSweep.c_str());
  }
  // The lines are appended to what the collect file holds; the whole file
  // then replaces it, so a crash never leaves half a line.
  std::string text;
  struct stat current {};
  err = folder->Status(collectName, current);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT)
    return err.Push(FX_HERE, "Could not open collect %s", collectFilePath.c_str());
  // A missing collect file is the normal first run: text stays empty and the file is created by
  // the write below. One that exists must be a regular file, and its content is read whole so that
  // the write can put it back together with the new lines.
  if (!err.IsError()) {
    if (!S_ISREG(current.st_mode))
      return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Could not open collect %s",
                                     collectFilePath.c_str());
    err = folder->ReadFile(collectName, text);
    if (err.IsError()) return err.Push(FX_HERE, "Could not open collect %s", collectFilePath.c_str());
  }
  // Each path gets its own line end, so a later append starts on a fresh line. Paths already in
  // the old text are not looked for, so the set keeps duplicates out of this scan's lines only.
  for (const std::string& path : selected) text += path + endLine;
  err = folder->WriteFile(collectName, text);
  if (err.IsError()) {
    // All lines go out in a single write, so no one path can be blamed; the first in set order is
    // named as a sample, or an empty text when nothing was selected.
    const std::string first = selected.empty() ? std::string() : *selected.begin();
    FB_LOG(0, m_jobId, "Failed to update collect file [%s] with [%s]", collectFilePath.c_str(),
           first.c_str());
    // The cast is needed because the constant is larger than the greatest positive int.
    return FXErrorUtil::ErrorHResult(
        FX_HERE, static_cast<int>(0x80070306u),
        "Failed to update collect file [%s] with log file [%s] [%s]", collectFilePath.c_str(),
        first.c_str(), err.AsString().c_str());
  }
  for (const std::string& path : selected)
    m_dbgLogger.DebugJob(0, "", m_jobId,
                         "DbSqlLogSweep(2006): -Debug-: Added [%s] to collect file [%s]",
                         path.c_str(), collectFilePath.c_str());
  if (selected.empty())
    m_dbgLogger.DebugJob(0, "", m_jobId, "Nothing added to collect file [%s] [%s]",
                         collectFilePath.c_str(), CZuError::Success().AsString().c_str());
  return CZuError::Success();
}

// Both ways to fail, an xml that does not parse and a bad database name, end up in refused, so one
// log line covers them. parsed may be null; it is written only on success and stays untouched
// otherwise.
bool SqlLogSweep::IsSweepablePair(const SweepFileSet& set, XmlSweepMetadataPtr* parsed) const {
  XmlSweepMetadataPtr metadata;
  CZuError refused = GetSweepMetadataFromXML(set.strXmlFile, metadata);
  // The refusal is tested first because databaseName can be read only from metadata that was
  // filled.
  if (!refused.IsError() && FXString::HoldsControlCharacter(metadata->databaseName))
    refused = FXErrorUtil::ErrorWin32(FX_HERE, 22, "The database name holds a control character");
  if (!refused.IsError()) {
    if (parsed != nullptr) *parsed = metadata;
    return true;
  }
  FB_LOG(0, m_jobId, "Info--: Skipping collect add of [%s], its xml file is refused: %s",
         set.GetBakFile(), refused.AsString().c_str());
  return false;
}

// True means the pair must not be selected. It is returned when a restore is running, when the
// pair is removed here, and also when the removal fails; false comes only from the record check at
// the top.
bool SqlLogSweep::IsKeptLog(const SweptFilesRecord& record, const SweepFileSet& set,
                            const XmlSweepMetadata& metadata) const {
  // A log without a record, or whose record has no description digest, is treated as new. So is
  // one whose xml text now gives another digest: the agent has described it again, and it is due
  // for another backup.
  const BackedUpItem* item = record.Find(set.strBakFile);
  if (item == nullptr || !item->described ||
      *item->described != DescriptionDigest(metadata.xmlText))
    return false;
  // While a restore of its database runs (a fresh marker beside it) a kept
  // log stays: its restore may want it, and it is on media, reported once.
  std::string location;
  std::string name;
  bool restoring = false;
  if (!FXPath::SplitParentPath(set.strBakFile, location, name).IsError() &&
      !DoesRestoreMarkerFileExist(Database{metadata.databaseName}, location, restoring).IsError() &&
      restoring) {
    FB_LOG(1, m_jobId, "Skipping collect add of [%s]: it is kept while a restore of its database runs",
           set.GetBakFile());
    return true;
  }
  SweepFileSet keptSet = set;
  // The scan fills only the two paths, so the identity and checksum noted in the record are added
  // to a copy. They describe the log as it was recorded, which lets RemoveSweptPair leave a
  // changed log on disk.
  keptSet.bakIdentity = item->identity;
  keptSet.bakCrc32 = item->crc32;
  bool bakRemoved = false;
  bool xmlRemoved = false;
  CZuError err = RemoveSweptPair(keptSet, bakRemoved, xmlRemoved);
  if (err.IsError())
    FB_LOG(-1, m_jobId, "Could not remove the kept log [%s] [%s]", set.GetBakFile(),
           err.AsString().c_str());
  else if (!bakRemoved)
    FB_LOG(1, m_jobId,
           "Skipping collect add of [%s]: it changed after its sweep, which reported its LSN "
           "range; it stays until the agent describes it anew",
           set.GetBakFile());
  return true;
}

// Works in three steps: foreign collect files, then the metadata root, then a check that the root
// is gone. Failing to delete a collect file is only logged, whereas trouble with the metadata root
// is returned.
CZuError SqlLogSweep::CleanupOldMetadataAndCollectFiles(const SweepFolder& folder) const {
  const std::string& location = folder.Path();
  std::vector<std::string> names;
  CZuError err = folder.List("", std::string("*") + sqlosc::RESTORE_POSTFIX, names);
  if (err.IsError())
    return err.Push(FX_HERE, "Listing [%s] failed for collect delete", location.c_str());
  for (const std::string& name : names) {
    // Restore copies ("<.bak>.txf") are the retention rule's to remove.
    const std::optional<CollectFileNameParts> parsed = ParseCollectFileName(name);
    // The listing pattern is wider than wanted, so the name must also parse as a collect file name
    // before anything is deleted.
    if (!parsed || !folder.IsRegularFile(name)) continue;
    // This job's own collect files and copies are its restart's to use.
    if (IsThisJobsCollectFile(folder, name, parsed->number)) continue;
    const std::string path = folder.PathOf(name);
    CZuError removed = folder.RemoveFile(name);
    if (removed.IsError())
      FB_LOG(0, m_jobId, "Unable to delete collect file [%s] [%s]", path.c_str(),
             removed.AsString().c_str());
    else
      FB_LOG(0, m_jobId, "Deleted collect file [%s]", path.c_str());
  }
  const std::string metaRoot = folder.PathOf(sqlosc::METADATA_FOLDER);
  struct stat status {};
  if (!folder.Status(sqlosc::METADATA_FOLDER, status).IsError()) {
    // A link in its place is removed itself, never followed; in the folder
    // this job's own metadata folders (<job>-<N>) stay.
    bool kept = false;
    err = S_ISDIR(status.st_mode) ? RemoveOtherJobsMetadata(folder, kept)
                                  : folder.RemoveFile(sqlosc::METADATA_FOLDER);
    if (err.IsError())
      return err.Push(FX_HERE, "Unable to delete metadata root folder [%s]", metaRoot.c_str());
    // Must return here, since the listing below would find this job's own folders and report the
    // root as not empty.
    if (kept) return CZuError::Success();
    FB_LOG(0, m_jobId, "Deleted metadata root folder [%s]", metaRoot.c_str());
  }
  // Confirms the removal by listing the root again. ENOENT is the expected answer, and a root that
  // exists but is empty passes as well; entries still in it give an error.
  err = folder.List(sqlosc::METADATA_FOLDER, "*", names);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT)
    return err.Push(FX_HERE, "Listing the metadata root folder [%s] failed", metaRoot.c_str());
  if (!err.IsError() && !names.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004005u),
                                     "metadata folder is [%s] not empty", metaRoot.c_str());
  return CZuError::Success();
}

// Pass an empty list: entries are appended, and the closing check looks at the whole list, not at
// what this call added. After an error the list may hold the entries read up to then.
CZuError SqlLogSweep::ReadInCollectFile(const std::string& collectFile,
                                        std::list<SweepFileSet>& sets) const {
  if (collectFile.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "collectFile empty");
  if (RegularFile(collectFile) == 0)
    return FXErrorUtil::ErrorHResult(FX_HERE, 110, "Could not find %s", collectFile.c_str());
  std::string text;
  CZuError err = CZuFile::ReadWholeFile(collectFile, text);
  if (err.IsError())
    return FXErrorUtil::ErrorWin32(FX_HERE, 110, "Could not open %s", collectFile.c_str());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line need not end in a newline. For "a\nb" the first round takes "a" and moves
    // start to 2, the second finds no newline, sets end to 3 and takes "b", and start becomes 4,
    // past the size. A closing newline adds no empty entry.
    if (end == std::string::npos) end = text.size();
    SweepFileSet set;
    set.strBakFile = text.substr(start, end - start);
    err = GetXMLFileFromBAKFile(set.strBakFile, set.strXmlFile);
    if (err.IsError())
      return err.Push(FX_HERE, "Failed to get xml FileName for %s", set.GetBakFile());
    sets.push_back(set);
    start = end + 1;
  }
  if (sets.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, 4306, "No files added to the list");
  return CZuError::Success();
}

}  // namespace I2
