// BackupFilesInLogManager: the walk of one sweep path into its collect file.
// Only regular files inside the sweep path become lines: links, FIFOs,
// sockets and devices are never followed or listed, nor any path holding a
// control character, nor a name ending in a blank (the cleanup trims line
// ends), nor the job framework's own files in the sweep root. The agents'
// ".xml" files are read and recorded with what was read (metadata_files.h);
// after the walk, an old timestamp folder of nothing but those that gave no
// line loses them and goes.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "archive/archive_request.h"
#include "backup/backup_base.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/holding_folders.h"
#include "filebackup/job_log.h"
#include "filebackup/metadata_files.h"
#include "filebackup/metadata_reader.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/string_util.h"

namespace I2 {
namespace {

constexpr int kCollectFileFlags = O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

bool EndsWith(const char* name, const char* suffix) {
  const size_t n = std::strlen(name);
  return n >= 4 && std::memcmp(name + n - 4, suffix, 4) == 0;
}

// The text with each control character shown as '?', for a log line.
std::string Printable(std::string text) {
  for (char& c : text)
    if (std::iscntrl(static_cast<unsigned char>(c)) != 0) c = '?';
  return text;
}

// Names the job framework writes in a sweep root: collect files, job
// copies, restart information and their temporaries.
bool IsFrameworkName(const char* name) {
  return std::strncmp(name, "collecttot", 10) == 0 || std::strncmp(name, ".collecttot", 11) == 0;
}

// Opens the policy's collect file (owner-only, appending, never through a
// link) unless it is open.
CZuError OpenCollectFile(ScanCallbackHandler& policy) {
  if (policy.collectFile.GetFD() != -1) return CZuError::Success();
  CZuError err = policy.collectFile.Open(policy.collectFilePath, kCollectFileFlags, 0600);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Hands the walk's entry, with its status, to the walker.
CZuError VisitEntry(const CZuDirectory::WalkEntry& entry, void* context) {
  auto* policy = static_cast<ScanCallbackHandler*>(context);
  policy->walkEntryStatus = entry.status;
  CZuError err = BackupFilesInLogManager::DirectoryWalker(entry.directory->c_str(),
                                                          entry.name.c_str(), entry.isDirectory,
                                                          policy);
  policy->walkEntryStatus = nullptr;
  return err;
}

// Whether folder lies in (or is) a holding folder at the top of sweepRoot.
bool InHoldingFolder(const std::string& folder, const std::string& sweepRoot) {
  const std::string root = sweepRoot.ends_with("/") ? sweepRoot : sweepRoot + "/";
  if (folder.compare(0, root.size(), root) != 0) return false;
  const std::string below = folder.substr(root.size());
  return IsHoldingFolderName(below.substr(0, below.find('/')));
}

}  // namespace

CZuError BackupFilesInLogManager::AddContentsToCollectFile(std::list<std::string>& lines,
                                                           CZuFile& file) {
  for (const std::string& line : lines) {
    int64_t before = 0;
    (void)file.Seek(0, SEEK_END, &before);
    size_t written = 0;
    CZuError err = file.Write(line.data(), line.size(), &written);
    if (!err.IsError() && written == line.size()) continue;
    // A line cut short is taken back, so that the file holds whole lines.
    (void)file.Truncate(before);
    const std::string text = err.IsError() ? err.AsString() : "short write";
    FB_LOG(-1, 0, "Failed to update collect file [%s]  errorStr = [%s]", file.GetName().c_str(),
           text.c_str());
    return FXErrorUtil::ErrorWin32(FX_HERE, 774,
                                   "Failed to update collect file [%s] with log file [%s] error =[%s]",
                                   file.GetName().c_str(), line.c_str(), text.c_str());
  }
  return CZuError::Success();
}

CZuError BackupFilesInLogManager::DirectoryWalker(const char* directory, const char* name,
                                                  bool isDirectory, void* context) {
  auto* policy = static_cast<ScanCallbackHandler*>(context);
  BackupFilesInLogManager* job = policy->job;
  const long long jobId = job != nullptr ? job->JobId() : 0;
  const ComparePaths samePath;
  FB_LOG(4, jobId, "Entry = [%s] file = [%s] Dir = [%s]", directory, name,
         isDirectory ? "true" : "false");
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return CZuError::Success();
  const std::string dir = directory;
  const std::string fullPath = CZuPath::Append(dir, name).str();
  if (FXString::HoldsControlCharacter(fullPath)) {
    FB_LOG(-1, jobId, "Skipping entry [%s]: its path holds a control character",
           Printable(fullPath).c_str());
    return CZuError::Success();
  }
  ScanReturnCode rc = SCAN_IGNORE;
  if (!isDirectory) {
    const std::string& current = policy->currentDirectory;
    if (policy->deleteEmptyDirectory() && !current.empty() && !samePath(current, policy->sweepRoot) &&
        !InPathSet(policy->keptDirectories, current)) {
      // The folder this entry lies in is not empty: no need to look.
      const bool entryFolder = samePath(current, dir);
      const bool qualifies =
          (!entryFolder && CZuDirectory::IsEmpty(current) == 1) ||
          (!entryFolder && policy->lastEntryWasDirectory &&
           !InPathSet(policy->scannedDirectories, current));
      if (qualifies) {
        FB_LOG(0, 0, "checking whether directory [%s] is empty and needs to be cleaned",
               current.c_str());
        policy->cleanupEmptyDirectory();
      }
    }
    policy->currentDirectory = dir;
    policy->lastEntryWasDirectory = false;
    struct stat own {};
    const struct stat* status = policy->walkEntryStatus;
    if (status == nullptr && FXOs::Get().Lstat(fullPath.c_str(), &own) == 0) status = &own;
    if (status == nullptr || !S_ISREG(status->st_mode)) {
      FB_LOG(0, jobId, "Skipping [%s]: not a regular file", fullPath.c_str());
      return CZuError::Success();
    }
    const size_t nameLength = std::strlen(name);
    if (nameLength > 0 && name[nameLength - 1] == ' ') {
      FB_LOG(-1, jobId, "Skipping file [%s]: its name ends in a blank", fullPath.c_str());
      return CZuError::Success();
    }
    // A job's holding folder (holding_folders.h) holds files being removed
    // or kept aside, never dumps to list.
    if (InHoldingFolder(dir, policy->sweepRoot)) {
      FB_LOG(1, jobId, "Leaving out [%s]: it lies in a holding folder of the job", fullPath.c_str());
      return CZuError::Success();
    }
    if (IsFrameworkName(name) && samePath(dir, policy->sweepRoot)) {
      FB_LOG(3, jobId, "Leaving out [%s]: a file of the file backup job", fullPath.c_str());
      return CZuError::Success();
    }
    if (EndsWith(name, ".tmp")) {
      FB_LOG(0, 0, "Ignoring file [%s/%s]", directory, name);
      rc = SCAN_IGNORE;
      if (policy->keptDirectories == nullptr) policy->keptDirectories = std::make_unique<PathSet>();
      policy->keptDirectories->insert(dir);
    } else if (!policy->xmlIsPlainData && EndsWith(name, ".xml")) {
      if (samePath(dir, policy->sweepRoot)) {
        FB_LOG(3, 0, "Ignoring files from Sweep Root directory [%s] == Path to sweep [%s]",
               directory, policy->sweepRoot.c_str());
        rc = SCAN_IGNORE;
      } else {
        policy->metadataFilePath = fullPath;
        std::string text;
        struct stat status {};
        uint32_t crc32 = 0;
        CZuError read = ReadFileIntoString(fullPath, text, &status, &crc32);
        Wex::LogBackuptoDiskWexMetadata metadata;
        bool gaveLine = false;
        if (read.IsError()) {
          // Its reason, not a parse of what was not read.
          FB_LOG(-1, jobId, "Failed to read xml file [%s] [%s], ignoring XML metadata",
                 fullPath.c_str(), read.AsString().c_str());
        } else {
          FB_LOG(3, jobId, "xml file [%s] of [%zu] bytes", fullPath.c_str(), text.size());
          const int parsed = metadata.unserialize(text);
          if (parsed == 0) {
            const size_t before = policy->pendingEntries.size();
            rc = policy->xmlMetadataCallback(metadata);
            gaveLine = policy->pendingEntries.size() > before &&
                       IsDbLogBkpMetadataLine(policy->pendingEntries.front());
          } else {
            FB_LOG(-1, jobId, "Failed to unserialize xml file [%s] [%d], ignoring XML metadata",
                   policy->metadataFilePath.c_str(), parsed);
          }
          // The file goes with its folder's data after the backup; for a
          // folder of nothing but metadata, alone in the cleanup when it
          // gave a line, else after the walk (metadata_files.h). Each is
          // proven by what was read here.
          policy->metadataFolders.AddMetadata(dir, MetadataFile::Of(fullPath, status, crc32),
                                              gaveLine);
        }
        policy->metadataFilePath.clear();
      }
    } else {
      rc = policy->fileCallback(dir, name);
    }
  } else {
    if (job != nullptr && job->m_quitFlagChecker.ShouldQuit())
      return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004004),
                                       "Scan stopped before [%s]: Quit flag passed in",
                                       fullPath.c_str());
    const std::string current = policy->currentDirectory;
    if (!policy->lastEntryWasDirectory && !policy->pendingEntries.empty()) {
      CZuError err = OpenCollectFile(*policy);
      if (err.IsError()) return err.Push(FX_HERE);
      policy->filesAdded += static_cast<int32_t>(policy->pendingEntries.size());
      err = job->AddContentsToCollectFile(policy->pendingEntries, policy->collectFile);
      if (err.IsError()) return err.Push(FX_HERE);
      FB_LOG(3, jobId, "Adding directory [%s]", current.c_str());
      policy->scannedDirectories->insert(current);
      policy->pendingEntries.clear();
    } else if (!current.empty() && policy->scannedDirectories->contains(current)) {
      FB_LOG(3, jobId, "Skipping directory [%s] already scanned", fullPath.c_str());
    } else if (policy->deleteEmptyDirectory() && !current.empty() &&
               !samePath(current, policy->sweepRoot) &&
               !InPathSet(policy->keptDirectories, current) &&
               (CZuDirectory::IsEmpty(current) == 1 || policy->lastEntryWasDirectory)) {
      FB_LOG(0, 0, "checking whether directory [%s] is empty and needs to be cleaned",
             current.c_str());
      policy->cleanupEmptyDirectory();
    }
    rc = policy->directoryCallback(dir, name);
    policy->lastEntryWasDirectory = true;
    policy->currentDirectory = fullPath;
  }
  switch (rc) {
    case SCAN_ERROR:
      if (policy->errorCode == 0) {
        policy->errorCode = 774;
        policy->errorText = "Unknown Error during scan, please check the logs";
      }
      return FXErrorUtil::ErrorErrNo(FX_HERE, policy->errorCode, "%s", policy->errorText.c_str());
    case SCAN_INCLUDE:
      policy->metadataFolders.AddDataLine(dir);
      policy->pendingEntries.push_back(fullPath + "\n");
      policy->lastEntryWasDirectory = false;
      return CZuError::Success();
    case SCAN_IGNORE:
      FB_LOG(3, jobId, "Ignoring [%s] entry [%s/%s]", isDirectory ? "Directory" : "FILE", directory,
             name);
      return CZuError::Success();
  }
  return CZuError::Success();
}

