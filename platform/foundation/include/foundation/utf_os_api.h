// CZuUTFOSAPI: the file status of a path through the OS seam. The status is
// the entry's own: a symbolic link reads as a link, never as what it points
// to. Any thread. Failures are ErrorWin32 results whose GetErrNo is the
// errno (2 for a missing path).
#pragma once

#include <sys/stat.h>

#include <string>

#include "foundation/error.h"

class CZuUTFOSAPI {
 public:
  static CZuError stat(const std::string& path, struct stat& status);
};
