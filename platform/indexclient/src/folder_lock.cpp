/*
 * Opens a folder read-only and takes an exclusive flock on that descriptor, waiting for another
 * holder and trying again when a signal interrupts the wait.
 */
#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace I2 {

CZuError FolderLock::Lock(const std::string& folder) {
  CZuError err = folder_.Open(folder, O_RDONLY | O_DIRECTORY, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open [%s] for locking", folder.c_str());
  int rc;
  do {
    rc = ::flock(folder_.GetFD(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Closing may change errno, so it is saved for the message first.
    const int code = errno;
    (void)folder_.Close();
    return FXErrorUtil::ErrorErrNo(FX_HERE, code, "Failed to lock [%s]", folder.c_str());
  }
  return CZuError::Success();
}

}  // namespace I2
