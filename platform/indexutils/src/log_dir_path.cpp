/*
 * Builds the paths of log folders, splits them again, and resolves paths written with the cache
 * macro. MakeLogDirPath and ReadJobLogDir work on strings alone. TranslateIndexCacheNetworkMacro
 * asks IndexDirManager for the root of the cache and accepts only paths that stay at or below it.
 */
#include "indexutils/log_dir_path.h"

#include <cstring>

#include "cache_layout.h"
#include "foundation/string_util.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "path_components.h"

namespace I2 {

std::string MakeLogDirPath(const std::string& root, uint32_t hubgroupId,
                           const std::string& backupSet, uint64_t jobId, uint32_t flags,
                           const std::string& dbName, const std::string& streamName,
                           const std::string& secondId, const std::string& thirdId) {
  std::string path = root + "/" + CacheLayout::JobLogsPart(hubgroupId, backupSet, jobId, flags);
  // An empty name is left out with its slash, so a, an empty stream name and b give /a/b. The
  // names are not checked here.
  for (const std::string* name : {&dbName, &streamName, &secondId, &thirdId}) {
    if (!name->empty()) path += "/" + *name;
  }
  return path;
}

bool ReadJobLogDir(const std::string& path, std::string& hubgroupId, std::string& backupSet,
                   std::string& jobFolder) {
  // A path ending in /2/setA/J7 gives 2, setA and J7. If the first of the three is not a number
  // the result is false and the outputs keep their values.
  const std::vector<std::string> parts = PathComponents::LastUnderNumber(path, 3);
  if (parts.empty()) return false;
  hubgroupId = parts[0];
  backupSet = parts[1];
  jobFolder = parts[2];
  return true;
}

namespace Utils {

namespace {

// Takes the code location as an argument so that the error points to the check that failed, not to
// this helper.
CZuError Outside(const FXCodeLocation& where, const std::string& path, const std::string& root) {
  return FXErrorUtil::ErrorErrNo(where, 22, "Path [%s] does not lie inside the index cache [%s]",
                                 path.c_str(), root.c_str());
}

}  // namespace

CZuError TranslateIndexCacheNetworkMacro(const std::string& path, const std::string& clientName,
                                         std::string& translated) {
  CZuError err = CacheLayout::CheckClientName(clientName);
  if (err.IsError()) return err.Push(FX_HERE);
  std::string root;
  err = IndexDirManager::Instance()->GetIndexCacheLocation(1, root);
  if (err.IsError()) return err.Push(FX_HERE);

  const size_t macroLength = std::strlen(CacheLayout::kCacheMacro);
  std::string rest;
  // The macro is tried first, then the real root, so a path that is already translated comes back
  // unchanged.
  if (path.compare(0, macroLength, CacheLayout::kCacheMacro) == 0) {
    rest = path.substr(macroLength);
  } else if (path.compare(0, root.size(), root) == 0) {
    rest = path.substr(root.size());
  } else {
    return Outside(FX_HERE, path, root);
  }
  // What follows the root: nothing, or "/name" steps that each stay put.
  if (!rest.empty()) {
    // A matching prefix is not enough: with root /cache the path /cache2/x leaves 2/x, which has
    // no leading slash and is refused.
    if (rest[0] != '/') return Outside(FX_HERE, path, root);
    for (const std::string& name : FXString::Split(rest.substr(1), "/")) {
      // Refuses steps such as .., so /cache/../x cannot climb out although it starts with the
      // root.
      if (!IsSafePathName(name)) return Outside(FX_HERE, path, root);
    }
  }
  translated = root + rest;
  return CZuError::Success();
}

}  // namespace Utils
}  // namespace I2
