/*
 * Reads a path's status through Lstat, so a symbolic link is described itself, not its target.
 */
#include "foundation/utf_os_api.h"

#include <cerrno>

#include "foundation/os.h"
#include "os_error.h"

CZuError CZuUTFOSAPI::stat(const std::string& path, struct stat& status) {
  if (FXOs::Get().Lstat(path.c_str(), &status) != 0)
    return fxos::Failure(FX_HERE, errno, "stat", path);
  return CZuError::Success();
}
