// FXConfinedPath: files below a root folder reached one component at a time
// (openat with O_NOFOLLOW) from a descriptor of the root, so that no
// symbolic link on the way, there before the call or swapped in during it,
// takes the caller outside the root. What is checked is the descriptor then
// used. Every call goes through the OS seam (foundation/os.h).
//
// Any thread; no state. Failures are ErrorErrNo results naming the path:
// ELOOP "[%s] is a symbolic link" for a link on the way (the path of the
// link), ENOTDIR for a file where a folder was expected, else the errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "foundation/error.h"

class FXConfinedPath {
 public:
  // An open descriptor, closed when the object goes.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release();
    void Reset();

   private:
    int fd_ = -1;
  };

  // Opens the folder root: absolute; every component from "/" is reached
  // without a link, but for root's own path when rootMayBeLink (then root
  // is opened as the system resolves it, links and all).
  static CZuError OpenRoot(const std::string& root, bool rootMayBeLink, Fd& fd);
  // Opens relative (plain components: no empty, "." or ".." one) below the
  // folder open as rootFd: each folder on the way without a link, the last
  // component with flags | O_NOFOLLOW | O_CLOEXEC. rootPath names the root
  // in errors.
  static CZuError OpenBelow(int rootFd, const std::string& rootPath, const std::string& relative,
                            int flags, mode_t mode, Fd& fd);
  // Opens the folder path (absolute), every component from "/" reached
  // without a link.
  static CZuError OpenFolder(const std::string& path, Fd& fd);
  // Removes the file (not a folder) path (absolute) from its folder's
  // descriptor, every folder from "/" reached without a link; a link as the
  // last component is removed itself, never followed.
  static CZuError RemoveFile(const std::string& path);
};
