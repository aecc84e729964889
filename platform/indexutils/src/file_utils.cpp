/*
 * Opens, removes and renames files, turning failures into CZuError values that carry the path.
 * Both removal functions first pass the path through IsSafeAbsolutePath, so a relative path or one
 * with dot components is refused before the disk is touched.
 */
#include "indexutils/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/directory.h"
#include "foundation/os.h"

namespace I2::Utils {

CZuError TryToOpenFile(CZuFile& file, const std::string& path, bool forWrite, int attempts) {
  const int flags = forWrite ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
  CZuError err;
  // Only EINTR leads to another try; other errors end the loop at once. An attempts value of zero
  // or less still gives one try.
  for (int attempt = 0; attempt < (attempts > 0 ? attempts : 1); ++attempt) {
    err = file.Open(path, flags, 0600);
    if (!err.IsError() || FXErrorUtil::GetErrNo(err) != EINTR) break;
  }
  if (err.IsError()) return err.Push(FX_HERE, "Can't open [%s]", path.c_str());
  return CZuError::Success();
}

namespace {

// Checks the text alone, one component at a time. "/a/b" and "/a/b/" pass, since an empty part is
// allowed at the very end; "/", "a/b", "/a//b" and "/a/../b" fail.
bool IsSafeAbsolutePath(const std::string& path) {
  bool safe = path.size() > 1 && path[0] == '/';
  for (size_t at = 1; safe && at <= path.size();) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(at, end - at);
    safe = part != "." && part != ".." && !(part.empty() && end != path.size());
    at = end + 1;
  }
  return safe;
}

}  // namespace

CZuError safeRemove(const std::string& path) {
  if (!IsSafeAbsolutePath(path))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refusing to remove [%s]", path.c_str());
  // Lstat looks at the entry itself, so a symlink to a directory isn't taken for a directory and
  // the link is what gets unlinked. A missing path is an error here.
  struct stat st {};
  FXOs& os = FXOs::Get();
  if (os.Lstat(path.c_str(), &st) != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, errno, "Can't stat [%s]", path.c_str());
  if (S_ISDIR(st.st_mode))
    return FXErrorUtil::ErrorWin32(FX_HERE, EISDIR, "[%s] is a directory", path.c_str());
  if (os.Unlink(path.c_str()) != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, errno, "Can't remove [%s]", path.c_str());
  return CZuError::Success();
}

CZuError safeRmDir(const std::string& path, bool recursive, bool ignoreMissing) {
  const bool safe = IsSafeAbsolutePath(path);
  if (!safe) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refusing to remove [%s]", path.c_str());
  CZuError err = CZuDirectory::Remove(path, recursive, ignoreMissing);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError safeRename(const std::string& from, const std::string& to) {
  if (FXOs::Get().Rename(from.c_str(), to.c_str()) == 0) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to rename [%s] to [%s]", from.c_str(),
                                 to.c_str());
}

}  // namespace I2::Utils
