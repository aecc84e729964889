// A test OS: the real POSIX calls, except those a test has set to fail.
// Install it with FXOsOverride for the span of one test. Threads: any; the
// paths of open descriptors are guarded by pathsLock_, the settings are set
// while no call runs.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "foundation/os.h"

class FaultyOs : public FXPosixOs {
 public:
  // Write lets writeBudget more bytes through (short writes at the edge),
  // then fails with writeErrno. Negative budget: no limit.
  long writeBudget = -1;
  int writeErrno = ENOSPC;
  int interruptWrites = 0;  // the next n writes fail with EINTR first
  int fsyncErrno = 0;
  // With fsyncErrno set, only the fsyncs of files opened under a path
  // holding this text fail (empty: every fsync); with fsyncFailsForFolders
  // set, only those of folders (opened with O_DIRECTORY) among them.
  std::string fsyncFailsFor;
  bool fsyncFailsForFolders = false;
  int readDirErrno = 0;
  int statErrno = 0;
  int mkdirErrno = 0;
  // Creating a file whose path holds this text fails with createErrno
  // (empty: never).
  std::string createFailsUnder;
  int createErrno = ENOSPC;
  // Renaming onto a path holding this text fails with renameErrno (empty:
  // never).
  std::string renameFailsTo;
  int renameErrno = EIO;
  // Removing an entry (unlink, rmdir, unlinkat) whose path holds this text
  // fails with removeErrno (empty: never).
  std::string removeFailsUnder;
  int removeErrno = EACCES;

  int Open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && !createFailsUnder.empty() &&
        std::string(path).find(createFailsUnder) != std::string::npos) {
      errno = createErrno;
      return -1;
    }
    const int fd = FXPosixOs::Open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> hold(pathsLock_);
      paths_[fd] = Opened{path, (flags & O_DIRECTORY) != 0};
    }
    return fd;
  }

  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> hold(pathsLock_);
      paths_.erase(fd);
    }
    return FXPosixOs::Close(fd);
  }

  int Rename(const char* from, const char* to) override {
    if (!renameFailsTo.empty() && std::string(to).find(renameFailsTo) != std::string::npos) {
      errno = renameErrno;
      return -1;
    }
    return FXPosixOs::Rename(from, to);
  }

  int Unlink(const char* path) override {
    return FailsRemoving(path) ? -1 : FXPosixOs::Unlink(path);
  }
  int Rmdir(const char* path) override {
    return FailsRemoving(path) ? -1 : FXPosixOs::Rmdir(path);
  }
  int Unlinkat(int dirFd, const char* name, int flags) override {
    std::string path = name;
    if (dirFd != AT_FDCWD && !path.empty() && path[0] != '/') {
      std::lock_guard<std::mutex> hold(pathsLock_);
      auto it = paths_.find(dirFd);
      if (it != paths_.end()) path = it->second.path + "/" + path;
    }
    return FailsRemoving(path) ? -1 : FXPosixOs::Unlinkat(dirFd, name, flags);
  }

  ssize_t Write(int fd, const void* buffer, size_t len) override {
    if (interruptWrites > 0) {
      --interruptWrites;
      errno = EINTR;
      return -1;
    }
    if (writeBudget >= 0) {
      if (writeBudget == 0) {
        errno = writeErrno;
        return -1;
      }
      if (len > static_cast<size_t>(writeBudget)) len = static_cast<size_t>(writeBudget);
      writeBudget -= static_cast<long>(len);
    }
    return FXPosixOs::Write(fd, buffer, len);
  }
  int Fsync(int fd) override {
    if (!fsyncFailsFor.empty() || fsyncFailsForFolders) {
      std::lock_guard<std::mutex> hold(pathsLock_);
      auto it = paths_.find(fd);
      if (it == paths_.end() || it->second.path.find(fsyncFailsFor) == std::string::npos ||
          (fsyncFailsForFolders && !it->second.folder))
        return FXPosixOs::Fsync(fd);
    }
    return Fail(fsyncErrno) ? -1 : FXPosixOs::Fsync(fd);
  }
  int ReadDir(DIR* dir, std::string* name, unsigned char* type, bool* end) override {
    return Fail(readDirErrno) ? -1 : FXPosixOs::ReadDir(dir, name, type, end);
  }
  int Stat(const char* path, struct stat* st) override {
    return Fail(statErrno) ? -1 : FXPosixOs::Stat(path, st);
  }
  int Mkdir(const char* path, mode_t mode) override {
    return Fail(mkdirErrno) ? -1 : FXPosixOs::Mkdir(path, mode);
  }

 private:
  struct Opened {
    std::string path;
    bool folder = false;
  };
  std::mutex pathsLock_;
  std::map<int, Opened> paths_;  // guards: pathsLock_; open descriptor -> what it opened
  bool FailsRemoving(const std::string& path) const {
    if (removeFailsUnder.empty() || path.find(removeFailsUnder) == std::string::npos) return false;
    errno = removeErrno;
    return true;
  }
  static bool Fail(int err) {
    if (err == 0) return false;
    errno = err;
    return true;
  }
};