CZuError BackupFilesInLogManager::GenerateCollectFileForMountPath(const std::string& collectFile,
                                                                  const std::string& sweepPath,
                                                                  ScanCallbackHandlerPtr& policyOut) {
  ScanCallbackHandler* made =
      ScanCallbackHandler::GetScanInfo(static_cast<int>(ArchiveRequest::AppType(m_param)), this);
  if (made == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 12, "Failed to allocate Scan handler");
  policyOut.reset(made);
  ScanCallbackHandler& policy = *made;
  policy.collectFilePath = collectFile;
  policy.sweepRoot = sweepPath;
  if (policy.keptDirectories == nullptr) policy.keptDirectories = std::make_unique<PathSet>();
  policy.keptDirectories->insert(sweepPath);
  CZuError walk;
  if (m_quitFlagChecker.ShouldQuit())
    walk = FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004004),
                                     "Scan of [%s] not started: Quit flag passed in",
                                     sweepPath.c_str());
  else
    walk = CZuDirectory::Walk(sweepPath, &policy, -1, true, VisitEntry);
  // The last group, unless the walk failed: its lines may be the very ones
  // a failed write left pending.
  if (!walk.IsError() && !policy.lastEntryWasDirectory && !policy.pendingEntries.empty()) {
    CZuError err = OpenCollectFile(policy);
    if (err.IsError()) return err.Push(FX_HERE);
    policy.filesAdded += static_cast<int32_t>(policy.pendingEntries.size());
    err = AddContentsToCollectFile(policy.pendingEntries, policy.collectFile);
    if (err.IsError()) return err.Push(FX_HERE);
    policy.pendingEntries.clear();
    FB_LOG(3, JobId(), "Adding directory [%s]", policy.currentDirectory.c_str());
    policy.scannedDirectories->insert(policy.currentDirectory);
  }
  if (policy.collectFile.GetFD() != -1) (void)policy.collectFile.Close();
  if (!walk.IsError()) {
    policy.metadataFolders.SetWalked();
    if (policy.deleteEmptyDirectory()) {
      if (const SweepFolderPtr folder = FolderAt(sweepPath))
        RemoveUnlinedMetadataFolders(policy.metadataFolders, policy.keptDirectories.get(),
                                     *folder, JobId());
    }
  }
  if (walk.IsError()) {
    const std::string walkText = walk.AsString();
    walk.Push(FX_HERE, "Failed to scan the path [%s] error =[%s]", sweepPath.c_str(),
              walkText.c_str());
    FB_LOG(-1, 0, "%s: %s", walk.AsString(kErrorFormatShort).c_str(), walk.AsString().c_str());
    return walk;
  }
  if (policy.filesAdded == 0) {
    FB_LOG(0, 0, "Empty collect file is generated for  mount path [%s]", sweepPath.c_str());
  } else {
    FB_LOG(0, 0, "Created collect file [%s] for mount path [%s] number of Files added =[%d]",
           collectFile.c_str(), sweepPath.c_str(), policy.filesAdded);
    if (m_bkpJobClient != nullptr) {
      (void)m_bkpJobClient->addFilesToXfer(static_cast<unsigned long long>(policy.filesAdded), false);
      (void)m_bkpJobClient->addUncompBytesToXfer(static_cast<unsigned long long>(policy.totalBytes),
                                                 false);
    }
  }
  return CZuError::Success();
}

}  // namespace I2
