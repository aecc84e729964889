// The OS seams of the tests of holding folders: a FUSE mount (which may
// make up inode numbers, and fail a mark of a held entry once), and a look
// at a cut-off job's holding folders in a sweep path that fails with EIO.
#pragma once

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/rename_flags_os.h"

namespace filebackuptest {

// A FUSE mount (its file system says so): with its backing file system's
// inode numbers, or, with renumber, none of its own (a file renamed through
// it gets another number, as an object-store mount's does). With failMark,
// its next rename to a "<name>.name-taken" fails with EIO.
class FuseOs : public testsupport::RenameFlagsOs {
 public:
  FuseOs() : RenameFlagsOs(false) {}
  bool renumber = false;
  bool failMark = false;

  int Fstatfs(int fd, struct statfs* st) override {
    const int rc = FXPosixOs::Fstatfs(fd, st);
    if (rc == 0) st->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }
  int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                unsigned int flags) override {
    if (MarkFails(to)) return -1;
    const int rc = RenameFlagsOs::Renameat2(fromDir, from, toDir, to, flags);
    Renamed(rc, toDir, to);
    return rc;
  }
  int Renameat(int fromDir, const char* from, int toDir, const char* to) override {
    if (MarkFails(to)) return -1;
    const int rc = FXPosixOs::Renameat(fromDir, from, toDir, to);
    Renamed(rc, toDir, to);
    return rc;
  }
  int Fstat(int fd, struct stat* st) override { return Shown(FXPosixOs::Fstat(fd, st), st); }
  int Fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
    return Shown(FXPosixOs::Fstatat(dirFd, name, st, flags), st);
  }

 private:
  bool MarkFails(const char* to) {
    if (!failMark || !std::string(to).ends_with(".name-taken")) return false;
    failMark = false;
    errno = EIO;
    return true;
  }
  void Renamed(int rc, int toDir, const char* to) {
    struct stat st {};
    if (rc == 0 && renumber && FXPosixOs::Fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
      renamed_.insert(st.st_ino);
  }
  int Shown(int rc, struct stat* st) const {
    if (rc == 0 && renamed_.count(st->st_ino) != 0) st->st_ino += 1000000007;
    return rc;
  }
  std::set<ino_t> renamed_;
};

// A look at job's holding folders in a sweep path fails (EIO), every time
// or, with once, the first time only: the listing of the path's holding
// folders, the opening of the job's earlier-form folder, the listing inside
// it, or the look at its record of held files.
class HoldingLookFailsOs : public FXPosixOs {
 public:
  enum class Look { kListing, kOpening, kInside, kRecord };
  HoldingLookFailsOs(Look look, const std::string& sweep, long long job, bool once = false)
      : look_(look), holding_(".collecttot_held_" + std::to_string(job)),
        record_("_" + std::to_string(job) + ".items"), once_(once) {
    const std::string listed = look == Look::kInside ? sweep + "/" + holding_ : sweep;
    EXPECT_EQ(::stat(listed.c_str(), &listed_), 0) << listed;
  }
  DIR* OpenDirAt(int dirFd) override {
    struct stat st {};
    if ((look_ == Look::kListing || look_ == Look::kInside) && ::fstat(dirFd, &st) == 0 &&
        st.st_dev == listed_.st_dev && st.st_ino == listed_.st_ino && Fails())
      return nullptr;
    return FXPosixOs::OpenDirAt(dirFd);
  }
  int Openat(int dirFd, const char* name, int flags, mode_t mode) override {
    if (look_ == Look::kOpening && holding_ == name && Fails()) return -1;
    return FXPosixOs::Openat(dirFd, name, flags, mode);
  }
  int Lstat(const char* path, struct stat* st) override {
    const std::string looked = path;
    if (look_ == Look::kRecord && looked.find("/JobResults/HeldFiles/") != std::string::npos &&
        looked.ends_with(record_) && Fails())
      return -1;
    return FXPosixOs::Lstat(path, st);
  }

 private:
  bool Fails() {
    if (failed_ && once_) return false;
    failed_ = true;
    errno = EIO;
    return true;
  }
  Look look_;
  std::string holding_;
  std::string record_;
  bool once_;
  bool failed_ = false;
  struct stat listed_ {};
};

}  // namespace filebackuptest
