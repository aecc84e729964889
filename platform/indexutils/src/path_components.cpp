/*
 * Cuts names off the end of a path, working backwards from slash to slash. LastUnderNumber builds
 * on Last and adds the checks that an item path needs.
 */
#include "path_components.h"

#include "indexutils/safe_names.h"

namespace I2::PathComponents {

std::vector<std::string> Last(const std::string& path, size_t n) {
  std::vector<std::string> parts;
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (parts.size() < n && end > 0) {
    // With /a/b/c/ and n of 2, end starts behind c; the rounds yield c, then b, and inserting at
    // the front gives b, c.
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    parts.insert(parts.begin(), path.substr(begin, end - begin));
    if (slash == std::string::npos) break;
    end = slash;
  }
  if (parts.size() != n) parts.clear();
  return parts;
}

std::vector<std::string> LastUnderNumber(const std::string& path, size_t n) {
  std::vector<std::string> parts = Last(path, n);
  // An empty first part holds no wrong character and passes this test; IsSafePathName below
  // refuses it.
  if (parts.empty() || parts[0].find_first_not_of("0123456789") != std::string::npos)
    return {};
  for (const std::string& part : parts) {
    if (!Utils::IsSafePathName(part)) return {};
  }
  return parts;
}

}  // namespace I2::PathComponents
