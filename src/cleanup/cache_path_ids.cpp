#include "cleanup/cache_path_ids.h"

#include <cctype>
#include <vector>

#include "indexutils/safe_names.h"

namespace I2 {

namespace {

// The last n components of path (none when it has fewer).
std::vector<std::string> LastComponents(const std::string& path, size_t n) {
  std::vector<std::string> parts;
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (parts.size() < n && end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    parts.insert(parts.begin(), path.substr(begin, end - begin));
    if (slash == std::string::npos) break;
    end = slash;
  }
  if (parts.size() != n) parts.clear();
  return parts;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

CZuError GetIdsFromPath(const std::string& path, DbIdentifier& ids, int pathType) {
  const size_t count = pathType == kJobLogDirPath ? 3 : 2;
  const std::vector<std::string> parts =
      pathType == kJobLogDirPath || pathType == kReportDirPath || pathType == kMaintenanceDirPath
          ? LastComponents(path, count)
          : std::vector<std::string>();
  bool ok = !parts.empty();
  for (const std::string& part : parts) ok = ok && Utils::IsSafePathName(part);
  if (ok && pathType == kJobLogDirPath) ok = AllDigits(parts[0]);
  if (!ok)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Path [%s] is not of type %d", path.c_str(),
                                   pathType);
  DbIdentifier found;
  found.kind = pathType;
  found.id1 = parts[count - 2];
  found.id5 = parts[count - 1];
  if (pathType == kJobLogDirPath) found.id3 = parts[0];
  if (pathType == kMaintenanceDirPath) found.id2 = parts[1];
  ids = found;
  return CZuError::Success();
}

}  // namespace I2
