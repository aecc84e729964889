// BackupFilesInLogManager: the post-backup and cleanup phases. The cleanup
// removes, by application type, what a collect file listed, but only what
// is surely on media: the collect file's backup is recorded complete (by
// this run's backup phase or restored as done by the scan), the item lies
// inside the sweep path without a link and was not modified after the job
// copy was written (the scan's end, before the backup). A timestamp folder
// goes whole only when it holds nothing else but those items and the
// agent's ".xml". The ".xml" the scan recorded for a metadata-only folder
// goes while unchanged (metadata_files.h). Then the collect file, its
// restart-information file and its job copy go.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_request.h"
#include "backup/archive.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "filebackup/metadata_files.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/string_util.h"
#include "sqlcommon/imitator.h"

namespace I2 {

namespace {

enum class Removal { kFiles, kFolders, kNone };

Removal RemovalOf(int32_t appType) {
  switch (appType) {
    case 3: case 37: case 62: case 81: case 103: case 135:
      return Removal::kFiles;
    case 22: case 80: case 104:
      return Removal::kFolders;
    default:
      return Removal::kNone;
  }
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string tail(suffix);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void RemoveLogged(const std::string& path, const char* what, long long jobId) {
  CZuError err = FXFile::RemoveFile(path);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != 2)
    FB_LOG(-1, jobId, "Unable to delete the %s [%s] [%s]", what, path.c_str(), err.AsString().c_str());
}

// Whether folder holds nothing but the names in items and regular ".xml"
// files; a listing that fails answers no.
bool HoldsOnly(const std::string& folder, const std::set<std::string>& items) {
  CZuDirectory listing;
  if (listing.Open(folder, "*", false).IsError()) return false;
  for (;;) {
    SZuDirEntry entry;
    bool done = false;
    if (listing.GetEntry(&entry, done).IsError()) return false;
    if (done) return true;
    const std::string path = folder + "/" + entry.name.c_str();
    if (items.count(path) != 0) continue;
    struct stat st {};
    if (!EndsWith(path, ".xml") || FXOs::Get().Lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return false;
  }
}

}  // namespace

CZuError BackupFilesInLogManager::DoPostBackup() { return CZuError::Success(); }

CZuError BackupFilesInLogManager::DoCleanup() {
  const long long jobId = JobId();
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    Imitator imitator(record.sweepPath);
    if (record.backupDone) {
      CleanUpItems(record);
    } else {
      FB_LOG(-1, jobId,
             "Collect file [%s] was not backed up by this job: its files are kept for the next job",
             record.collectFile.c_str());
    }
    CleanUpMetadataFiles(JobResultsFolder(jobId), record.number, record.sweepPath,
                         record.backupDone, jobId);
    FB_LOG(3, jobId, "Deleting collect file [%s]", record.collectFile.c_str());
    RemoveLogged(record.collectFile, "collect file", jobId);
    const std::string restartInfo = RestartInfoPath(record);
    CZuError err = FXFile::RemoveFile(restartInfo);
    if (err.IsError() && FXErrorUtil::GetErrNo(err) != 2)
      FB_LOG(-1, jobId, "Unable to delete the restart info file [%s] [%s]", restartInfo.c_str(),
             err.AsString().c_str());
    const std::string copy = GetCollectFileCopyForJobId(record.sweepPath, record.number, jobId);
    FB_LOG(3, jobId, "Deleting collect file copy [%s]", copy.c_str());
    RemoveLogged(copy, "collect file copy", jobId);
  }
  return CZuError::Success();
}

void BackupFilesInLogManager::CleanUpItems(const DbLogsBkpCollectFileInfo& record) {
  const long long jobId = JobId();
  const std::string copy = GetCollectFileCopyForJobId(record.sweepPath, record.number, jobId);
  struct stat copyStatus {};
  if (FXOs::Get().Lstat(copy.c_str(), &copyStatus) != 0 || !S_ISREG(copyStatus.st_mode)) {
    FB_LOG(-1, jobId, "No job copy [%s] of collect file [%s]: its files are kept", copy.c_str(),
           record.collectFile.c_str());
    return;
  }
  std::string text;
  if (CZuFile::ReadWholeFile(record.collectFile, text).IsError()) text.clear();
  const Removal removal = RemovalOf(ArchiveRequest::AppType(m_param));
  // Items that may go, by parent folder. A folder holding an item that
  // stays holds more than these and so never goes whole.
  std::map<std::string, std::set<std::string>> removable;
  for (std::string line : FXString::Split(text, "\n")) {
    FXString::TrimWhiteSpace(line);
    if (line.empty() || IsDbLogBkpMetadataLine(line)) continue;
    const std::string parent = CZuPath::GetParent(line);
    if (parent.empty()) continue;
    if (removal == Removal::kNone) {
      FB_LOG(-1, jobId, "Unknown appttype. Skip cleanup of db dumps.");
      continue;
    }
    CZuError checked = backupmedia::CheckSweptItem(record.sweepPath, line);
    if (checked.IsError()) {
      FB_LOG(-1, jobId, "Skipping [%s]: not a file reached inside the sweep path [%s] [%s]",
             line.c_str(), record.sweepPath.c_str(), checked.AsString().c_str());
      continue;
    }
    struct stat status {};
    if (FXOs::Get().Lstat(line.c_str(), &status) != 0 || Later(status.st_mtim, copyStatus.st_mtim)) {
      FB_LOG(-1, jobId, "Keeping [%s]: modified after its backup", line.c_str());
      continue;
    }
    removable[parent].insert(line);
  }
  for (const auto& [parent, items] : removable) {
    const std::string name = parent.substr(parent.rfind('/') + 1);
    const bool whole = removal == Removal::kFolders && record.scanHandler != nullptr &&
                       parent.size() > record.sweepPath.size() + 1 &&
                       parent.compare(0, record.sweepPath.size() + 1, record.sweepPath + "/") == 0 &&
                       !InPathSet(record.scanHandler->keptDirectories, parent) &&
                       !IsYoungTimestampFolder(name) && HoldsOnly(parent, items);
    if (whole) {
      FB_LOG(3, jobId, "Deleting dumps timestamp directory [%s]", parent.c_str());
      CZuError err = CZuDirectory::Remove(parent, true, false);
      if (err.IsError())
        FB_LOG(-1, jobId, "Unable to delete the dumps timestamp directory [%s] [%s]",
               parent.c_str(), err.AsString().c_str());
      continue;
    }
    for (const std::string& item : items) {
      if (removal == Removal::kFiles) {
        CZuError err = FXFile::RemoveFile(item);
        if (err.IsError())
          FB_LOG(-1, jobId, "Unable to delete the file [%s] [%s]", item.c_str(), err.AsString().c_str());
      } else {
        CZuError err = CZuFile::Delete(item, true);
        if (err.IsError())
          FB_LOG(-1, jobId, "Unable to delete the dump file   [%s] [%s]", item.c_str(),
                 err.AsString().c_str());
      }
    }
  }
}

}  // namespace I2
