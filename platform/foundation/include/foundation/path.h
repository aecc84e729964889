// CZuPath: joining and taking paths apart ('/' separated), and existence
// tests through the OS seam (foundation/os.h). Safe from any thread.
#pragma once

#include <string>

#include "foundation/error.h"
#include "foundation/zu_string.h"

class CZuPath {
 public:
  // directory + "/" + name with exactly one separator between them
  // ("a/" and "/b" give "a/b"). An empty side gives the other unchanged.
  static CZuString Append(const std::string& directory, const std::string& name);

  // True when the path names anything (symbolic links followed).
  static bool Exists(const std::string& path);
  // The same, but a failure other than "no such path" (EACCES, ELOOP, ...)
  // is returned as an error instead of reading as absent.
  static CZuError Exists(const std::string& path, bool& exists);
  // True when the path names a directory (symbolic links followed).
  static bool IsDirectory(const std::string& path);

  // The last component, trailing separators ignored: "/a/b/" gives "b",
  // "/" gives "/", "" gives "".
  static std::string GetBaseName(const std::string& path);
  // The path made absolute (a relative one against the working directory)
  // with ".", ".." and repeated or trailing separators resolved by text
  // alone; symbolic links are not looked at. "" stays "".
  static std::string AbsPath(const std::string& path);
  // The path with every symbolic link resolved (realpath); fails (errno)
  // when it does not exist.
  static CZuError RealPath(const std::string& path, std::string& resolved);
  // Everything before the last component, without the separator: "/a/b"
  // gives "/a", "/a" gives "/", and a name without a directory part ("a")
  // gives "".
  static std::string GetParent(const std::string& path);
};
