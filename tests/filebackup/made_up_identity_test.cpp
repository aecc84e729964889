// The checked removal on shares that make up a file's status-change time
// and inode number (sshfs and object-store mounts: the status-change time
// is the modification time, one number per path; FUSE caches attributes):
// the probe of a sweep path tells them, and there only the bytes' CRC-32
// recorded at the backup proves a file, read once. And the smaller roads of
// the moves: a failed look at a held file, a slot gone under a move, a
// restore copy's name taken by the rename, link failures that are not a
// refusal, and a quit during a read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "filebackup/backed_up_items.h"
#include "filebackup/checked_removal.h"
#include "filebackup/holding_folders.h"
#include "filebackup/share_identity.h"
#include "filebackup_fixture.h"
#include "foundation/crc.h"
#include "foundation/os.h"
#include "runtime/log_writer.h"
#include "runtime/quit_flag_checker.h"
#include "testsupport/rename_flags_os.h"

namespace filebackuptest {
namespace {

// What a file open as fd is named now ("" when not known).
std::string PathOfFd(int fd) {
  char buffer[4096];
  const ssize_t got =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

bool Held(const std::string& path) { return path.find("/.collecttot_held_") != std::string::npos; }

// A share that refuses rename flags and, as set, makes up times and
// numbers or breaks one call.
class ShareOs : public testsupport::RenameFlagsOs {
 public:
  explicit ShareOs(bool refuseFlags = true) : RenameFlagsOs(refuseFlags) {}
  bool madeUp = false;            // ctime reported as mtime, one inode number for every file
  bool fuse = false;              // the file system reports itself a FUSE mount
  bool renumberRenamed = false;   // a renamed file reports another inode number
  bool noProbe = false;           // no file can be made whose name is a probe's
  int linkErrno = 0;              // links fail so: always, or once with linkOnce
  bool linkOnce = false;
  int probeLinkErrno = 0;         // the probe's links fail so: always, or once with linkOnce
  bool heldReadFails = false;     // reading a held file fails with EIO
  bool slotGoes = false;          // the slot is removed just before the move into it
  std::string takeName;           // put at that name just before a move onto it
  std::atomic<bool>* quitAtRead = nullptr;  // set at the first read of a held file
  bool writeAtRead = false;       // 4 KiB rewritten at offset 0 after a held file's first chunk
  std::atomic<size_t> bytesRead{0};

  int Fstat(int fd, struct stat* st) override { return Shown(FXPosixOs::Fstat(fd, st), st); }
  int Fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
    return Shown(FXPosixOs::Fstatat(dirFd, name, st, flags), st);
  }
  int Fstatfs(int fd, struct statfs* st) override {
    const int rc = FXPosixOs::Fstatfs(fd, st);
    if (rc == 0 && fuse) st->f_type = FUSE_SUPER_MAGIC;
    return rc;
  }
  int Openat(int dirFd, const char* name, int flags, mode_t mode) override {
    if (noProbe && std::string(name).rfind(".collecttot_probe_", 0) == 0) {
      errno = EROFS;
      return -1;
    }
    return FXPosixOs::Openat(dirFd, name, flags, mode);
  }
  ssize_t Read(int fd, void* buffer, size_t len) override {
    const std::string path = PathOfFd(fd);
    if (Held(path) && quitAtRead != nullptr) quitAtRead->store(true);
    if (Held(path) && heldReadFails) {
      errno = EIO;
      return -1;
    }
    const ssize_t got = FXPosixOs::Read(fd, buffer, len);
    if (got > 0) bytesRead += static_cast<size_t>(got);
    if (Held(path) && writeAtRead && got > 0) {
      writeAtRead = false;
      const std::string bytes(4096, 'W');
      const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (writer < 0 || ::pwrite(writer, bytes.data(), bytes.size(), 0) != 4096) std::abort();
      ::close(writer);
    }
    return got;
  }
  int Linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
    Intrude(toDir, to);
    int& failing = std::string(from).rfind(".collecttot_probe_", 0) != 0 ? linkErrno
                                                                         : probeLinkErrno;
    if (failing != 0) {
      const int code = failing;
      if (linkOnce) failing = 0;
      errno = code;
      return -1;
    }
    return FXPosixOs::Linkat(fromDir, from, toDir, to, flags);
  }
  int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                unsigned int flags) override {
    Intrude(toDir, to);
    return RenameFlagsOs::Renameat2(fromDir, from, toDir, to, flags);
  }
  int Renameat(int fromDir, const char* from, int toDir, const char* to) override {
    Intrude(toDir, to);
    const int rc = FXPosixOs::Renameat(fromDir, from, toDir, to);
    struct stat st {};
    if (rc == 0 && renumberRenamed && FXPosixOs::Fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
      renumbered_.push_back(st.st_ino);
    return rc;
  }

 private:
  int Shown(int rc, struct stat* st) {
    if (rc != 0 || !S_ISREG(st->st_mode)) return rc;
    if (madeUp) {
      st->st_ctim = st->st_mtim;
      st->st_ino = 4242;
    }
    for (const ino_t inode : renumbered_)
      if (st->st_ino == inode) st->st_ino += 1000000007;
    return rc;
  }
  // What a move onto to below dirFd meets: the slot gone, or the name taken.
  void Intrude(int dirFd, const char* to) {
    const std::string folder = PathOfFd(dirFd);
    if (slotGoes && Held(folder)) {
      slotGoes = false;
      (void)::rmdir(folder.c_str());
    }
    if (!takeName.empty() && to == takeName) {
      takeName.clear();
      FILE* file = std::fopen((folder + "/" + to).c_str(), "w");
      std::fputs("the agent's", file);
      std::fclose(file);
    }
  }
  std::vector<ino_t> renumbered_;
};

class MadeUpIdentityTest : public SweepPathTest {
 protected:
  I2::BackedUpItem Item(const std::string& path) const { return SweepPathTest::Item(path, true); }
  // The names in the sweep path, holding folders and probes included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sweep_))
      names.push_back(entry.path().string().substr(sweep_.size() + 1));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Another file's bytes at path, of its size, its modification time put
  // back: rewritten in place, or a new file renamed over it.
  void ChangeKeepingTimes(const std::string& path, bool renameOver) const {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::string bytes(static_cast<size_t>(st.st_size), 'N');
    const std::string target = renameOver ? path + ".next" : path;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    if (renameOver) {
      ASSERT_EQ(::rename(target.c_str(), path.c_str()), 0);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void Reset() {
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
};

TEST_F(MadeUpIdentityTest, TheProbeTellsWhereTimesOrNumbersAreMadeUp) {
  struct Row {
    const char* name;
    void (*set)(ShareOs&);
    bool madeUp;
  };
  const Row rows[] = {
      {"a local file system", [](ShareOs&) {}, false},
      {"status-change times that follow the modification time", [](ShareOs& os) { os.madeUp = true; },
       true},
      {"a renamed file renumbered", [](ShareOs& os) { os.renumberRenamed = true; }, true},
      {"a FUSE mount", [](ShareOs& os) { os.fuse = true; }, true},
      {"no probe can be made", [](ShareOs& os) { os.noProbe = true; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShareOs os(false);
    row.set(os);
    FXOsOverride seam(os);
    const I2::SweepFolderPtr folder = Folder();
    EXPECT_EQ(I2::IdentityMadeUp(*folder, kJob), row.madeUp);
    EXPECT_EQ(I2::IdentityMadeUp(*folder, kJob), row.madeUp) << "kept for the job";
    EXPECT_EQ(Names(), std::vector<std::string>{}) << "the probe leaves nothing";
    EXPECT_FALSE(folder->LinksRefused());
  }
}

// Links are noted refused only where the probe's link answers that they
// are not supported there (or EIO twice, as object-store mounts answer
// every link); and another process with this one's process id probing the
// same share takes none of its names.
TEST_F(MadeUpIdentityTest, TheProbeNotesLinksRefusedOnlyWhereTheyAreNotSupported) {
  struct Row {
    const char* name;
    int code;
    bool once;
    bool refused;
  };
  const Row rows[] = {
      {"links taken", 0, false, false},
      {"not supported", EOPNOTSUPP, false, true},
      {"not permitted on a file of the job's own", EPERM, false, true},
      {"EIO to every link", EIO, false, true},
      {"one transient EIO", EIO, true, false},
      {"a name taken", EEXIST, false, false},
      {"no space", ENOSPC, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShareOs os(false);
    os.probeLinkErrno = row.code;
    os.linkOnce = row.once;
    FXOsOverride seam(os);
    const I2::SweepFolderPtr folder = Folder();
    EXPECT_FALSE(I2::IdentityMadeUp(*folder, kJob));
    EXPECT_EQ(folder->LinksRefused(), row.refused);
  }
  // The names a probe of another machine's host of the same process id
  // would have taken by the process id and a count alone.
  for (int n = 0; n < 256; ++n)
    for (const char* part : {"", ".link", ".renamed"})
      MakeFile(sweep_ + "/.collecttot_probe_" + std::to_string(::getpid()) + "_" +
                   std::to_string(n) + part + ".part",
               "another machine's");
  const size_t laid = Names().size();
  EXPECT_FALSE(I2::IdentityMadeUp(*Folder(), kJob)) << "its probe made under names of its own";
  EXPECT_EQ(Names().size(), laid);
}

// A dump untouched, one rewritten in place and one renamed over, sizes and
// modification times kept, on a share whose numbers and times say nothing:
// the untouched one goes, the others stay with their new bytes, and each
// file is read once.
TEST_F(MadeUpIdentityTest, WhereTimesAndNumbersAreMadeUpOnlyTheBytesProveReadOnce) {
  for (const bool madeUp : {true, false}) {
    SCOPED_TRACE(madeUp ? "made up" : "a local file system");
    const std::vector<std::string> paths = {sweep_ + "/100/a.sql", sweep_ + "/100/b.sql",
                                            sweep_ + "/100/c.sql"};
    std::vector<I2::BackedUpItem> items;
    for (const std::string& path : paths) {
      MakeFile(path, "dumped " + path);
      items.push_back(Item(path));
    }
    ChangeKeepingTimes(paths[1], false);
    ChangeKeepingTimes(paths[2], true);
    ShareOs os;
    os.madeUp = madeUp;
    LogWriterTap tap;
    {
      FXOsOverride seam(os);
      const I2::SweepFolderPtr folder = Folder();
      ASSERT_EQ(I2::IdentityMadeUp(*folder, kJob), madeUp);
      for (size_t n = 0; n < paths.size(); ++n)
        EXPECT_EQ(I2::RemoveBackedUpItem(*folder, items[n], kJob, "dump file  "), n == 0);
    }
    EXPECT_FALSE(There(paths[0]));
    for (size_t n = 1; n < paths.size(); ++n) {
      EXPECT_EQ(Slurp(paths[n]), std::string(items[n].identity.size, 'N')) << paths[n];
      EXPECT_EQ(tap.Count("Keeping [" + paths[n] +
                          "]: it is not the file that was backed up (its bytes differ)"),
                1u);
    }
    if (madeUp) {
      size_t total = 0;
      for (const I2::BackedUpItem& item : items) total += item.identity.size;
      EXPECT_EQ(os.bytesRead.load(), total) << "each file read once";
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"100", "100/b.sql", "100/c.sql"}));
    Reset();
  }
}

// The smaller roads of a removal or a rename to a restore copy: each ends
// with the file at its name, nothing held, and the outcome and error said.
TEST_F(MadeUpIdentityTest, EveryRoadOfTheMovesEndsWithTheFileAtItsName) {
  struct Row {
    const char* name;
    void (*set)(ShareOs&);
    bool rename;
    I2::CheckedOutcome outcome;
    bool failed;
    std::string atNewName;
    bool linksRefused;
  };
  const Row rows[] = {
      {"a failed read of the held file: put back, the error said",
       [](ShareOs& os) {
         os.madeUp = true;
         os.heldReadFails = true;
       },
       false, I2::CheckedOutcome::kChanged, true, "", false},
      {"the slot removed under the move: not gone, the error said",
       [](ShareOs& os) { os.slotGoes = true; }, false, I2::CheckedOutcome::kChanged, true, "",
       false},
      {"the restore copy's name taken by the rename: a name taken",
       [](ShareOs& os) { os.takeName = "a.bak.txf"; }, true, I2::CheckedOutcome::kNameTaken,
       false, "the agent's", false},
      {"one transient EIO of a link: that move alone fails",
       [](ShareOs& os) {
         os.linkErrno = EIO;
         os.linkOnce = true;
       },
       true, I2::CheckedOutcome::kChanged, true, "", false},
      {"a link not supported: remembered, the rename made once its name is free",
       [](ShareOs& os) { os.linkErrno = EOPNOTSUPP; }, true, I2::CheckedOutcome::kDone, false,
       "log bytes", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = sweep_ + "/100/a.bak";
    MakeFile(path, "log bytes");
    const I2::BackedUpItem item = Item(path);
    ShareOs os;
    row.set(os);
    I2::CheckedOutcome outcome = I2::CheckedOutcome::kGone;
    CZuError err;
    bool linksRefused = false;
    {
      FXOsOverride seam(os);
      const I2::SweepFolderPtr folder = Folder();
      BackedUpFileIdentity after;
      err = row.rename ? I2::RenameCheckedFile(*folder, item, "a.bak.txf", kJob, outcome, after)
                       : I2::RemoveCheckedFile(*folder, item, kJob, outcome);
      linksRefused = folder->LinksRefused();
    }
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(err.IsError(), row.failed) << err.AsString();
    EXPECT_EQ(There(path) ? Slurp(path) : "", row.outcome == I2::CheckedOutcome::kDone ? "" : "log bytes");
    EXPECT_EQ(There(path + ".txf") ? Slurp(path + ".txf") : "", row.atNewName);
    EXPECT_EQ(linksRefused, row.linksRefused);
    for (const std::string& name : Names())
      EXPECT_EQ(name.find(".collecttot_held_"), std::string::npos) << "held: " << name;
    Reset();
  }
}

// A writer that had the file open rewrites bytes the proof's read has
// passed, its size kept: where only the bytes prove (times made up, or a
// FUSE mount that keeps them), the file is not proven this time and stays
// at its name with its new bytes.
TEST_F(MadeUpIdentityTest, AWriteDuringTheReadOfTheProofKeepsTheFile) {
  struct Row {
    const char* name;
    void (*set)(ShareOs&);
  };
  const Row rows[] = {
      {"times and numbers made up", [](ShareOs& os) { os.madeUp = true; }},
      {"a FUSE mount", [](ShareOs& os) { os.fuse = true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = sweep_ + "/100/a.sql";
    MakeFile(path, std::string(256 << 10, 'd'));
    // Its time an hour back, so that the write moves it whatever the
    // clock's grain.
    const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const I2::BackedUpItem item = Item(path);
    ShareOs os;
    row.set(os);
    os.writeAtRead = true;
    LogWriterTap tap;
    {
      FXOsOverride seam(os);
      EXPECT_FALSE(I2::RemoveBackedUpItem(*Folder(), item, kJob, "dump file  "));
    }
    EXPECT_FALSE(os.writeAtRead) << "written during the read";
    EXPECT_EQ(Slurp(path), std::string(4096, 'W') + std::string((256 << 10) - 4096, 'd'));
    EXPECT_EQ(tap.Count("Keeping [" + path + "] for now: it was written while it was read"), 1u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"100", "100/a.sql"}));
    Reset();
  }
}

// A job told to quit stops reading a file it proves: the file stays at its
// name.
TEST_F(MadeUpIdentityTest, AQuitStopsTheReadOfAFileItProves) {
  const std::string path = sweep_ + "/a.sql";
  MakeFile(path, std::string(1 << 20, 'd'));
  const I2::BackedUpItem item = Item(path);
  std::atomic<bool> quit{false};
  ShareOs os;
  os.madeUp = true;
  os.quitAtRead = &quit;
  I2::CheckedOutcome outcome = I2::CheckedOutcome::kGone;
  CZuError err;
  {
    FXOsOverride seam(os);
    err = I2::RemoveCheckedFile(*Folder(I2::Utils::QuitFlagChecker_t(&quit)), item, kJob, outcome);
  }
  EXPECT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("Quit flag passed in"), std::string::npos) << err.AsString();
  EXPECT_LT(os.bytesRead.load(), item.identity.size) << "not read whole";
  EXPECT_EQ(Slurp(path), std::string(1 << 20, 'd'));
  EXPECT_EQ(Names(), std::vector<std::string>{"a.sql"});
}

}  // namespace
}  // namespace filebackuptest
