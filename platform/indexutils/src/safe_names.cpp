/*
 * Decides whether a string can serve as exactly one component of a path.
 */
#include "indexutils/safe_names.h"

namespace I2::Utils {

bool IsSafePathName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A slash would add a level, and a NUL would cut the name short in C calls.
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace I2::Utils
