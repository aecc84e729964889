// Opening a file with a retry on interrupted calls, and removing a folder
// tree that lies where the caller means. Both go through the OS seam; any
// thread. Failures are the OS errors (ErrorWin32 with the errno).
#pragma once

#include <string>

#include "foundation/error.h"
#include "foundation/file.h"

namespace I2::Utils {

// Opens path into file: for writing (created owner-only when missing and
// emptied, so that what is written becomes the whole content) or for
// reading. An open interrupted by a signal is tried again, at most attempts
// times in all.
CZuError TryToOpenFile(CZuFile& file, const std::string& path, bool forWrite, int attempts);

// Removes the directory at path (with everything in it when recursive;
// symbolic links inside are removed, never followed). Refuses (error 22) an
// empty path, a relative one, the root and a path holding a "." or ".."
// component. A missing directory is success when ignoreMissing.
CZuError safeRmDir(const std::string& path, bool recursive, bool ignoreMissing);

// Renames from to to (same file system) through the OS seam. An error
// result (the errno of the rename), never a throw.
[[nodiscard]] CZuError safeRename(const std::string& from, const std::string& to);

// Removes the entry at path when it is not a directory (a file, or a
// symbolic link as a link); paths are refused as by safeRmDir. A directory
// is refused (EISDIR); a missing path is errno 2.
CZuError safeRemove(const std::string& path);


}  // namespace I2::Utils
