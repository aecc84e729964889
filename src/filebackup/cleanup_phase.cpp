// BackupFilesInLogManager: the post-backup and cleanup phases. The cleanup
// removes, by application type, what the job's own record says a collect
// file's backup read (backed_up_items.h), but only what is surely on media:
// the collect file's backup is recorded complete (by this run's backup phase
// or restored as done by the scan), the item lies inside the sweep path
// without a link and still is the file that was read (file_proof.h); an
// item that changed stays, one gone already is a level 1 line. A timestamp
// folder goes whole only when it holds nothing else but those items and
// the agent's ".xml" (each proven to be the file the scan read, its bytes'
// CRC-32 included; after a restart without a scan, the file as the look
// that found it reads it): entry by entry, then the empty folder. The
// ".xml" the scan recorded for a metadata-only folder goes while unchanged
// (metadata_files.h). Then the collect file, its
// restart-information file, its job copy (from the folder the scan opened)
// and the records go. A sweep path that no longer names that folder keeps
// all of it.
#include <sys/stat.h>

#include <cerrno>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_request.h"
#include "common/collect_file_names.h"
#include "backup/archive.h"
#include "filebackup/backed_up_items.h"
#include "filebackup/checked_removal.h"
#include "filebackup/file_proof.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "filebackup/metadata_files.h"
#include "foundation/os.h"
#include "foundation/path.h"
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

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string tail(suffix);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Removes the job's own file name from the sweep path's folder; one gone
// already is no failure.
void RemoveOwnFile(const SweepFolder& folder, const std::string& name, const char* what,
                   long long jobId) {
  CZuError err = folder.RemoveFile(name);
  if (err.IsError() && FXErrorUtil::GetErrNo(err) != ENOENT)
    FB_LOG(-1, jobId, "Unable to delete the %s [%s] [%s]", what, folder.PathOf(name).c_str(),
           err.AsString().c_str());
}

// Whether the folder relative (below sweep) holds nothing but the paths in
// items and regular ".xml" files, which are given as the scan's walk read
// them (the metadata it parsed is what its metadata line put on media), or,
// where the policy has not walked (rebuilt after a restart), as they are at
// this look: their identity and their bytes' CRC-32 (file_proof.h), so that
// they are proven where only bytes prove. A listing or read that fails, or
// an ".xml" the walk did not read, answers no.
bool HoldsOnly(const SweepFolder& sweep, const std::string& relative,
               const std::set<std::string>& items, const MetadataFolders& walked,
               std::vector<BackedUpItem>& xmls, long long jobId) {
  xmls.clear();
  std::vector<std::string> names;
  if (sweep.List(relative, "*", names).IsError()) return false;
  for (const std::string& name : names) {
    const std::string path = sweep.PathOf(relative + "/" + name);
    if (items.count(path) != 0) continue;
    if (!EndsWith(path, ".xml")) return false;
    if (walked.Walked()) {
      const MetadataFile* read = walked.ReadAt(path);
      if (read == nullptr) {
        FB_LOG(1, jobId, "Keeping [%s]: the scan did not read it", path.c_str());
        return false;
      }
      xmls.push_back(BackedUpItem{path, read->identity, read->crc32});
      continue;
    }
    BackedUpItem xml;
    const CZuError err = ReadItemAt(sweep, relative + "/" + name, xml);
    if (err.IsError()) {
      FB_LOG(1, jobId, "Keeping [%s]: it cannot be read [%s]", path.c_str(),
             err.AsString().c_str());
      return false;
    }
    xmls.push_back(std::move(xml));
  }
  return true;
}

}  // namespace

CZuError BackupFilesInLogManager::DoPostBackup() { return CZuError::Success(); }

CZuError BackupFilesInLogManager::DoCleanup() {
  const long long jobId = JobId();
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    Imitator imitator(record.sweepPath);
    if (!SweepPathHolds(record, "cleanup")) continue;
    const SweepFolderPtr folder = FolderOf(record);
    if (folder == nullptr) continue;
    // One pass of checked removals for the sweep path's items: their
    // record of held files is written once (checked_removal.h).
    CheckedRemovals pass(*folder, jobId);
    if (record.backupDone) {
      CleanUpItems(record, *folder);
    } else {
      FB_LOG(-1, jobId,
             "Collect file [%s] was not backed up by this job: its files are kept for the next job",
             record.collectFile.c_str());
    }
    CleanUpMetadataFiles(JobResultsFolder(jobId), record.number, *folder, record.backupDone,
                         jobId);
    // The job's own files go from the folder the scan opened.
    FB_LOG(3, jobId, "Deleting collect file [%s]", record.collectFile.c_str());
    RemoveOwnFile(*folder, CollectFileName(record.number), "collect file", jobId);
    RemoveOwnFile(*folder, CollectFileRestartInfoName(record.number, jobId), "restart info file",
                  jobId);
    FB_LOG(3, jobId, "Deleting collect file copy [%s]",
           GetCollectFileCopyForJobId(record.sweepPath, record.number, jobId).c_str());
    RemoveOwnFile(*folder, CollectFileCopyName(record.number, jobId), "collect file copy", jobId);
  }
  // The job's work is done: none of its records is needed again.
  (void)RemoveBackedUpItemRecords(jobId);
  return CZuError::Success();
}

