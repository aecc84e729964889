/*
 * Wraps one POSIX descriptor and turns each failed system call into a CZuError that carries errno
 * and the path. The calls go through FXOs::Get(), so an installed override sees them too. The
 * state is fd_, where a negative value means not open, and path_, which is kept for error texts
 * and outlives Close. Operations that need a descriptor answer EBADF while none is open. The
 * whole-file reads are built on Open, Seek and Read.
 */
#include "foundation/file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "foundation/os.h"
#include "os_error.h"
#include "sync_companion.h"

namespace {

// open(2) flags of an fopen-style mode, or -1 for a mode it does not know.
int FlagsOfMode(const char* mode) {
  if (mode == nullptr || mode[0] == '\0') return -1;
  bool plus = std::strchr(mode, '+') != nullptr;
  // The order of the suffixes is free: "rb+" and "r+b" both give O_RDWR, while "rw" gives -1.
  for (const char* c = mode + 1; *c != '\0'; ++c)
    if (*c != '+' && *c != 'b') return -1;
  switch (mode[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
  }
}

CZuError NotOpen(const FXCodeLocation& where) {
  return FXErrorUtil::ErrorWin32(where, EBADF, "File is not open");
}

}  // namespace

CZuFile::~CZuFile() {
  // A close error is lost here, so a caller that must know about it calls Close first.
  if (fd_ >= 0) FXOs::Get().Close(fd_);
}

CZuError CZuFile::Open(const std::string& path, const char* mode) {
  int flags = FlagsOfMode(mode);
  // Zero is a good result, since O_RDONLY is 0 on Linux; only a negative value marks a bad mode.
  if (flags < 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, EINVAL, "Bad open mode [%s] for [%s]",
                                   mode != nullptr ? mode : "(null)", path.c_str());
  // 0666 is narrowed by the process umask and counts only when the file is created.
  CZuError result = Open(path, flags, 0666);
  return result.IsError() ? result.Push(FX_HERE) : result;
}

CZuError CZuFile::Open(const std::string& path, int flags, int mode) {
  // One object holds one file at a time. When closing the old file fails, the new one is not
  // opened, yet the old descriptor is given up, so a second Open goes ahead.
  if (fd_ >= 0) {
    CZuError closed = Close();
    if (closed.IsError()) return closed.Push(FX_HERE, "Closing [%s] before opening [%s]",
                                             path_.c_str(), path.c_str());
  }
  // O_CLOEXEC is added whatever the caller passed, so the descriptor does not leak into a program
  // started by exec.
  int fd = FXOs::Get().Open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fxos::Failure(FX_HERE, errno, "open", path);
  fd_ = fd;
  path_ = path;
  return CZuError::Success();
}

CZuError CZuFile::Close() {
  if (fd_ < 0) return CZuError::Success();
  int fd = fd_;
  fd_ = -1;  // the descriptor is gone even when close reports an error
  if (FXOs::Get().Close(fd) != 0) return fxos::Failure(FX_HERE, errno, "close", path_);
  return CZuError::Success();
}

// Makes one successful read at most, so got may be less than len. Success with got at 0 means end
// of file when len is not 0.
CZuError CZuFile::Read(void* buffer, size_t len, size_t* got) {
  if (got != nullptr) *got = 0;
  if (fd_ < 0) return NotOpen(FX_HERE);
  ssize_t n;
  do {
    n = FXOs::Get().Read(fd_, buffer, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fxos::Failure(FX_HERE, errno, "read", path_);
  if (got != nullptr) *got = static_cast<size_t>(n);
  return CZuError::Success();
}

CZuError CZuFile::Write(const void* buffer, size_t len, size_t* written) {
  if (written != nullptr) *written = 0;
  if (fd_ < 0) return NotOpen(FX_HERE);
  const char* data = static_cast<const char*>(buffer);
  size_t done = 0;
  // A write may take only part of the data: with len 10 and 4 bytes taken, the next call starts at
  // data + 4 with 6 left. A len of 0 makes no call and succeeds.
  while (done < len) {
    ssize_t n = FXOs::Get().Write(fd_, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (written != nullptr) *written = done;
      return fxos::Failure(FX_HERE, err, "write", path_);
    }
    if (n == 0) {
      // No progress and no error: report it rather than loop for ever.
      if (written != nullptr) *written = done;
      return fxos::Failure(FX_HERE, EIO, "write", path_);
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return CZuError::Success();
}

CZuError CZuFile::ReadWholeFile(std::string& out) {
  out.clear();
  // Starts at offset 0 wherever earlier reads stopped, so the file must be seekable; the position
  // is left at the end.
  CZuError result = Seek(0, SEEK_SET);
  if (result.IsError()) return result.Push(FX_HERE);
  char chunk[65536];
  for (;;) {
    size_t got = 0;
    result = Read(chunk, sizeof chunk, &got);
    if (result.IsError()) return result.Push(FX_HERE);
    // Only an empty read ends the loop, as a short one may be followed by more. After an error,
    // out holds the bytes read so far.
    if (got == 0) return CZuError::Success();
    out.append(chunk, got);
  }
}

CZuError CZuFile::ReadWholeFile(const std::string& path, std::string& text) {
  text.clear();
  CZuFile file;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW refuses a link
  // as the last component.
  CZuError result = file.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  struct stat st {};
  if (!result.IsError() && FXOs::Get().Fstat(file.GetFD(), &st) == 0 && !S_ISREG(st.st_mode))
    result = FXErrorUtil::ErrorWin32(FX_HERE, EINVAL, "[%s] is not a regular file", path.c_str());
  if (!result.IsError()) result = file.ReadWholeFile(text);
  if (result.IsError()) return result.Push(FX_HERE);
  return CZuError::Success();
}

CZuError CZuFile::Flush() {
  if (fd_ < 0) return NotOpen(FX_HERE);
  if (FXOs::Get().Fsync(fd_) != 0) return fxos::Failure(FX_HERE, errno, "fsync", path_);
  return CZuError::Success();
}

void CZuFile::FlushTogether(CZuFile& first, CZuError& firstResult, CZuFile& second,
                            CZuError& secondResult) {
  fxos::SyncCompanion* companion = fxos::SyncCompanion::Get();
  // Without a companion that takes the job, both files are flushed here one after the other, and
  // each result is still set.
  if (companion == nullptr || !companion->Start(second, secondResult)) {
    firstResult = first.Flush();
    secondResult = second.Flush();
    return;
  }
  firstResult = first.Flush();
  // The caller's second and secondResult were handed to Start, so the return has to come after
  // Wait.
  companion->Wait();
}

CZuError CZuFile::Seek(int64_t offset, int whence, int64_t* newOffset) {
  if (fd_ < 0) return NotOpen(FX_HERE);
  off_t at = FXOs::Get().Lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return fxos::Failure(FX_HERE, errno, "lseek", path_);
  if (newOffset != nullptr) *newOffset = static_cast<int64_t>(at);
  return CZuError::Success();
}

// The file position does not move. After a cut from 100 to 10 bytes with the position at 100, the
// next Write leaves a gap that reads as zeros unless the caller seeks first or opened for append.
CZuError CZuFile::Truncate(int64_t length) {
  if (fd_ < 0) return NotOpen(FX_HERE);
  if (FXOs::Get().Ftruncate(fd_, static_cast<off_t>(length)) != 0)
    return fxos::Failure(FX_HERE, errno, "ftruncate", path_);
  return CZuError::Success();
}

CZuError CZuFile::Size(int64_t& size) const {
  if (fd_ < 0) return NotOpen(FX_HERE);
  struct stat st;
  if (FXOs::Get().Fstat(fd_, &st) != 0) return fxos::Failure(FX_HERE, errno, "fstat", path_);
  size = static_cast<int64_t>(st.st_size);
  return CZuError::Success();
}

CZuError CZuFile::Delete(const std::string& path, bool ignoreMissing) {
  if (FXOs::Get().Unlink(path.c_str()) == 0) return CZuError::Success();
  int err = errno;
  // ENOENT also comes back when a folder within the path is missing, so that counts as success
  // too.
  if (err == ENOENT && ignoreMissing) return CZuError::Success();
  return fxos::Failure(FX_HERE, err, "unlink", path);
}

CZuError CZuFile::GetTimes(const std::string& path, int64_t& ctime, int64_t& mtime,
                           int64_t& atime) {
  struct stat st;
  if (FXOs::Get().Stat(path.c_str(), &st) != 0) return fxos::Failure(FX_HERE, errno, "stat", path);
  // Whole seconds only; the fraction is dropped. Stat follows links, so these are the times of the
  // file a link leads to.
  ctime = static_cast<int64_t>(st.st_ctime);
  mtime = static_cast<int64_t>(st.st_mtime);
  atime = static_cast<int64_t>(st.st_atime);
  return CZuError::Success();
}
