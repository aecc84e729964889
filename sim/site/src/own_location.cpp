/*
 * Finds the folder of the running program by reading Linux's /proc/self/exe link and taking the
 * parent of the path it holds.
 */
#include "own_location.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "foundation/path.h"

namespace lmsite {

CZuError OwnProgramDir(std::string& dir) {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to find this program's location");
  dir = CZuPath::GetParent(std::string(buffer, static_cast<size_t>(length)));
  return CZuError::Success();
}

}  // namespace lmsite
