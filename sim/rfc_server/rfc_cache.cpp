/*
 * Turns one job's folder in the remote file cache into an archive file. PreviousArchiveFile finds
 * the id of an earlier archive file when a session opens its cache; that id travels in OpenCache
 * to BackupJobFolder, which may copy its items ahead of the job's loose files. Folders are checked
 * one level at a time before anything is listed. Archive calls report plain int codes, and these
 * become a CZuError only at the end.
 */
#include "rfc_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "backup/archive.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "sitestore/site_store.h"

namespace simrfc {

namespace {

constexpr int kRfcDataType = 4;
constexpr int kCopyPreviousMode = 106;
constexpr int kWalkDepth = 64;

// For installation 7 and database db1 this gives RemoteFileCache/7/db1. The name is joined as it
// stands, so it must have passed CheckDatabase first.
std::string RelativeFolder(uint32_t installationId, const std::string& database) {
  return "RemoteFileCache/" + std::to_string(installationId) + "/" + database;
}

// Every entry below the job folder that is not a real directory.
void CollectFiles(const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
  if (!entry.isDirectory) found.push_back(entry.path);
}

// exists: path is there; error 22 when it is there but no real directory.
CZuError PlainFolder(const std::string& path, bool& exists) {
  struct stat st {};
  // Lstat looks at a link itself, not its target, so a link to a folder fails the S_ISDIR test
  // below.
  exists = FXOs::Get().Lstat(path.c_str(), &st) == 0;
  if (!exists) {
    // Only a missing path counts as absent. Another failure, such as a denied permission, is an
    // error, or an unreadable folder would pass for a job without files.
    if (errno == ENOENT) return CZuError::Success();
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot read [%s]", path.c_str());
  }
  if (!S_ISDIR(st.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not a plain folder", path.c_str());
  return CZuError::Success();
}

}  // namespace

CZuError CheckDatabase(const std::string& database) {
  if (!I2::Utils::IsSafePathName(database))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Database [%s] is not a plain name",
                                   database.c_str());
  return CZuError::Success();
}

CZuError PreviousArchiveFile(uint32_t installationId, const std::string& database,
                             uint64_t& afileId) {
  // Cleared first, so a store that cannot be opened leaves 0, which BackupJobFolder takes as
  // nothing to copy.
  afileId = 0;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  bool found = false;
  if (!err.IsError())
    err = store->LatestArchiveFileUnder(kRfcAfileName, PlatformSite::ClientName(),
                                        RelativeFolder(installationId, database), found, afileId);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError BackupJobFolder(const OpenCache& cache, int64_t cacheJob, int64_t afileJob,
                         int64_t appType, BackupOutcome& outcome) {
  outcome = BackupOutcome();
  CZuError err = CheckDatabase(cache.database);
  if (err.IsError()) return err.Push(FX_HERE);
  if (cacheJob <= 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Job [%lld] names no job folder",
                                   static_cast<long long>(cacheJob));
  std::string root;
  err = I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, root);
  if (err.IsError()) return err.Push(FX_HERE);
  // Each folder from the cache root down to the job's is a real one.
  const std::string jobName = std::to_string(cacheJob);
  std::string folder = root;
  bool exists = true;
  // For installation 7, database db1 and job 42 this checks RemoteFileCache, then 7, db1 and 42
  // below the root. One check of the full path would not do, since Lstat follows links in the
  // parent folders.
  for (const std::string& part : {std::string("RemoteFileCache"),
                                  std::to_string(cache.installationId), cache.database, jobName}) {
    folder += "/" + part;
    err = PlainFolder(folder, exists);
    if (err.IsError()) return err.Push(FX_HERE);
    // The first missing level ends the loop with files left empty; items of a previous archive
    // file can still be copied.
    if (!exists) break;
  }
  std::vector<std::string> files;
  if (exists) {
    std::vector<std::string> entries;
    err = CZuDirectory::Walk(folder, entries, kWalkDepth, true, &CollectFiles);
    if (err.IsError()) return err.Push(FX_HERE);
    for (const std::string& path : entries) {
      struct stat st {};
      // CollectFiles lets through whatever is not a directory, so links and sockets are sorted out
      // here. A file that vanished since the walk counts as skipped too.
      if (FXOs::Get().Lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
      else ++outcome.skipped;
    }
  }
  const bool copy = cache.copyPrevious && cache.previousAfile != 0;
  if (files.empty() && !copy) return CZuError::Success();

  TXArchive archive(nullptr, false, nullptr);
  archive.SetJobID(afileJob);
  archive.SetHubgroupID(cache.installationId);
  archive.SetAppType(static_cast<int>(appType));
  archive.SetDataType(kRfcDataType);
  // The level follows the open mode alone: mode 106 gets 64 even when there is no previous archive
  // file to copy.
  archive.SetBackupLevel(cache.openMode == kCopyPreviousMode ? 64 : 1);
  archive.SetArchiveFileName(kRfcAfileName);
  ArchFileOffsets offsets;
  // From here each step runs only while code is 0, so the first failure is the one reported.
  int code = archive.AllocateArchiveFileId(0, offsets);
  if (code == 0 && copy)
    code = archive.AddItemsOf(cache.previousAfile,
                              RelativeFolder(cache.installationId, cache.database) + "/" + jobName);
  for (size_t i = 0; code == 0 && i < files.size(); ++i) code = archive.AddItem(files[i]);
  if (code == 0) code = archive.CloseArchiveFile();
  if (code != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, code, "The backup of job folder [%s] failed",
                                   folder.c_str());
  // Set only after the archive file is closed. The count covers the loose files, not the items
  // copied from the previous archive file.
  outcome.files = files.size();
  outcome.afileId = archive.GetArchiveFileId();
  return CZuError::Success();
}

}  // namespace simrfc
