/*
 * Sends system calls through one replaceable object. FXOs::Get returns the installed override, or
 * the POSIX object when there is none, whose methods mostly hand their arguments straight to the
 * system and leave errno for the caller. An FXOsOverride installs its object for its own lifetime
 * and then puts the previous one back. The pointer is shared by the whole process, so an override
 * affects other threads as well.
 */
#include "foundation/os.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <cerrno>

namespace {

// Null while no override is installed; the POSIX OS is then in effect.
std::atomic<FXOs*> g_current{nullptr};

FXOs& PosixOs() {
  // Built on first use, so Get also works while other static objects are still being constructed.
  static FXPosixOs os;
  return os;
}

}  // namespace

FXOs& FXOs::Get() {
  // Pairs with the release in the override, so a thread that sees the new pointer also sees the
  // object as it was set up before.
  FXOs* os = g_current.load(std::memory_order_acquire);
  return os != nullptr ? *os : PosixOs();
}

FXOsOverride::FXOsOverride(FXOs& os)
    : previous_(g_current.exchange(&os, std::memory_order_acq_rel)) {}

// Overrides must end in reverse order. With A and then B installed, ending B restores A and ending
// A restores null; ending A first would let B put A back later.
FXOsOverride::~FXOsOverride() { g_current.store(previous_, std::memory_order_release); }

int FXPosixOs::Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

ssize_t FXPosixOs::Read(int fd, void* buffer, size_t len) { return ::read(fd, buffer, len); }

ssize_t FXPosixOs::Write(int fd, const void* buffer, size_t len) {
  return ::write(fd, buffer, len);
}

int FXPosixOs::Fsync(int fd) { return ::fsync(fd); }
int FXPosixOs::Syncfs(int fd) { return ::syncfs(fd); }
// Starts writing the dirty pages of the range without waiting for them and without the file's
// metadata, so it does not replace Fsync.
int FXPosixOs::StartWriteback(int fd, off_t offset, off_t len) {
  return ::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
}

int FXPosixOs::Close(int fd) { return ::close(fd); }

off_t FXPosixOs::Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int FXPosixOs::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int FXPosixOs::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int FXPosixOs::Stat(const char* path, struct stat* st) { return ::stat(path, st); }

int FXPosixOs::Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int FXPosixOs::Fstatat(int dirFd, const char* name, struct stat* st, int flags) {
  return ::fstatat(dirFd, name, st, flags);
}
int FXPosixOs::Openat(int dirFd, const char* name, int flags, mode_t mode) {
  return ::openat(dirFd, name, flags, mode);
}
int FXPosixOs::Unlinkat(int dirFd, const char* name, int flags) {
  return ::unlinkat(dirFd, name, flags);
}
// Unlike Renameat, it takes flags, such as RENAME_NOREPLACE to fail when the target exists.
int FXPosixOs::Renameat2(int fromDirFd, const char* from, int toDirFd, const char* to,
                         unsigned int flags) {
  return ::renameat2(fromDirFd, from, toDirFd, to, flags);
}
int FXPosixOs::Renameat(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return ::renameat(fromDirFd, from, toDirFd, to);
}
int FXPosixOs::Linkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) {
  return ::linkat(fromDirFd, from, toDirFd, to, flags);
}
int FXPosixOs::Mkdirat(int dirFd, const char* name, mode_t mode) {
  return ::mkdirat(dirFd, name, mode);
}

int FXPosixOs::Unlink(const char* path) { return ::unlink(path); }

int FXPosixOs::Rename(const char* from, const char* to) { return ::rename(from, to); }

int FXPosixOs::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

int FXPosixOs::Rmdir(const char* path) { return ::rmdir(path); }

int FXPosixOs::Statvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
int FXPosixOs::Fstatfs(int fd, struct statfs* st) { return ::fstatfs(fd, st); }
int FXPosixOs::Futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
ssize_t FXPosixOs::Readlink(const char* path, char* buffer, size_t size) {
  // No closing null is written; the return value is the length.
  return ::readlink(path, buffer, size);
}

char* FXPosixOs::Realpath(const char* path, char* resolved) { return ::realpath(path, resolved); }

DIR* FXPosixOs::OpenDir(const char* path) { return ::opendir(path); }

DIR* FXPosixOs::OpenDirAt(int dirFd) {
  // The folder opened anew through dirFd, never a rewound duplicate: an SFTP
  // mount answers a second listing through one open folder with no entry once
  // anything in the folder changed.
  const int fresh = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fresh < 0) return nullptr;
  // On success the stream owns fresh and CloseDir closes it; dirFd stays with the caller.
  DIR* dir = ::fdopendir(fresh);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(fresh);
    errno = saved;
    return nullptr;
  }
  return dir;
}

// Returns -1 on error with end left untouched, and 0 with end true after the last entry. The
// entries "." and ".." are handed out like others.
int FXPosixOs::ReadDir(DIR* dir, std::string* name, unsigned char* type, bool* end) {
  // readdir returns null both at the end and on error; only errno tells.
  errno = 0;
  struct dirent* entry = ::readdir(dir);
  if (entry == nullptr) {
    if (errno != 0) return -1;
    *end = true;
    return 0;
  }
  *end = false;
  // Copied because the next readdir may overwrite the entry. Some file systems give DT_UNKNOWN as
  // the type, and the caller then needs a stat.
  name->assign(entry->d_name);
  *type = entry->d_type;
  return 0;
}

int FXPosixOs::CloseDir(DIR* dir) { return ::closedir(dir); }

// 1 means memory was given back and 0 that none could be; neither is an error.
int FXPosixOs::ReleaseFreeMemory() { return ::malloc_trim(0); }