void BackupFilesInLogManager::CleanUpItems(const DbLogsBkpCollectFileInfo& record,
                                           const SweepFolder& folder) {
  const long long jobId = JobId();
  // The deletion list is the job's own record of what the backup read, not
  // the collect file in the sweep path.
  std::string recordPath;
  BackedUpItems backedUp;
  CZuError err = BackedUpItemsPath(jobId, record.number, recordPath);
  if (!err.IsError()) err = BackedUpItems::Read(recordPath, record.sweepPath, backedUp);
  if (err.IsError()) {
    FB_LOG(-1, jobId, "No record of what collect file [%s] backed up: its files are kept [%s]",
           record.collectFile.c_str(), err.AsString().c_str());
    return;
  }
  const Removal removal = RemovalOf(ArchiveRequest::AppType(m_param));
  const char* what = removal == Removal::kFiles ? "file" : "dump file  ";
  // Items that may go, by parent folder. A folder holding an item that
  // stays holds more than these and so never goes whole.
  std::map<std::string, std::vector<BackedUpItem>> removable;
  for (const BackedUpItem& item : backedUp.Items()) {
    const std::string parent = CZuPath::GetParent(item.path);
    if (parent.empty()) continue;
    if (removal == Removal::kNone) {
      FB_LOG(-1, jobId, "Unknown appttype. Skip cleanup of db dumps.");
      continue;
    }
    // Inside the sweep path first: nothing else is opened.
    err = backupmedia::CheckSweptItem(record.sweepPath, item.path);
    struct stat status {};
    if (err.IsError() && FXOs::Get().Lstat(item.path.c_str(), &status) != 0 && errno == ENOENT) {
      FB_LOG(1, jobId, "[%s] is gone already: nothing to delete", item.path.c_str());
      continue;
    }
    if (err.IsError()) {
      FB_LOG(-1, jobId, "Skipping [%s]: not a file reached inside the sweep path [%s] [%s]",
             item.path.c_str(), record.sweepPath.c_str(), err.AsString().c_str());
      continue;
    }
    BackedUpState state = BackedUpState::kChanged;
    std::string why;
    err = CheckBackedUpItem(folder, item, jobId, state, &why);
    if (err.IsError()) {
      FB_LOG(-1, jobId, "Unable to delete the %s [%s] [%s]", what, item.path.c_str(),
             err.AsString().c_str());
      continue;
    }
    if (state == BackedUpState::kGone) {
      FB_LOG(1, jobId, "[%s] is gone already: nothing to delete", item.path.c_str());
      continue;
    }
    if (state == BackedUpState::kChanged) {
      FB_LOG(1, jobId, "Keeping [%s]: it is not the file that was backed up (%s)",
             item.path.c_str(), why.c_str());
      continue;
    }
    removable[parent].push_back(item);
  }
  // Added up front to the pass open in the folder (DoCleanup's), so that
  // one write records them all.
  for (const auto& [parent, items] : removable)
    for (const BackedUpItem& item : items) CheckedRemovals(folder, jobId).Add(item);
  for (const auto& [parent, items] : removable) {
    std::set<std::string> paths;
    for (const BackedUpItem& item : items) paths.insert(item.path);
    std::vector<BackedUpItem> xmls;
    const std::string name = parent.substr(parent.rfind('/') + 1);
    const std::string relative = folder.RelativeOf(parent);
    const bool whole = removal == Removal::kFolders && record.scanHandler != nullptr &&
                       !relative.empty() &&
                       !InPathSet(record.scanHandler->keptDirectories, parent) &&
                       !IsYoungTimestampFolder(name) &&
                       HoldsOnly(folder, relative, paths, record.scanHandler->metadataFolders, xmls,
                                 jobId);
    if (whole) FB_LOG(3, jobId, "Deleting dumps timestamp directory [%s]", parent.c_str());
    // Entry by entry, each checked again as it goes; the folder goes only
    // when that left it empty, so a file written meanwhile keeps it.
    for (const BackedUpItem& item : items) (void)RemoveBackedUpItem(folder, item, jobId, what);
    if (!whole) continue;
    for (const BackedUpItem& xml : xmls) (void)RemoveBackedUpItem(folder, xml, jobId, "dump file  ");
    err = folder.RemoveEmptyFolder(relative);
    if (err.IsError()) {
      const int code = FXErrorUtil::GetErrNo(err);
      if (code == ENOTEMPTY || code == EEXIST) {
        FB_LOG(1, jobId, "Keeping the dumps timestamp directory [%s]: it holds new entries",
               parent.c_str());
      } else {
        FB_LOG(-1, jobId, "Unable to delete the dumps timestamp directory [%s] [%s]",
               parent.c_str(), err.AsString().c_str());
      }
    }
  }
}

}  // namespace I2
