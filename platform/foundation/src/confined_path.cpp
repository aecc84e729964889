/*
 * Opens folders and files one path component at a time, each relative to the descriptor of the
 * folder before it, so that a symbolic link on the way makes the open fail. OpenFolder starts at
 * "/" and hands the remainder to OpenBelow, which does the walk. OpenRoot uses that walk unless
 * its caller allows links, and RemoveFile uses it to hold the parent folder while it unlinks by
 * name. Fd owns each opened descriptor, so early returns close the folders held so far.
 */
#include "foundation/confined_path.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "foundation/os.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of relative; false when one is empty, "." or "..".
bool SplitPlain(const std::string& relative, std::vector<std::string>& parts) {
  parts.clear();
  // An embedded NUL would cut the name short at the system call, so the component opened would
  // differ from the one checked here.
  if (relative.empty() || relative.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // The bound includes size() so that a trailing slash is refused: for "a/" start becomes 2, equal
  // to the size, and the part read there is empty.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return true;
}

std::string Joined(const std::string& rootPath, const std::string& name) {
  return rootPath == "/" ? "/" + name : rootPath + "/" + name;
}

// The failure of opening name (at path) below dirFd: a link is named as one.
CZuError OpenFailure(const FXCodeLocation& where, int dirFd, const std::string& name,
                     const std::string& path) {
  // Saved first, because the Fstatat below may overwrite errno.
  const int code = errno;
  struct stat st {};
  // A folder open with O_NOFOLLOW can report a link as ENOTDIR, just as it does a plain file.
  // Examining the entry itself tells them apart, and a link is then reported as ELOOP whichever
  // code came.
  if ((code == ELOOP || code == ENOTDIR || code == ENXIO) &&
      FXOs::Get().Fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return FXErrorUtil::ErrorErrNo(where, ELOOP, "[%s] is a symbolic link", path.c_str());
  return FXErrorUtil::ErrorErrNo(where, code, "Failed to open [%s]", path.c_str());
}

}  // namespace

FXConfinedPath::Fd& FXConfinedPath::Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object holding -1.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int FXConfinedPath::Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FXConfinedPath::Fd::Reset() {
  if (fd_ >= 0) FXOs::Get().Close(fd_);
  fd_ = -1;
}

CZuError FXConfinedPath::OpenRoot(const std::string& root, bool rootMayBeLink, Fd& fd) {
  if (root.empty() || root[0] != '/')
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not an absolute path", root.c_str());
  // Here the kernel resolves the whole path, so links are followed in every component, not just in
  // the last.
  if (rootMayBeLink) {
    const int opened = FXOs::Get().Open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (opened < 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [%s]", root.c_str());
    fd = Fd(opened);
    return CZuError::Success();
  }
  CZuError err = OpenFolder(root, fd);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError FXConfinedPath::OpenBelow(int rootFd, const std::string& rootPath,
                                   const std::string& relative, int flags, mode_t mode, Fd& fd) {
  std::vector<std::string> parts;
  if (!SplitPlain(relative, parts))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a plain path below [%s]",
                                   relative.c_str(), rootPath.c_str());
  Fd folder;
  int at = rootFd;
  std::string path = rootPath;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // The caller's flags apply to the last component alone; those before it must open as folders.
    // mode matters only if flags create a file.
    const int opened = FXOs::Get().Openat(
        at, parts[i].c_str(), last ? flags | O_NOFOLLOW | O_CLOEXEC : kFolderFlags, mode);
    path = Joined(path, parts[i]);
    if (opened < 0) return OpenFailure(FX_HERE, at, parts[i], path);
    if (last) {
      fd = Fd(opened);
    } else {
      // The assignment closes the previous folder, which is no longer needed once its child is
      // open. rootFd is only borrowed and stays open.
      folder = Fd(opened);
      at = folder.Get();
    }
  }
  return CZuError::Success();
}

CZuError FXConfinedPath::OpenFolder(const std::string& path, Fd& fd) {
  if (path.empty() || path[0] != '/')
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not an absolute path", path.c_str());
  Fd top(FXOs::Get().Open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (top.Get() < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to open [/]");
  // "/a/b//" becomes "a/b". Doubled slashes inside the path stay and are refused by SplitPlain.
  std::string relative = path.substr(1);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  if (relative.empty()) {
    fd = std::move(top);
    return CZuError::Success();
  }
  CZuError err = OpenBelow(top.Get(), "/", relative, kFolderFlags, 0, fd);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError FXConfinedPath::RemoveFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/" is refused because nothing follows its last slash. The test for a leading slash comes
  // before slash is used, so rfind has found one by then.
  if (path.empty() || path[0] != '/' || slash + 1 >= path.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] is not a file path", path.c_str());
  Fd folder;
  // For "/f" the text before the slash is empty, so the root is named outright.
  CZuError err = OpenFolder(slash == 0 ? "/" : path.substr(0, slash), folder);
  if (err.IsError()) return err.Push(FX_HERE, "Not removing [%s]", path.c_str());
  // Flag 0 removes no directory, and a link is removed itself, not its target.
  if (FXOs::Get().Unlinkat(folder.Get(), path.c_str() + slash + 1, 0) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", path.c_str());
  return CZuError::Success();
}
