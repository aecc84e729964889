// FXFile and FXFolder: existence tests and file removal through the OS seam
// (foundation/os.h). Safe from any thread. Failures are ErrorWin32 results
// whose GetErrNo is the errno (2, code 0x80070002, for a missing file).
#pragma once

#include <string>

#include "foundation/error.h"

class FXFile {
 public:
  // True when the path names something that is not a directory.
  static bool DoesFileExist(const std::string& path);
  // Removes a file (not a directory).
  static CZuError RemoveFile(const std::string& path);
};

class FXFolder {
 public:
  // 1 when the path names a directory, else 0.
  static int DoesFolderExist(const std::string& path);
};
