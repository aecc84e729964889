// FXPath: path building that reports failures as results. Safe from any
// thread; touches no file.
#pragma once

#include <string>

#include "foundation/error.h"

class FXPath {
 public:
  // Appends part to path with one separator between them (flags: none
  // defined, pass 0). An empty part is error 22 and leaves path unchanged.
  static CZuError Append(std::string& path, const std::string& part, int flags = 0);
  // Splits path into its parent directory and last component ("/a/b" gives
  // "/a" and "b"; "/a" gives "/" and "a"; "a" gives "" and "a"). A path
  // with no last component ("" or "/") is error 22.
  static CZuError SplitParentPath(const std::string& path, std::string& parent,
                                  std::string& name);
  // Non-zero when a and b name the same path (equal CZuPath::AbsPath forms,
  // byte for byte; links are not resolved).
  static int IsSamePathAs(const std::string& a, const std::string& b);
};
