#include "media_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "backup/archive.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"

namespace backupmedia {

CZuError MediaDir(std::string& dir) {
  const std::string root = PlatformSite::Root();
  if (root.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No site folder is set");
  dir = PlatformSite::MediaDir();
  // Archive files are published here: the folder's own entry is durable too.
  CZuError err = FXFolder::CreateDurably(dir, 0700);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

std::string ArchiveFilePath(const std::string& mediaDir, uint64_t afileId) {
  return mediaDir + "/" + std::to_string(afileId) + ".tar";
}

std::string ArchiveTempPath(const std::string& mediaDir, uint64_t afileId) {
  return mediaDir + "/." + std::to_string(afileId) + ".tar." + std::to_string(::getpid()) + ".part";
}

namespace {

// A decimal number of at most 19 digits, nothing else.
bool ReadDigits(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

bool ParseArchiveTempName(const std::string& name, uint64_t& afileId, int64_t& writerPid) {
  constexpr char kMiddle[] = ".tar.";
  constexpr char kEnd[] = ".part";
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t middle = name.find(kMiddle, 1);
  if (middle == std::string::npos) return false;
  const size_t pidStart = middle + sizeof(kMiddle) - 1;
  if (name.size() < pidStart + sizeof(kEnd) - 1 ||
      name.compare(name.size() - (sizeof(kEnd) - 1), sizeof(kEnd) - 1, kEnd) != 0)
    return false;
  uint64_t pid = 0;
  if (!ReadDigits(name.substr(1, middle - 1), afileId) ||
      !ReadDigits(name.substr(pidStart, name.size() - (sizeof(kEnd) - 1) - pidStart), pid) ||
      pid == 0 || pid > static_cast<uint64_t>(INT32_MAX))
    return false;
  writerPid = static_cast<int64_t>(pid);
  return true;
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

namespace {

// Opens path as an item of root: strictly under it (plain components), root
// opened as OpenRoot does, every folder below it reached without a link,
// path itself a regular file owned by this process's user or by root's
// owner (a hard link to another user's file is not an item). The checks are
// made on the descriptor handed back. gone, when given, says whether an
// error is that an entry below the root is not there.
CZuError OpenItem(const std::string& root, const std::string& path, bool rootMayBeLink,
                  const char* inside, FXConfinedPath::Fd& fd, bool* gone = nullptr) {
  if (gone != nullptr) *gone = false;
  std::string relative;
  if (root.empty() || root[0] != '/' || !RelativeTo(root, path, relative))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not inside the %s [%s]", path.c_str(),
                                   inside, root.c_str());
  FXConfinedPath::Fd rootFd;
  CZuError err = FXConfinedPath::OpenRoot(root, rootMayBeLink, rootFd);
  struct stat rootStatus {};
  if (!err.IsError() && FXOs::Get().Fstat(rootFd.Get(), &rootStatus) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", root.c_str());
  // Non-blocking, so that a FIFO put in an item's place is refused, not waited on.
  if (!err.IsError()) {
    err = FXConfinedPath::OpenBelow(rootFd.Get(), root, relative, O_RDONLY | O_NONBLOCK, 0, fd);
    if (gone != nullptr) *gone = err.IsError() && FXErrorUtil::GetErrNo(err) == ENOENT;
  }
  if (err.IsError())
    return err.Push(FX_HERE, "[%s] is not reached inside the %s", path.c_str(), inside);
  struct stat st {};
  if (FXOs::Get().Fstat(fd.Get(), &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to stat [%s]", path.c_str());
  if (!S_ISREG(st.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] is not a regular file", path.c_str());
  if (st.st_uid != ::geteuid() && st.st_uid != rootStatus.st_uid)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] belongs to user %u, not to the owner of [%s]",
                                   path.c_str(), static_cast<unsigned>(st.st_uid), root.c_str());
  return CZuError::Success();
}

}  // namespace

CZuError OpenSweptItem(const std::string& root, const std::string& path, FXConfinedPath::Fd& fd,
                       bool* gone) {
  return OpenItem(root, path, false, "sweep path", fd, gone);
}

CZuError CheckSweptItem(const std::string& root, const std::string& path) {
  FXConfinedPath::Fd fd;
  return OpenSweptItem(root, path, fd);
}

CZuError OpenCacheItem(const std::string& cacheRoot, const std::string& path,
                       FXConfinedPath::Fd& fd) {
  return OpenItem(cacheRoot, path, true, "index cache", fd);
}

}  // namespace backupmedia
