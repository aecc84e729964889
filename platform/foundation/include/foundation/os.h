// FXOs: the one seam between the foundation library and the operating system.
// CZuFile, CZuDirectory, CZuPath, FXPath, FXFile and FXFolder make every file
// system call through FXOs::Get(), so a test can put a wrapper in front of the
// POSIX calls and inject faults (ENOSPC on write, EIO on fsync, ...).
//
// Contract of every call: the POSIX one. A failure returns -1 (or nullptr)
// with errno set; nothing throws. Calls may come from any thread.
// Locks: none; the OS in effect is one atomic pointer.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

class FXOs {
 public:
  virtual ~FXOs() = default;

  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t len) = 0;
  virtual ssize_t Write(int fd, const void* buffer, size_t len) = 0;
  virtual int Fsync(int fd) = 0;
  // syncfs(2): flushes the file system holding fd.
  virtual int Syncfs(int fd) = 0;
  // sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing the dirty
  // pages of [offset, offset + len) out and returns; no durability, a later
  // Fsync still decides it.
  virtual int StartWriteback(int fd, off_t offset, off_t len) = 0;
  virtual int Close(int fd) = 0;
  virtual off_t Lseek(int fd, off_t offset, int whence) = 0;
  virtual int Ftruncate(int fd, off_t length) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Stat(const char* path, struct stat* st) = 0;
  virtual int Lstat(const char* path, struct stat* st) = 0;
  // fstatat(2): name relative to the directory open as dirFd.
  virtual int Fstatat(int dirFd, const char* name, struct stat* st, int flags) = 0;
  // openat(2) and unlinkat(2): name relative to the directory open as dirFd.
  virtual int Openat(int dirFd, const char* name, int flags, mode_t mode) = 0;
  virtual int Unlinkat(int dirFd, const char* name, int flags) = 0;
  // renameat2(2) (flags such as RENAME_NOREPLACE), renameat(2) and
  // mkdirat(2): names relative to the directories open as the descriptors.
  virtual int Renameat2(int fromDirFd, const char* from, int toDirFd, const char* to,
                        unsigned int flags) = 0;
  virtual int Renameat(int fromDirFd, const char* from, int toDirFd, const char* to) = 0;
  // linkat(2): a second name for a file, never replacing what is there.
  virtual int Linkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) = 0;
  virtual int Mkdirat(int dirFd, const char* name, mode_t mode) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int Rmdir(const char* path) = 0;
  virtual int Statvfs(const char* path, struct statvfs* st) = 0;
  // fstatfs(2): the file system that holds the file open as fd (its type).
  virtual int Fstatfs(int fd, struct statfs* st) = 0;
  // futimens(2): sets the access and modification times of the file open as fd.
  virtual int Futimens(int fd, const struct timespec times[2]) = 0;
  virtual ssize_t Readlink(const char* path, char* buffer, size_t size) = 0;
  // realpath(2) into resolved (PATH_MAX bytes).
  virtual char* Realpath(const char* path, char* resolved) = 0;

  // Directory listing, opendir-style. ReadDir gives the next name (with its
  // d_type, DT_UNKNOWN when the file system does not say) and returns 0, or
  // sets *end at the end of the listing; -1 with errno on a read error.
  virtual DIR* OpenDir(const char* path) = 0;
  // The listing of the directory open as dirFd as it is now, read through
  // the directory opened anew relative to it (dirFd stays the caller's and
  // its offset untouched), so every listing through a kept descriptor sees
  // what changed since the last one.
  virtual DIR* OpenDirAt(int dirFd) = 0;
  virtual int ReadDir(DIR* dir, std::string* name, unsigned char* type, bool* end) = 0;
  virtual int CloseDir(DIR* dir) = 0;
  // Gives the free memory the allocator keeps (in every thread's arena)
  // back to the system; 1 when some was given back, else 0.
  virtual int ReleaseFreeMemory() = 0;

  // The OS in effect: the innermost live FXOsOverride, else the POSIX one.
  static FXOs& Get();
};

// The real calls. Public so that a test double can derive from it and
// override only the calls it wants to break.
class FXPosixOs : public FXOs {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buffer, size_t len) override;
  ssize_t Write(int fd, const void* buffer, size_t len) override;
  int Fsync(int fd) override;
  int Syncfs(int fd) override;
  int StartWriteback(int fd, off_t offset, off_t len) override;
  int Close(int fd) override;
  off_t Lseek(int fd, off_t offset, int whence) override;
  int Ftruncate(int fd, off_t length) override;
  int Fstat(int fd, struct stat* st) override;
  int Stat(const char* path, struct stat* st) override;
  int Lstat(const char* path, struct stat* st) override;
  int Fstatat(int dirFd, const char* name, struct stat* st, int flags) override;
  int Openat(int dirFd, const char* name, int flags, mode_t mode) override;
  int Unlinkat(int dirFd, const char* name, int flags) override;
  int Renameat2(int fromDirFd, const char* from, int toDirFd, const char* to,
                unsigned int flags) override;
  int Renameat(int fromDirFd, const char* from, int toDirFd, const char* to) override;
  int Linkat(int fromDirFd, const char* from, int toDirFd, const char* to, int flags) override;
  int Mkdirat(int dirFd, const char* name, mode_t mode) override;
  int Unlink(const char* path) override;
  int Rename(const char* from, const char* to) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Rmdir(const char* path) override;
  int Statvfs(const char* path, struct statvfs* st) override;
  int Fstatfs(int fd, struct statfs* st) override;
  int Futimens(int fd, const struct timespec times[2]) override;
  ssize_t Readlink(const char* path, char* buffer, size_t size) override;
  char* Realpath(const char* path, char* resolved) override;
  DIR* OpenDir(const char* path) override;
  DIR* OpenDirAt(int dirFd) override;
  int ReadDir(DIR* dir, std::string* name, unsigned char* type, bool* end) override;
  int CloseDir(DIR* dir) override;
  int ReleaseFreeMemory() override;
};

// Scoped replacement of the OS for tests: while alive, FXOs::Get() returns
// `os` (not owned; it must outlive the override). Overrides nest; they must
// be destroyed in reverse order of creation. Installing one while other
// threads use the library is allowed, but a test normally installs it first.
class FXOsOverride {
 public:
  explicit FXOsOverride(FXOs& os);
  ~FXOsOverride();
  FXOsOverride(const FXOsOverride&) = delete;
  FXOsOverride& operator=(const FXOsOverride&) = delete;

 private:
  FXOs* previous_;
};
