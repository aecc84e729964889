/*
 * Works out where the folders of the index cache lie and creates some of them. Initialize stores
 * the client name and has ReloadAll make the root and the temporary folder. The path getters
 * derive the root afresh through CacheRoot, so they follow the stored name, or the site's client
 * name while none is stored. A client name passed to a getter is put through CheckClientName but
 * does not itself enter the path. The name is the shared state, guarded by lock_.
 */
#include "indexutils/index_dir_manager.h"

#include "cache_layout.h"
#include "foundation/directory.h"
#include "foundation/fx_file.h"
#include "foundation/site.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "messages/message_classes.h"
#include "runtime/ev_debug.h"

namespace I2 {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbInfoTag = IdxMetadata::IdxDbInfo::kTag;

}  // namespace

// The static instance is built once, on first use, even with several threads. A failed reload is
// only logged and the instance is returned all the same, so the pointer is no proof that the
// folders exist.
IndexDirManager* IndexDirManager::Instance(bool reload) {
  static IndexDirManager instance;
  if (reload) {
    CZuError err = instance.ReloadAll();
    if (err.IsError()) {
      EvDebug().Error("", "Failed to reload the index cache folders, err [%s]",
                      err.AsString().c_str());
    }
  }
  return &instance;
}

CZuError IndexDirManager::Initialize(const std::string& clientName, int) {
  CZuError err = CacheLayout::CheckClientName(clientName);
  if (err.IsError()) return err.Push(FX_HERE);
  {
    // The guard covers just the assignment, because ReloadAll reaches CacheRoot, which takes the
    // same lock. The name stays stored even when making the folders then fails.
    TxCriticalSectionLock guard(&lock_);
    clientName_ = clientName;
  }
  err = ReloadAll();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Can be repeated, as it only computes the root again and makes the two folders. Each step runs
// only if the one before it succeeded, so the temporary folder is not attempted without a root.
CZuError IndexDirManager::ReloadAll() {
  std::string root;
  CZuError err = CacheRoot(root);
  // Every folder of the cache is made below a root whose entry is durable;
  // its temporary folder is scratch.
  if (!err.IsError()) err = FXFolder::CreateDurably(root);
  if (!err.IsError()) err = CZuDirectory::Create(root + "/" + TEMP_DIR, true);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to create the index cache folders");
  return CZuError::Success();
}

// Gives the root as a path without touching the disk. The name is copied under the lock and used
// after it is released, so a concurrent Initialize cannot change it halfway.
CZuError IndexDirManager::CacheRoot(std::string& root) {
  std::string client;
  {
    TxCriticalSectionLock guard(&lock_);
    client = clientName_;
  }
  if (client.empty()) client = PlatformSite::ClientName();
  // The client name becomes part of a path, so an empty name, a dot name or one with a slash is
  // refused here with errno 22 (EINVAL).
  if (PlatformSite::Root().empty() || !Utils::IsSafePathName(client)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No site, or no valid client [%s] for the cache",
                                   client.c_str());
  }
  root = PlatformSite::MachineDir(client) + "/" + CacheLayout::kIndexCacheDir;
  return CZuError::Success();
}

