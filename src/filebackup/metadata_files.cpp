// Metadata files of metadata-only folders: gathered by the walk; recorded
// with the job and deleted by the cleanup when still unchanged, or, where
// they gave no line, deleted at the walk.
#include "filebackup/metadata_files.h"

#include <algorithm>
#include <cerrno>

#include "backup/archive.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/checked_removal.h"
#include "filebackup/file_proof.h"
#include "filebackup/job_log.h"
#include "filebackup/scan_policy.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "foundation/string_util.h"

namespace I2 {
namespace {

// Keeps, for each collect file, a text record of the metadata files that may go once that collect
// file is backed up. MetadataFolders gathers by folder what the walk read; SaveMetadataFiles
// writes the chosen files below a first line naming the sweep path, and CleanUpMetadataFiles reads
// that record back and passes its entries to RemoveOne. RemoveUnlinedMetadataFolders reaches
// RemoveOne straight from the walk, with no record between. Both ways therefore share one set of
// checks on what may be deleted.
std::string RecordPath(const std::string& resultsFolder, int number) {
  return resultsFolder + "/collecttot" + std::to_string(number) + ".metadatafiles";
}

// One record line: the job records' identity line (backed_up_items.h).
bool ParseLine(const std::string& line, MetadataFile& file) {
  BackedUpItem item;
  // The file is filled only after the line has parsed, so a false return leaves it untouched.
  if (!ParseIdentityLine(line, item)) return false;
  file.path = item.path;
  file.identity = item.identity;
  file.crc32 = item.crc32;
  return true;
}

void RemoveRecord(const std::string& path, long long jobId) {
  // Two names go: for collecttot3.metadatafiles also .collecttot3.metadatafiles.part in the same
  // folder. One that is not there is no error.
  for (const std::string& name :
       {path, CZuPath::Append(CZuPath::GetParent(path), "." + CZuPath::GetBaseName(path) + ".part")
                  .str()}) {
    if (FXOs::Get().Unlink(name.c_str()) != 0 && errno != ENOENT)
      FB_LOG(-1, jobId, "Unable to delete the metadata record [%s] errno=[%d]", name.c_str(),
             errno);
  }
}

// Deletes one recorded file when it is still the one the scan read, then
// its folder when that is empty.
void RemoveOne(const MetadataFile& file, const SweepFolder& sweep, long long jobId) {
  const std::string& sweepPath = sweep.Path();
  // The place is checked before the content: a path that fails here is never handed to
  // RemoveCheckedFile.
  CZuError checked = backupmedia::CheckSweptItem(sweepPath, file.path);
  if (checked.IsError()) {
    if (FXErrorUtil::GetErrNo(checked) == ENOENT)
      FB_LOG(1, jobId, "Metadata file [%s] is already gone", file.path.c_str());
    else
      FB_LOG(1, jobId, "Keeping metadata file [%s]: not a file reached inside the sweep path [%s]",
             file.path.c_str(), sweepPath.c_str());
    return;
  }
  FB_LOG(3, jobId, "Deleting metadata file [%s]", file.path.c_str());
  // The file removed is the file checked (checked_removal.h).
  CheckedOutcome outcome = CheckedOutcome::kChanged;
  std::string why;
  // The outcome starts as kChanged, so deletion has to be reported explicitly before the folder
  // step below is reached.
  CZuError removed = RemoveCheckedFile(sweep, file.Item(), jobId, outcome, &why);
  if (removed.IsError()) {
    FB_LOG(-1, jobId, "Unable to delete the metadata file [%s] errno=[%d]", file.path.c_str(),
           FXErrorUtil::GetErrNo(removed));
    return;
  }
  if (outcome == CheckedOutcome::kGone) {
    FB_LOG(1, jobId, "Metadata file [%s] is already gone", file.path.c_str());
    return;
  }
  // Has to come before the general test below, which would otherwise log a file still being
  // written as changed after its backup.
  if (outcome != CheckedOutcome::kDone && why == kWrittenWhileRead) {
    FB_LOG(1, jobId, "Keeping metadata file [%s] for now: %s, the next job looks at it again",
           file.path.c_str(), why.c_str());
    return;
  }
  if (outcome != CheckedOutcome::kDone) {
    FB_LOG(1, jobId, "Keeping metadata file [%s]: changed after its backup", file.path.c_str());
    return;
  }
  const std::string folder = CZuPath::GetParent(file.path);
  const std::string relative = sweep.RelativeOf(folder);
  // Tried after each deleted file, so a refusal is normal and not logged: with two files in the
  // folder the first try finds the second still there, and the next try can succeed. An empty
  // relative path skips the step.
  if (!relative.empty() && !sweep.RemoveEmptyFolder(relative).IsError())
    FB_LOG(3, jobId, "Deleting dumps timestamp directory [%s]", folder.c_str());
}

}  // namespace

MetadataFile MetadataFile::Of(const std::string& path, const struct stat& status,
                              uint32_t crc32) {
  MetadataFile file;
  file.path = path;
  file.identity = IdentityOfStatus(status);
  file.crc32 = crc32;
  return file;
}

void MetadataFolders::AddMetadata(const std::string& folder, const MetadataFile& file,
                                  bool gaveLine) {
  // Both Add methods store the AbsPath form, which lets the lookups below compare folders of the
  // two containers directly.
  metadata_[CZuPath::AbsPath(folder)].push_back(Read{file, gaveLine});
}

void MetadataFolders::AddDataLine(const std::string& folder) {
  withData_.insert(CZuPath::AbsPath(folder));
}

std::vector<MetadataFile> MetadataFolders::OfMetadataOnlyFolders(const PathSet* kept) const {
  std::vector<MetadataFile> files;
  for (const auto& [folder, inFolder] : metadata_) {
    // One data line, or a place in kept, takes the whole folder out, whatever its metadata files
    // gave.
    if (withData_.count(folder) != 0 || (kept != nullptr && kept->contains(folder))) continue;
    for (const Read& read : inFolder)
      if (read.gaveLine) files.push_back(read.file);
  }
  return files;
}

std::map<std::string, std::vector<MetadataFile>> MetadataFolders::OfUnlinedFolders(
    const PathSet* kept) const {
  std::map<std::string, std::vector<MetadataFile>> folders;
  for (const auto& [folder, inFolder] : metadata_) {
    if (withData_.count(folder) != 0 || (kept != nullptr && kept->contains(folder))) continue;
    // A single file with a line rules the folder out here. With a.xml that gave a line and b.xml
    // that gave none, OfMetadataOnlyFolders returns a.xml, this method skips the folder, and b.xml
    // is in neither result.
    if (std::any_of(inFolder.begin(), inFolder.end(), [](const Read& read) { return read.gaveLine; }))
      continue;
    for (const Read& read : inFolder) folders[folder].push_back(read.file);
  }
  return folders;
}

// Finds the folder first, then compares whole paths inside it. The pointer leads into metadata_,
// so it must not be kept across a later AddMetadata, which may move the folder's entries.
const MetadataFile* MetadataFolders::ReadAt(const std::string& path) const {
  const std::string absolute = CZuPath::AbsPath(path);
  const auto at = metadata_.find(CZuPath::GetParent(absolute));
  if (at == metadata_.end()) return nullptr;
  for (const Read& read : at->second)
    if (CZuPath::AbsPath(read.file.path) == absolute) return &read.file;
  return nullptr;
}

std::string JobResultsFolder(long long jobId) {
  if (PlatformSite::Root().empty()) return "";
  const std::string folder = PlatformSite::MachineDir(PlatformSite::ClientName()) +
                             "/JobResults/" + std::to_string(jobId);
  struct stat status {};
  // Lstat does not follow a link, so a link to a folder is refused. Any permission for group or
  // others refuses it too: 0700 passes, while 0750 & 077 leaves 050.
  if (FXOs::Get().Lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      (status.st_mode & 077) != 0)
    return "";
  return folder;
}

CZuError SaveMetadataFiles(const std::string& resultsFolder, int number,
                           const std::string& sweepPath, const std::vector<MetadataFile>& files) {
  const std::string path = RecordPath(resultsFolder, number);
  // The earlier record goes before the new one is written, so a failed write leaves no stale list
  // for the cleanup to act on.
  if (FXOs::Get().Unlink(path.c_str()) != 0 && errno != ENOENT)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to replace [%s]", path.c_str());
  if (files.empty()) return CZuError::Success();
  // The sweep path leads the record; the cleanup compares it before it believes any line below.
  std::string text = sweepPath + "\n";
  for (const MetadataFile& file : files) text += IdentityLine(file.Item());
  CZuError err = FXFile::WriteFileIntoPlace(path, text);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void CleanUpMetadataFiles(const std::string& resultsFolder, int number, const SweepFolder& sweep,
                          bool backedUp, long long jobId) {
  if (resultsFolder.empty()) return;
  const std::string& sweepPath = sweep.Path();
  const std::string path = RecordPath(resultsFolder, number);
  // Without a backup the metadata files stay in place and only the record goes.
  if (!backedUp) {
    RemoveRecord(path, jobId);
    return;
  }
  std::string text;
  CZuError err = CZuFile::ReadWholeFile(path, text);
  if (err.IsError()) {
    // No record is the normal case of a collect file without such files, since an empty list
    // writes none. After another read error both the record and its files stay.
    if (FXErrorUtil::GetErrNo(err) != ENOENT)
      FB_LOG(-1, jobId, "Failed to read the metadata record [%s]: its files are kept [%s]",
             path.c_str(), err.AsString().c_str());
    return;
  }
  std::vector<std::string> lines = FXString::Split(text, "\n");
  // A record made for another sweep path deletes nothing, but is itself removed.
  if (lines.empty() || lines.front() != sweepPath) {
    FB_LOG(-1, jobId, "Metadata record [%s] is not of sweep path [%s]: its files are kept",
           path.c_str(), sweepPath.c_str());
    RemoveRecord(path, jobId);
    return;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    MetadataFile file;
    // A line that does not parse costs only its own file the deletion; the lines after it are
    // still handled.
    if (!ParseLine(lines[i], file)) {
      FB_LOG(-1, jobId, "Ignoring line [%s] of metadata record [%s]",
             FXString::Printable(lines[i]).c_str(), path.c_str());
      continue;
    }
    RemoveOne(file, sweep, jobId);
  }
  // Also reached when RemoveOne kept some files, so this record gives them no second try.
  RemoveRecord(path, jobId);
}

void RemoveUnlinedMetadataFolders(const MetadataFolders& walked, const PathSet* kept,
                                  const SweepFolder& sweep, long long jobId) {
  for (const auto& [folder, files] : walked.OfUnlinedFolders(kept)) {
    const std::string relative = sweep.RelativeOf(folder);
    const std::string name = CZuPath::GetBaseName(folder);
    // These tests come before the listing: the folder needs a path below the sweep folder, a
    // timestamp name and enough age.
    if (relative.empty() || !IsTimestampFolderName(name) || IsYoungTimestampFolder(name)) continue;
    std::vector<std::string> names;
    const CZuError listed = sweep.List(relative, "*", names);
    if (listed.IsError()) {
      FB_LOG(-1, jobId, "Keeping the metadata files of [%s]: its folder cannot be listed [%s]",
             folder.c_str(), listed.AsString().c_str());
      continue;
    }
    std::set<std::string> read;
    for (const MetadataFile& file : files) read.insert(CZuPath::GetBaseName(file.path));
    // Looks for an entry the walk did not read as metadata. With a.xml read and a.xml and b.dat
    // listed, b.dat is found and a.xml stays as well. The other direction is not tested, since
    // RemoveOne deals with a file that has gone.
    const auto more = std::find_if(names.begin(), names.end(),
                                   [&](const std::string& entry) { return read.count(entry) == 0; });
    if (more != names.end()) {
      FB_LOG(1, jobId, "Keeping the metadata files of [%s]: the folder holds [%s] as well",
             folder.c_str(), more->c_str());
      continue;
    }
    FB_LOG(3, jobId, "Deleting the metadata files of timestamp directory [%s]: nothing else is there",
           folder.c_str());
    // One pass in the folder for all of them (checked_removal.h).
    CheckedRemovals pass(sweep, jobId);
    for (const MetadataFile& file : files) RemoveOne(file, sweep, jobId);
  }
}

}  // namespace I2
