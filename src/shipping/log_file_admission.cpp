/*
 * Turns a log folder into its resolved form, then checks single file paths against it.
 * ResolveLogFolder comes first: its result is the string HeldFolder::Open opens and AdmitLogFile
 * compares with and looks files up in. AdmitLogFile splits the path, proves that the folder part
 * is that folder, then examines the entry itself. Both functions write their output argument only
 * on success, so after an error the caller's string is as it was.
 */
#include "shipping/log_file_admission.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "foundation/os.h"
#include "indexutils/index_dir_manager.h"

namespace I2 {

namespace {

// realpath(3): the path with every link, "." and ".." resolved.
CZuError Resolve(const std::string& path, std::string& resolved) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to resolve the path [%s]",
                                   path.c_str());
  }
  resolved = real.get();
  return CZuError::Success();
}

// Compares text, so both paths must already be resolved. The slash test keeps a sibling out: for
// folder "/a/idx", "/a/idx2/f" has '2' at index 6 and fails. The folder itself is not inside
// itself.
bool IsInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    Close();
    // The other object is left with -1, so its destructor does not close the handle now owned
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldFolder HeldFolder::Open(const std::string& resolvedFolder) {
  HeldFolder held;
  held.fd_ = FXOs::Get().Open(resolvedFolder.c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  return held;
}

void HeldFolder::Close() {
  if (fd_ >= 0) static_cast<void>(FXOs::Get().Close(fd_));
  fd_ = -1;
}

CZuError ResolveLogFolder(const std::string& folder, std::string& resolved) {
  std::string cache, realCache, realFolder;
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(1, cache);
  if (!err.IsError()) err = Resolve(cache, realCache);
  if (!err.IsError()) err = Resolve(folder, realFolder);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!IsInside(realFolder, realCache)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Log folder [%s] lies outside the index cache [%s]",
                                   realFolder.c_str(), realCache.c_str());
  }
  resolved = std::move(realFolder);
  return CZuError::Success();
}

CZuError AdmitLogFile(const std::string& path, const std::string& resolvedFolder,
                      const HeldFolder& held, std::string& name) {
  // The folder is resolved once, by ResolveLogFolder; a path that names it
  // as it is resolved needs no resolving of its own. Only a path that names
  // it otherwise (through a link, "." or "..") has its folder resolved here.
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refused log file [%s]: not a regular file",
                                   path.c_str());
  }
  // "logs/a.al" gives "logs" and "a.al"; a bare "a.al" is taken from the current directory.
  // "/a.al" gives an empty folder, which realpath refuses.
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  if (folder != resolvedFolder) {
    std::string realFolder;
    CZuError err = Resolve(folder, realFolder);
    if (err.IsError()) return err.Push(FX_HERE, "Refused log file [%s]", path.c_str());
    if (realFolder != resolvedFolder) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "Refused log file [%s]: it does not lie in the stream's log "
                                     "folder [%s]",
                                     path.c_str(), resolvedFolder.c_str());
    }
  }
  // Not followed: a link is refused, whatever it leads to.
  struct stat st {};
  int found = -1;
  if (held.Fd() >= 0)
    found = FXOs::Get().Fstatat(held.Fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // Built from the resolved folder and the bare name, never from the path as given. It runs last,
  // so errno below is its own.
  if (found != 0) found = FXOs::Get().Lstat((resolvedFolder + "/" + base).c_str(), &st);
  if (found != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Refused log file [%s]: it cannot be read",
                                   path.c_str());
  }
  // The status is that of the entry itself, so a link fails this test just as a directory does.
  if (!S_ISREG(st.st_mode)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refused log file [%s]: not a regular file",
                                   path.c_str());
  }
  name = base;
  return CZuError::Success();
}

}  // namespace I2
