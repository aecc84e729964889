/*
 * Provides named locks between processes, each backed by a flock on a ".lock" file that stays on
 * disk after release. lock() never waits: it returns false when another holder has the file.
 */
#include "indexutils/idx_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "appmgr/platform_info.h"
#include "cache_layout.h"
#include "foundation/directory.h"
#include "foundation/site.h"
#include "indexutils/safe_names.h"
#include "runtime/ev_debug.h"

namespace I2::Utils {

IdxFileLock::IdxFileLock(const std::string& name, const std::string& directory)
    : name_(name), directory_(directory), path_(directory + "/" + name + ".lock") {}

IdxFileLock::~IdxFileLock() { unlock(); }

bool IdxFileLock::lock() {
  // Locking isn't counted: after two lock() calls, a single unlock() releases it.
  if (locked_) return true;
  EvDebug log;
  if (!IsSafePathName(name_)) {
    log.Error("", "Invalid lock name [%s]", name_.c_str());
    return false;
  }
  CZuError err = CZuDirectory::Create(directory_, true);
  if (!err.IsError()) err = file_.Open(path_, O_RDWR | O_CREAT, 0644);
  if (err.IsError()) {
    log.Error("", "Failed to open lock file [%s], err [%s]", path_.c_str(), err.AsString().c_str());
    return false;
  }
  int rc;
  do {
    rc = ::flock(file_.GetFD(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A lock held elsewhere is an expected outcome and isn't logged; other failures are.
    if (errno != EWOULDBLOCK)
      log.Error("", "Failed to lock [%s], errno [%d]", path_.c_str(), errno);
    (void)file_.Close();
    return false;
  }
  locked_ = true;
  return true;
}

void IdxFileLock::unlock() {
  if (!locked_) return;
  // Closing the only descriptor of this open file drops the lock.
  (void)file_.Close();
  locked_ = false;
}

// The caller owns the returned object, and deleting it releases the lock. A null result can mean
// an empty site root, a rejected client name or a lock that couldn't be taken.
IdxFileLock* GetProcessLock(const std::string& name, const std::string& clientName) {
  std::string client = clientName.empty() ? PlatformSite::ClientName() : clientName;
  if (PlatformSite::Root().empty() || !IsSafePathName(client)) return nullptr;
  auto* processLock =
      new IdxFileLock(name, PlatformSite::MachineDir(client) + "/" + CacheLayout::kProcessLocksDir);
  if (!processLock->lock()) {
    delete processLock;
    return nullptr;
  }
  return processLock;
}

bool ShouldRegisterIndexingActivity() {
  // Stays false unless the setting is read, so registration is off by default.
  bool value = false;
  TXPlatformInfo info;
  (void)info.getBoolean("Platform", "RegisterIndexingActivity", &value);
  return value;
}

}  // namespace I2::Utils
