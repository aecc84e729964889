// The scan policies: the base's shared operations, the factory, the plain
// file policy and the MySQL policy (timestamp folders and dump files).
#include "filebackup/scan_policy.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "archive/archive_request.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "filebackup/oracle_scan_policy.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "foundation/string_util.h"
#include "runtime/clock.h"

namespace I2 {
namespace {

// Answers include or ignore for the entries of a directory walk and, along the way, gathers the
// time span and byte total of one collect file. GetScanInfo picks the policy by application type
// and binds it to the job; the file callbacks then lower earliestTime, raise latestTime and add to
// totalBytes, where a time of 0 means not set yet. toString writes the two times out for the
// restart information. Folders too young to delete are collected in keptDirectories. A file whose
// status cannot be read is still included, but its size is not counted.
constexpr int64_t kYoungFolderSeconds = 7200;

}  // namespace

bool ComparePaths::operator()(const std::string& a, const std::string& b) const {
  // Identical strings need no conversion to absolute form.
  if (a == b) return true;
  return FXString::CompareFSCase(CZuPath::AbsPath(a).c_str(), CZuPath::AbsPath(b).c_str()) == 0;
}

// Insertion and lookup must convert the path the same way, or a member would not be found again.
void PathSet::insert(const std::string& path) { members_.insert(CZuPath::AbsPath(path)); }

bool PathSet::contains(const std::string& path) const {
  return members_.count(CZuPath::AbsPath(path)) != 0;
}

bool InPathSet(const std::unique_ptr<PathSet>& set, const std::string& path) {
  return set != nullptr && set->contains(path);
}

// scannedDirectories exists from the start, while keptDirectories stays null until KeepDirectory
// runs, which is why lookups go through InPathSet.
ScanCallbackHandler::ScanCallbackHandler() : scannedDirectories(std::make_unique<PathSet>()) {}

ScanCallbackHandler::~ScanCallbackHandler() = default;

ScanReturnCode ScanCallbackHandler::xmlMetadataCallback(Wex::LogBackuptoDiskWexMetadata&) {
  return SCAN_IGNORE;
}

std::string& ScanCallbackHandler::wexSpecificRestartString(std::string& text) { return text; }

CZuError ScanCallbackHandler::parseWexSpecificRestartString(std::list<std::string>&) {
  return CZuError::Success();
}

CZuError ScanCallbackHandler::postBackupTask() { return CZuError::Success(); }

bool ScanCallbackHandler::deleteEmptyDirectory() { return true; }

long long ScanCallbackHandler::JobId() const {
  return job != nullptr ? ArchiveRequest::JobId(*job->getParam()) : 0;
}

void ScanCallbackHandler::KeepDirectory(const std::string& path) {
  if (keptDirectories == nullptr) keptDirectories = std::make_unique<PathSet>();
  keptDirectories->insert(path);
}

bool ScanCallbackHandler::EntryStatus(const std::string& path, struct stat& status) const {
  // The walk's own status saves a second look at the file. Only the stat branch can fail, and
  // callers log errno straight after it.
  if (walkEntryStatus != nullptr) {
    status = *walkEntryStatus;
    return true;
  }
  return FXOs::Get().Stat(path.c_str(), &status) == 0;
}

std::string ScanCallbackHandler::toString() {
  // Two 64-bit numbers of at most 20 characters each, three separators and the null need 44 bytes,
  // so 64 suffice.
  char times[64];
  std::snprintf(times, sizeof times, "%ld###%ld", static_cast<long>(earliestTime),
                static_cast<long>(latestTime));
  std::string text = times;
  // The policy receives the text by reference and may extend it; the base hands it back unchanged,
  // as in "1700000000###1700003600".
  return wexSpecificRestartString(text);
}

void ScanCallbackHandler::cleanupEmptyDirectory() {
  FB_LOG(-1, 0, "Removing empty directory [%s]", currentDirectory.c_str());
  // Only an answer of exactly 1 leads to removal; with any other result the directory stays.
  if (CZuDirectory::IsEmpty(currentDirectory) == 1) {
    CZuError err = CZuDirectory::Remove(currentDirectory, false, false);
    if (err.IsError())
      FB_LOG(-1, JobId(), "Failed to delete directory [%s] errno=[%s]", currentDirectory.c_str(),
             err.AsString().c_str());
  }
  // Forgotten even when removal failed, so the same directory is not tried again from here.
  currentDirectory.clear();
}

// The caller owns the returned object and must expect null for a type not listed.
ScanCallbackHandler* ScanCallbackHandler::GetScanInfo(int appType, BackupFilesInLogManager* job) {
  ScanCallbackHandler* policy = nullptr;
  switch (appType) {
    case 104:
      policy = new MySQLScanCallbackHandler();
      break;
    case 22:
    case 80:
      policy = new OracleScanCallbackHandler();
      break;
    case 3:
    case 37:
    case 62:
    case 103:
    case 135:
      policy = new FilesOnlyScanCallbackHandler(appType);
      break;
    default: {
      const long long jobId = job != nullptr ? ArchiveRequest::JobId(*job->getParam()) : 0;
      FB_LOG(-1, jobId, "Yet to establish policy for unknown apptype [%d]", appType);
      return nullptr;
    }
  }
  // Set after construction, so a policy's constructor cannot use the job, and JobId() gives 0
  // until this point.
  policy->job = job;
  return policy;
}

bool IsTimestampFolderName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

bool IsYoungTimestampFolder(const std::string& name) {
  const long long folderTime = std::strtoll(name.c_str(), nullptr, 10);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            runtime::GetClock().WallNow().time_since_epoch())
                            .count();
  // A folder named 1700000000 is young until 1700007199 and no longer at 1700007200. A time in the
  // future gives a negative difference and counts as young; a name that is no number reads as 0
  // and so counts as old.
  return now - folderTime < kYoungFolderSeconds;
}

