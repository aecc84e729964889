/*
 * Adds up the sizes of a file or a whole directory tree by recursion, stopping at the first entry
 * that can't be read.
 */
#include "indexutils/directory_size.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "foundation/os.h"

namespace I2::Utils {

namespace {

CZuError SizeOf(const std::string& path, uint64_t& total) {
  struct stat st {};
  if (FXOs::Get().Lstat(path.c_str(), &st) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot size [%s]", path.c_str());
  if (!S_ISDIR(st.st_mode)) {
    // Lstat doesn't follow links, so a symlink adds its own length and its target is never
    // entered. Sockets, pipes and devices add nothing.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    return CZuError::Success();
  }
  DIR* dir = FXOs::Get().OpenDir(path.c_str());
  if (dir == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot list [%s]", path.c_str());
  // Child paths are collected first and the directory is closed before recursing, so a deep tree
  // doesn't hold one open directory per level.
  std::vector<std::string> children;
  CZuError err;
  for (;;) {
    std::string name;
    unsigned char type = 0;
    bool end = false;
    if (FXOs::Get().ReadDir(dir, &name, &type, &end) != 0) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot list [%s]", path.c_str());
      break;
    }
    if (end) break;
    if (name != "." && name != "..") children.push_back(path + "/" + name);
  }
  (void)FXOs::Get().CloseDir(dir);
  for (size_t i = 0; !err.IsError() && i < children.size(); ++i) err = SizeOf(children[i], total);
  return err;
}

}  // namespace

// Adds to total without resetting it; after an error it may hold a partial sum.
CZuError GetDirectorySize(const std::string& path, uint64_t& total) {
  CZuError err = SizeOf(path, total);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2::Utils
