// ChangeAfterBackup: a file changed behind a job's back as an agent may
// change it, its access and modification times put back as `touch -r` puts
// them: another file of the same size renamed over it, its bytes rewritten
// in place, or cut to half its size. Test threads only; failures are test
// failures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testsupport/wait_until.h"

namespace testsupport {

enum class FileChange { kRenameOver, kRewriteInPlace, kTruncate };

inline const char* FileChangeName(FileChange change) {
  switch (change) {
    case FileChange::kRenameOver: return "renamed over";
    case FileChange::kRewriteInPlace: return "rewritten in place";
    case FileChange::kTruncate: return "truncated";
  }
  return "";
}

// Returns once the file's status-change time differs from the one it had
// (the kernel's file clock is coarse: a change within one tick keeps it).
inline void ChangeAfterBackup(const std::string& path, FileChange change) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
  const std::string bytes(static_cast<size_t>(before.st_size), 'N');
  if (change == FileChange::kRenameOver) {
    const std::string next = path + ".next";
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (change == FileChange::kRewriteInPlace)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    else
      ASSERT_EQ(::ftruncate(fd, before.st_size / 2), 0);
    ::close(fd);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  WaitUntil(
      [&] {
        struct stat now {};
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 &&
               ::stat(path.c_str(), &now) == 0 &&
               (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                now.st_ctim.tv_nsec != before.st_ctim.tv_nsec || now.st_ino != before.st_ino);
      },
      kWaitGuard, "the status-change time of " + path + " to move");
}

}  // namespace testsupport
