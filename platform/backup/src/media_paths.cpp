#include "media_paths.h"

#include <unistd.h>

#include "foundation/directory.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"

namespace backupmedia {

CZuError MediaDir(std::string& dir) {
  const std::string root = PlatformSite::Root();
  if (root.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No site folder is set");
  dir = PlatformSite::MediaDir();
  CZuError err = CZuDirectory::Create(dir, false, 0700);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

std::string ArchiveFilePath(const std::string& mediaDir, uint64_t afileId) {
  return mediaDir + "/" + std::to_string(afileId) + ".tar";
}

std::string ArchiveTempPath(const std::string& mediaDir, uint64_t afileId) {
  return mediaDir + "/." + std::to_string(afileId) + ".tar." + std::to_string(::getpid()) + ".part";
}

CZuError CacheRoot(std::string& root) {
  CZuError err = I2::IndexDirManager::Instance()->GetIndexCacheLocation(0, root);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool RelativeTo(const std::string& root, const std::string& path, std::string& relative) {
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] != '/')
    return false;
  relative = path.substr(root.size() + 1);
  return IsSafeRelativePath(relative);
}

}  // namespace backupmedia
