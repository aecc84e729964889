/*
 * Opens the directory itself read-only and waits in flock for the shared or exclusive lock,
 * retrying when a signal interrupts the wait.
 */
#include "dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

CZuError DirLock::Lock(const std::string& directory, bool exclusive) {
  CZuError err = dir_.Open(directory, O_RDONLY | O_DIRECTORY, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open [%s] for locking", directory.c_str());
  int rc;
  do {
    rc = ::flock(dir_.GetFD(), exclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because closing the directory may overwrite errno.
    int code = errno;
    (void)dir_.Close();
    return FXErrorUtil::ErrorErrNo(FX_HERE, code, "Failed to lock [%s]", directory.c_str());
  }
  return CZuError::Success();
}