// Returns the root whether or not the folder exists; the integer argument has no effect.
CZuError IndexDirManager::GetIndexCacheLocation(int, std::string& location) {
  CZuError err = CacheRoot(location);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError IndexDirManager::GetIndexDir(const std::string& clientName, int engineType,
                                      std::string& dir) {
  std::string root;
  CZuError err = CacheLayout::CheckClientName(clientName);
  if (!err.IsError()) err = CacheRoot(root);
  if (err.IsError()) return err.Push(FX_HERE);
  // Engine type 5 gives a last component of 5. The folder is named here, not created.
  dir = root + "/" + CacheLayout::kIndexDbDir + "/" + std::to_string(engineType);
  return CZuError::Success();
}

CZuError IndexDirManager::GetLiveLogsDir(const std::string& clientName, std::string& dir) {
  std::string root;
  CZuError err = CacheLayout::CheckClientName(clientName);
  if (!err.IsError()) err = CacheRoot(root);
  if (err.IsError()) return err.Push(FX_HERE);
  std::string liveLogs = root + "/" + CacheLayout::kLiveLogsDir;
  // Callers may write into this folder at once, so it is created before its path is handed out; on
  // failure dir keeps its old value.
  err = FXFolder::CreateDurably(liveLogs);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to create [%s]", liveLogs.c_str());
  dir = std::move(liveLogs);
  return CZuError::Success();
}

// Common path builder for the job log, report, maintenance and temporary folders. It only joins
// names, so creating the folder is left to the caller.
CZuError IndexDirManager::CacheFolder(const std::string& clientName, const char* name,
                                      std::string& dir) {
  std::string root;
  CZuError err = CacheLayout::CheckClientName(clientName);
  if (!err.IsError()) err = CacheRoot(root);
  if (err.IsError()) return err.Push(FX_HERE);
  dir = root + "/" + name;
  return CZuError::Success();
}

CZuError IndexDirManager::GetVelmorTemp(const std::string& clientName, std::string& dir) {
  std::string root;
  CZuError err = CacheLayout::CheckClientName(clientName);
  if (!err.IsError()) err = CacheRoot(root);
  if (err.IsError()) return err.Push(FX_HERE);
  // Replaces the last component of the root, so /m/cache becomes /m/Temp: a sibling of the cache,
  // not the temporary folder inside it that GetIndexTempDir returns.
  dir = root.substr(0, root.rfind('/')) + "/Temp";
  return CZuError::Success();
}

CZuError IndexDirManager::GetLogDir(const std::string& clientName, std::string& dir) {
  return CacheFolder(clientName, CacheLayout::kJobLogsDir, dir);
}

CZuError IndexDirManager::GetReportsDir(const std::string& clientName, std::string& dir) {
  return CacheFolder(clientName, CacheLayout::kReportsDir, dir);
}

CZuError IndexDirManager::GetMaintenanceDir(const std::string& clientName, std::string& dir) {
  return CacheFolder(clientName, CacheLayout::kMaintenanceDir, dir);
}

CZuError IndexDirManager::GetIndexTempDir(const std::string& clientName, int, std::string& dir,
                                          bool create) {
  std::string temp;
  CZuError err = CacheFolder(clientName, TEMP_DIR, temp);
  // With create false the path is returned even if the folder is absent. With create true a failed
  // creation is an error and dir is not changed.
  if (!err.IsError() && create) err = CZuDirectory::Create(temp, true);
  if (err.IsError()) return err.Push(FX_HERE);
  dir = std::move(temp);
  return CZuError::Success();
}

CZuError IndexDirManager::GetJobLogDir(const std::string& clientName, uint32_t hubgroupId,
                                       const std::string& backupSet, uint64_t jobId,
                                       std::string& dir, uint32_t flags) {
  std::string root;
  CZuError err = CacheLayout::CheckClientName(clientName);
  // The backup set becomes a folder name, so a value such as .. or a/b has to be stopped before
  // the path is joined.
  if (!err.IsError() && !Utils::IsSafePathName(backupSet))
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid backup set [%s]", backupSet.c_str());
  if (!err.IsError()) err = CacheRoot(root);
  if (err.IsError()) return err.Push(FX_HERE);
  dir = root + "/" + CacheLayout::JobLogsPart(hubgroupId, backupSet, jobId, flags);
  return CZuError::Success();
}

// Builds the log folder path of a stream from the fields of its message: GetJobLogDir supplies the
// job part, and the database and stream names are appended to it. With withComponent two more
// names from the database information go below them. Nothing is created here.
CZuError IndexDirManager::StreamDir(Indexing::StreamInfo* info, bool withComponent,
                                    std::string& dir) {
  if (info == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No stream information");
  WQMessageBase* dbInfo = info->getObjectAccessor(true, false, 7, 13, kStreamTag, 0x2c764c, 101, 0);
  // The database name comes from this nested message, so there is no path to build without it.
  if (dbInfo == nullptr) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Database information is empty in stream [%s]",
                                   info->AsString().c_str());
  }
  std::string jobDir;
  // The message carries its numbers as signed 64-bit values; the casts bring them to the unsigned
  // types of GetJobLogDir, and the group id and flags keep only their low 32 bits.
  CZuError err = GetJobLogDir(info->getstring(11, 20, kStreamTag, 0xb304f6),
                              static_cast<uint32_t>(info->getint64(19, kStreamTag, 0xabf829)),
                              info->getstring(6, 9, kStreamTag, 0xe8cdc9),
                              static_cast<uint64_t>(info->getint64(1, kStreamTag, 0x9a9b8)), jobDir,
                              static_cast<uint32_t>(info->getint64(3, kStreamTag, 0xb8521)));
  if (!err.IsError()) {
    const std::string none;
    err = CacheLayout::AppendLogDirNames(
        jobDir, dbInfo->getstring(1, 1, kDbInfoTag, 0x74597c),
        info->getstring(8, 14, kStreamTag, 0xbf78bb),
        withComponent ? dbInfo->getstring(2, 5, kDbInfoTag, 0xb81ac0) : none,
        withComponent ? dbInfo->getstring(3, 9, kDbInfoTag, 0xa582d8) : none);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  // The path grows in a local string, so a failure while appending names never leaves a half-built
  // path in dir.
  dir = std::move(jobDir);
  return CZuError::Success();
}

// Stops at the stream level and only names the folder, unlike GetStreamComponentLogDir, which also
// creates it.
CZuError IndexDirManager::GetStreamLogDir(Indexing::StreamInfo* info, std::string& dir) {
  CZuError err = StreamDir(info, false, dir);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError IndexDirManager::GetStreamComponentLogDir(Indexing::StreamInfo* info, std::string& dir) {
  std::string componentDir;
  CZuError err = StreamDir(info, true, componentDir);
  // The folder is made durable before the caller learns its path, so logs are not written below an
  // entry that could vanish in a crash.
  if (!err.IsError()) err = FXFolder::CreateDurably(componentDir);
  if (err.IsError()) return err.Push(FX_HERE);
  dir = std::move(componentDir);
  return CZuError::Success();
}

}  // namespace I2
