// CZuFile: one open file, closed by the destructor. Every call goes through
// the OS seam (foundation/os.h), so tests can inject faults such as ENOSPC.
// Not shared between threads: one owner uses it at a time (FlushTogether
// lends one file to the library's sync thread for the span of the call).
// Failures are ErrorWin32/ErrorErrNo results whose GetErrNo is the errno
// (2 for a missing file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error.h"

class CZuFile {
 public:
  CZuFile() = default;
  ~CZuFile();
  CZuFile(const CZuFile&) = delete;
  CZuFile& operator=(const CZuFile&) = delete;

  // fopen-style modes: "r", "r+", "w", "w+", "a", "a+", "ab+" ("b" ignored).
  CZuError Open(const std::string& path, const char* mode);
  // open(2)-style flags (O_RDONLY, O_WRONLY|O_CREAT, ...) and permission bits.
  CZuError Open(const std::string& path, int flags, int mode);
  bool IsValid() const { return fd_ >= 0; }
  CZuError Close();

  // Reads up to len bytes; *got receives the count (0 at end of file).
  CZuError Read(void* buffer, size_t len, size_t* got);
  // Writes all len bytes or fails; *written (optional) receives the count.
  CZuError Write(const void* buffer, size_t len, size_t* written);
  // The whole file from its start.
  CZuError ReadWholeFile(std::string& out);
  // The whole regular file at path (opened read-only for the call, no link
  // followed at the last component, never blocking on a FIFO); a missing
  // file gives GetErrNo 2, anything but a regular file error 22.
  static CZuError ReadWholeFile(const std::string& path, std::string& text);
  CZuError Flush();  // fsync: the bytes are on disk when it succeeds
  // Flushes two open files at once: second on the library's sync thread
  // while the calling thread flushes first, so that the file system can
  // make both durable in one commit; returns when both are done, each
  // outcome in its result. While that thread serves another call (or has
  // none), the caller flushes both in turn.
  static void FlushTogether(CZuFile& first, CZuError& firstResult, CZuFile& second,
                            CZuError& secondResult);
  CZuError Seek(int64_t offset, int whence, int64_t* newOffset = nullptr);
  CZuError Truncate(int64_t length);
  CZuError Size(int64_t& size) const;
  const std::string& Path() const { return path_; }
  // The descriptor, -1 while no file is open.
  int GetFD() const { return fd_; }
  // The path given to the last successful Open.
  const std::string& GetName() const { return path_; }

  // Removes a file. A missing file is an error with errno 2 unless
  // ignoreMissing is true.
  static CZuError Delete(const std::string& path, bool ignoreMissing);
  // Creation (status change), modification and access times, in seconds
  // since the epoch, in this order.
  static CZuError GetTimes(const std::string& path, int64_t& ctime, int64_t& mtime,
                           int64_t& atime);

 private:
  int fd_ = -1;
  std::string path_;
};