// The answer is the same for every folder. Age only decides whether the path is also put into
// keptDirectories.
ScanReturnCode ScanCallbackHandler::TimestampFolderRule(const std::string& directory,
                                                        const char* name) {
  if (IsYoungTimestampFolder(name)) {
    const std::string path = CZuPath::Append(directory, name).str();
    FB_LOG(4, JobId(), "Excluding timestamp folder [%s] created < 2 hours from deletion",
           path.c_str());
    KeepDirectory(path);
  }
  return SCAN_IGNORE;
}

ScanReturnCode ScanCallbackHandler::DumpFileRule(const std::string& directory, const char* name) {
  // Files lying directly in the sweep root belong to no timestamp folder, so they are left out
  // before any time or size is counted.
  if (ComparePaths()(directory, sweepRoot)) {
    FB_LOG(3, JobId(), "Ignoring files from Sweep Root directory [%s] == Path to sweep [%s]",
           directory.c_str(), sweepRoot.c_str());
    return SCAN_IGNORE;
  }
  // Trailing slashes are cut so that "/dumps/1700000000/" yields the folder name "1700000000" and
  // not an empty one.
  std::string stripped = directory;
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  const size_t slash = stripped.rfind('/');
  if (slash != std::string::npos && slash != 0) {
    const std::string folder = stripped.substr(slash + 1);
    // 0 marks a name that is not a timestamp. Such a folder is logged and leaves earliestTime
    // alone, but its file is still included.
    const long long value =
        IsTimestampFolderName(folder) ? std::strtoll(folder.c_str(), nullptr, 10) : 0;
    if (value != 0) {
      // The start of the span comes from folder names and the end from file modification times.
      // Folders 1700000500 and 1700000000 give an earliest time of 1700000000, in whichever order
      // they are met.
      if (earliestTime == 0 || earliestTime > value) earliestTime = value;
    } else {
      FB_LOG(-1, JobId(), "Folder [%s] is not a timestamp ignoring the same", stripped.c_str());
    }
  }
  const std::string path = CZuPath::Append(directory, name).str();
  struct stat status {};
  if (EntryStatus(path, status)) {
    if (status.st_mtime > latestTime) latestTime = status.st_mtime;
    totalBytes += status.st_size;
  } else {
    FB_LOG(-1, JobId(), "Failed to stat file [%s] errno =[%d]", path.c_str(), errno);
  }
  return SCAN_INCLUDE;
}

ScanReturnCode FilesOnlyScanCallbackHandler::directoryCallback(const std::string&, const char*) {
  return SCAN_IGNORE;
}

ScanReturnCode FilesOnlyScanCallbackHandler::fileCallback(const std::string& directory,
                                                          const char* name) {
  long long createTime = 0;
  bool statusTime = false;
  // Where the creation time comes from depends on the type. Type 3 takes the middle of exactly
  // three dotted parts, so "log.1700000000.dat" gives 1700000000, and any other shape is logged
  // and leaves the time at 0.
  if (appType == 3) {
    const std::vector<std::string> parts = FXString::Split(name, ".");
    if (parts.size() == 3)
      createTime = std::strtoll(parts[1].c_str(), nullptr, 10);
    else
      FB_LOG(-1, JobId(), "Failed to fetch create time from file [%s]", name);
  } else if (appType == 37 || appType == 62 || appType == 103) {
    // These types have no time in the name; the status-change time is used once the status has
    // been read.
    statusTime = true;
  } else {
    // The number after the last underscore is the time: "arch_12_1700000000" gives 1700000000.
    // Without an underscore the whole name is parsed, and text that does not start with a number
    // gives 0.
    const char* underscore = std::strrchr(name, '_');
    createTime = std::strtoll(underscore != nullptr ? underscore + 1 : name, nullptr, 10);
  }
  const std::string path = CZuPath::Append(directory, name).str();
  struct stat status {};
  if (EntryStatus(path, status)) {
    totalBytes += status.st_size;
    if (statusTime && createTime == 0) createTime = status.st_ctime;
  } else {
    FB_LOG(-1, JobId(), "Failed to stat file [%s] errno =[%d]", path.c_str(), errno);
  }
  // A time of 0 means none was found; letting it through would disturb the span, since 0 also
  // stands for an unset bound.
  if (createTime != 0) {
    if (earliestTime == 0 || earliestTime > createTime) earliestTime = createTime;
    if (latestTime == 0 || latestTime < createTime) latestTime = createTime;
  }
  return SCAN_INCLUDE;
}

// Differs from the base, whose answer of true the MySQL policy inherits.
bool FilesOnlyScanCallbackHandler::deleteEmptyDirectory() { return false; }

ScanReturnCode MySQLScanCallbackHandler::directoryCallback(const std::string& directory,
                                                           const char* name) {
  return TimestampFolderRule(directory, name);
}

ScanReturnCode MySQLScanCallbackHandler::fileCallback(const std::string& directory,
                                                      const char* name) {
  return DumpFileRule(directory, name);
}

ScanReturnCode MySQLScanCallbackHandler::xmlMetadataCallback(Wex::LogBackuptoDiskWexMetadata&) {
  return SCAN_IGNORE;
}

}  // namespace I2
