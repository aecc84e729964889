// The checked removal on shares that do not keep what a local file system
// keeps: inode numbers that change when a file is renamed (object-store
// FUSE mounts, CIFS without server inode numbers), hard links refused, a
// file's status-change time moved after its rename (a deferred unlink).
// Every road ends: nothing stays held while its name is free, and the file
// on media is proven by its bytes where its number or its times moved.
// And the holding folders of a cut-off job whatever their form: settled by
// proof, never by a guess.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "filebackup/backed_up_items.h"
#include "filebackup/checked_removal.h"
#include "filebackup/held_files_record.h"
#include "filebackup/holding_folders.h"
#include "filebackup_fixture.h"
#include "held_seams.h"
#include "foundation/crc.h"
#include "foundation/os.h"
#include "runtime/log_writer.h"
#include "testsupport/rename_flags_os.h"

namespace filebackuptest {
namespace {

// A share that refuses rename flags (EINVAL) and hard links (EIO), and
// gives a file a new inode number once it has been renamed; with
// `replace`, the file named so is replaced right after the job's check of
// it.
class RenumberingOs : public testsupport::RenameFlagsOs {
 public:
  std::string replace;

  int Linkat(int, const char*, int, const char*, int) override {
    errno = EIO;
    return -1;
  }
  int Renameat(int fromDir, const char* from, int toDir, const char* to) override {
    const int rc = FXPosixOs::Renameat(fromDir, from, toDir, to);
    struct stat st {};
    if (rc == 0 && FXPosixOs::Fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard<std::mutex> guard(lock_);
      renamed_.insert(st.st_ino);
    }
    return rc;
  }
  int Fstat(int fd, struct stat* st) override {
    const int rc = FXPosixOs::Fstat(fd, st);
    if (rc == 0 && !replace.empty() && S_ISREG(st->st_mode)) {
      struct stat there {};
      if (::stat(replace.c_str(), &there) == 0 && there.st_ino == st->st_ino) {
        const std::string next = replace + ".next";
        FILE* file = std::fopen(next.c_str(), "w");
        std::fputs("replacement", file);
        std::fclose(file);
        (void)::rename(next.c_str(), replace.c_str());
        replace.clear();
      }
    }
    return Renumbered(rc, st);
  }
  int Fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
    return Renumbered(FXPosixOs::Fstatat(dirFd, name, st, flags), st);
  }

 private:
  int Renumbered(int rc, struct stat* st) {
    std::lock_guard<std::mutex> guard(lock_);
    if (rc == 0 && renamed_.count(st->st_ino) != 0) st->st_ino += 1000000007;
    return rc;
  }
  std::mutex lock_;
  std::set<ino_t> renamed_;
};

class ShareRemovalTest : public SweepPathTest {
 protected:
  // The item a backup recorded of path, with its bytes' CRC-32 or without.
  I2::BackedUpItem Item(const std::string& path, bool crc = true) const {
    return SweepPathTest::Item(path, crc);
  }
  // Every file below the sweep path's holding folders.
  std::vector<std::string> HeldFiles() const {
    std::vector<std::string> held;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sweep_)) {
      const std::string below = entry.path().string().substr(sweep_.size() + 1);
      if (below.rfind(".collecttot_held_", 0) == 0 && entry.is_regular_file())
        held.push_back(below);
    }
    return held;
  }
  // Moves path's bytes to text keeping its size and times (a rewrite a
  // writer hid).
  void RewriteKeepingTimes(const std::string& path, const std::string& text) const {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(ShareRemovalTest, OnAShareThatRenumbersAndRefusesLinksEveryRoadEnds) {
  struct Row {
    const char* name;
    bool crc;         // the backup recorded the bytes' CRC-32
    bool rename;      // to <file>.txf, else removed
    bool replace;     // another file put in its place after the check
    I2::CheckedOutcome outcome;
    std::string atName;     // what the name holds after ("" gone)
    std::string atNewName;  // what <file>.txf holds after
  };
  const Row rows[] = {
      {"removal, proven by its bytes", true, false, false, I2::CheckedOutcome::kDone, "", ""},
      {"removal without a recorded CRC: back at its name", false, false, false,
       I2::CheckedOutcome::kChanged, "log bytes", ""},
      {"restore copy, proven by its bytes", true, true, false, I2::CheckedOutcome::kDone, "",
       "log bytes"},
      {"another file in its place: back at its name", true, false, true,
       I2::CheckedOutcome::kChanged, "replacement", ""},
      {"another file in its place of a rename: back at its name", true, true, true,
       I2::CheckedOutcome::kChanged, "replacement", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = sweep_ + "/100/a.bak";
    MakeFile(path, "log bytes");
    const I2::BackedUpItem item = Item(path, row.crc);
    RenumberingOs os;
    if (row.replace) os.replace = path;
    I2::CheckedOutcome outcome = I2::CheckedOutcome::kGone;
    {
      FXOsOverride seam(os);
      BackedUpFileIdentity after;
      const CZuError err =
          row.rename ? I2::RenameCheckedFile(*Folder(), item, "a.bak.txf", kJob, outcome, after)
                     : I2::RemoveCheckedFile(*Folder(), item, kJob, outcome);
      EXPECT_FALSE(err.IsError()) << err.AsString();
    }
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(There(path) ? Slurp(path) : "", row.atName);
    EXPECT_EQ(There(path + ".txf") ? Slurp(path + ".txf") : "", row.atNewName);
    EXPECT_EQ(HeldFiles(), std::vector<std::string>{}) << "nothing held while its name is free";
    EXPECT_FALSE(There(sweep_ + "/" + I2::HoldingFolderName(kJob)));
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// A restore copy whose status-change time moved after the rename that made
// it (a share's deferred unlink of the name it was linked from) is still
// the copy recorded, by its bytes; without them it stays.
TEST_F(ShareRemovalTest, ARestoreCopyWhoseTimesMovedAfterItsRenameGoesByItsBytes) {
  for (const bool crc : {true, false}) {
    SCOPED_TRACE(crc ? "its bytes' CRC recorded" : "no CRC recorded");
    const std::string path = sweep_ + "/a.bak";
    MakeFile(path, "log bytes");
    const I2::BackedUpItem item = Item(path, crc);
    testsupport::RenameFlagsOs os;
    FXOsOverride seam(os);
    I2::CheckedOutcome outcome = I2::CheckedOutcome::kGone;
    BackedUpFileIdentity after;
    ASSERT_FALSE(
        I2::RenameCheckedFile(*Folder(), item, "a.bak.txf", kJob, outcome, after).IsError());
    ASSERT_EQ(outcome, I2::CheckedOutcome::kDone);
    // Recorded before the deferred unlink moved its status-change time.
    I2::BackedUpItem copy{path + ".txf", after, item.crc32};
    copy.identity.ctimeSec -= 1;
    ASSERT_FALSE(I2::RemoveCheckedFile(*Folder(), copy, kJob, outcome).IsError());
    EXPECT_EQ(outcome, crc ? I2::CheckedOutcome::kDone : I2::CheckedOutcome::kChanged);
    EXPECT_EQ(There(path + ".txf"), !crc);
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// Holding folders of a cut-off job, whatever their form: an earlier
// release's (no record; entries at their paths) settled by the cut-off
// job's records of backed-up items, this release's without its record
// left held (never moved into an agent's folder named like a slot), and a
// held entry rewritten in place with its times kept not taken for the file
// on media.
TEST_F(ShareRemovalTest, HoldingFoldersOfACutOffJobAreSettledByProofOnly) {
  constexpr int64_t kCut = 300;
  CreateJob(kCut);
  const std::string earlier = sweep_ + "/.collecttot_held_" + std::to_string(kCut);
  // The earlier release moved these (by rename: the same inodes) before the
  // cut; the cut-off job's record names the first two as backed up.
  MakeFile(sweep_ + "/100/a.sql", "dumped a");
  MakeFile(sweep_ + "/100/b.sql", "dumped b");
  MakeFile(sweep_ + "/100/c.sql", "never backed up c");
  Recorded(kCut, {Item(sweep_ + "/100/a.sql"), Item(sweep_ + "/100/b.sql")});
  MakeDir(earlier + "/100");
  std::filesystem::rename(sweep_ + "/100/a.sql", earlier + "/100/a.sql");
  std::filesystem::rename(sweep_ + "/100/b.sql", earlier + "/100/b.sql.name-taken");
  std::filesystem::rename(sweep_ + "/100/c.sql", earlier + "/100/c.sql");
  MakeFile(sweep_ + "/100/a.sql", "the agent's new a");
  MakeFile(sweep_ + "/100/b.sql", "the agent's new b");

  // This release's holding folder of another cut-off job, ended, its record
  // gone: slot 1 holds a dump, and the agent has a folder named 1.
  CreateJob(kCut + 1, true);
  const std::string slots = sweep_ + "/" + I2::HoldingFolderName(kCut + 1);
  MakeFile(slots + "/1/d.sql", "held d");
  MakeDir(sweep_ + "/1");

  // A third cut-off job's record names its held a.sql, rewritten in place
  // since with its size and times kept.
  const std::string third = sweep_ + "/" + I2::HoldingFolderName(kCut + 2);
  MakeFile(sweep_ + "/200/e.sql", "dumped e");
  const I2::BackedUpItem e = Item(sweep_ + "/200/e.sql");
  I2::HeldFilesRecord held;
  ASSERT_FALSE(I2::HeldFilesRecord::Load(sweep_, kCut + 2, held).IsError());
  held.Entries()[1] = {"", e};
  ASSERT_FALSE(held.Save().IsError());
  MakeDir(third + "/1");
  std::filesystem::rename(sweep_ + "/200/e.sql", third + "/1/e.sql");
  RewriteKeepingTimes(third + "/1/e.sql", "DUMPED e");

  LogWriterTap tap;
  I2::RestoreHeldFiles(*Folder(), kCut + 10);
  EXPECT_EQ(Slurp(sweep_ + "/100/a.sql"), "the agent's new a") << "the stale dump is not back";
  EXPECT_EQ(Slurp(sweep_ + "/100/b.sql"), "the agent's new b");
  EXPECT_FALSE(There(earlier + "/100/a.sql") || There(earlier + "/100/b.sql.name-taken"))
      << "proven: removed";
  EXPECT_EQ(Slurp(sweep_ + "/100/c.sql"), "never backed up c") << "not proven: back";
  EXPECT_FALSE(There(earlier));
  EXPECT_EQ(Slurp(slots + "/1/d.sql"), "held d") << "no record: it stays";
  EXPECT_FALSE(There(sweep_ + "/1/d.sql")) << "nothing moved into the agent's folder";
  EXPECT_EQ(tap.Count("no record of the job says where it came from"), 1u);
  EXPECT_EQ(Slurp(sweep_ + "/200/e.sql"), "DUMPED e") << "its bytes differ: back";
  EXPECT_FALSE(There(third));
}

// A dump an earlier release held without recording its bytes' CRC-32, the
// agent's newer file at its name since: where the held dump is proven (its
// inode number, kept on a local folder and on a FUSE mount passing its
// backing numbers on) it goes; where nothing proves it, it never goes back
// to that name, even once the newer file was backed up and removed.
TEST_F(ShareRemovalTest, AHeldDumpNothingProvesNeverGoesBackToANameTakenSinceTheCut) {
  struct Row {
    const char* name;
    bool fuse;
    bool renumber;
    bool proven;
  };
  const Row rows[] = {
      {"a local folder", false, false, true},
      {"a FUSE mount that keeps inode numbers", true, false, true},
      {"a FUSE mount that makes them up", true, true, false},
  };
  constexpr int64_t kCut = 500;
  CreateJob(kCut);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dump = sweep_ + "/100/a.sql";
    const std::string earlier = sweep_ + "/.collecttot_held_" + std::to_string(kCut);
    MakeFile(dump, "dumped a");
    Recorded(kCut, {Item(dump, false)});
    MakeDir(earlier + "/100");
    std::filesystem::rename(dump, earlier + "/100/a.sql");
    MakeFile(dump, "the agent's new a");
    FuseOs os;
    os.renumber = row.renumber;
    LogWriterTap tap;
    for (const int64_t job : {kCut + 10, kCut + 11}) {
      {
        std::unique_ptr<FXOsOverride> seam;
        if (row.fuse) seam = std::make_unique<FXOsOverride>(os);
        I2::RestoreHeldFiles(*Folder(), job);
      }
      // The newer file is backed up and removed after the first job.
      if (job == kCut + 10) {
        EXPECT_EQ(Slurp(dump), "the agent's new a");
        std::filesystem::remove(dump);
      }
    }
    EXPECT_FALSE(There(dump)) << "the old bytes are not back at the name";
    EXPECT_EQ(tap.Count("Removed [" + dump + "], held by cut-off job [500]"), row.proven ? 1u : 0u);
    EXPECT_EQ(HeldFiles(), row.proven ? std::vector<std::string>{}
                                      : std::vector<std::string>{".collecttot_held_500/100/a.sql.name-taken"});
    EXPECT_EQ(tap.Count("[" + dump + "] stays in the holding folder"), row.proven ? 0u : 2u);
    ASSERT_FALSE(I2::RemoveBackedUpItemRecords(kCut).IsError());
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// A dump an earlier release held that nothing proves (a FUSE mount making
// up inode numbers), a "<name>.name-taken" beside it (that release's own
// mark of another entry, or any file of that name): its name held another
// file since the cut, so it never goes back there, whether its name is
// taken at the next job or free; the two stay, named.
TEST_F(ShareRemovalTest, AHeldDumpNothingProvesWithAMarkBesideItNeverGoesBack) {
  const struct {
    const char* name;
    bool agentsFile;  // the agent's newer file at its name, backed up and removed after a job
  } rows[] = {{"its name taken, then free", true}, {"its name free", false}};
  constexpr int64_t kCut = 700;
  CreateJob(kCut);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dump = sweep_ + "/100/a.sql";
    const std::string earlier = ".collecttot_held_" + std::to_string(kCut);
    MakeFile(dump, "dumped a");
    Recorded(kCut, {Item(dump, false)});
    MakeDir(sweep_ + "/" + earlier + "/100");
    FuseOs os;
    os.renumber = true;
    {
      // Held through the mount: its number is another since.
      FXOsOverride seam(os);
      ASSERT_EQ(FXOs::Get().Renameat(AT_FDCWD, dump.c_str(), AT_FDCWD,
                                     (sweep_ + "/" + earlier + "/100/a.sql").c_str()),
                0);
    }
    MakeFile(sweep_ + "/" + earlier + "/100/a.sql.name-taken", "an older a");
    if (row.agentsFile) MakeFile(dump, "the agent's new a");
    LogWriterTap tap;
    for (const int64_t job : {kCut + 10, kCut + 11}) {
      {
        FXOsOverride seam(os);
        I2::RestoreHeldFiles(*Folder(), job);
      }
      if (job == kCut + 10 && row.agentsFile) {
        EXPECT_EQ(Slurp(dump), "the agent's new a");
        std::filesystem::remove(dump);
      }
    }
    EXPECT_FALSE(There(dump)) << "the old bytes are back at the name";
    std::vector<std::string> held = HeldFiles();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{earlier + "/100/a.sql",
                                              earlier + "/100/a.sql.name-taken"}));
    EXPECT_EQ(tap.Count("[" + dump + "] stays in the holding folder"), 4u);
    ASSERT_FALSE(I2::RemoveBackedUpItemRecords(kCut).IsError());
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// The build before's holding folder (slots, no ".slots" in its name) whose
// record of held files is gone: a slot's entry is the cut-off job's item
// of its base name only when its bytes prove it, and goes nowhere else,
// however the agent's folders are named.
TEST_F(ShareRemovalTest, ASlotOfTheBuildBeforeWithoutItsRecordGoesByTheBytesOfItsItem) {
  constexpr int64_t kCut = 400;
  struct Row {
    const char* name;
    bool crc;        // the cut-off job recorded the dump's CRC-32
    bool rewrite;    // its bytes changed since, its size and times kept
    bool removed;
  };
  const Row rows[] = {
      {"its item's bytes: removed", true, false, true},
      {"other bytes, its size and times kept: stays", true, true, false},
      {"no CRC recorded to prove it by: stays", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dump = sweep_ + "/a.sql";
    MakeFile(dump, "dumped a");
    MakeFile(sweep_ + "/200/b.sql", "dumped b");
    Recorded(kCut, {Item(dump, row.crc), Item(sweep_ + "/200/b.sql")});
    const std::string held = sweep_ + "/.collecttot_held_" + std::to_string(kCut) + "/1/a.sql";
    MakeDir(sweep_ + "/.collecttot_held_" + std::to_string(kCut) + "/1");
    std::filesystem::rename(dump, held);
    if (row.rewrite) RewriteKeepingTimes(held, "DUMPED a");
    MakeDir(sweep_ + "/1");
    LogWriterTap tap;
    I2::RestoreHeldFiles(*Folder(), kCut + 10);
    EXPECT_EQ(There(held), !row.removed);
    EXPECT_FALSE(There(sweep_ + "/1/a.sql")) << "moved into the agent's folder";
    EXPECT_FALSE(There(dump));
    EXPECT_EQ(tap.Count("Removed [" + dump + "], held by cut-off job [400]"), row.removed ? 1u : 0u);
    EXPECT_EQ(tap.Count("[" + sweep_ + "/1/a.sql] stays in the holding folder"),
              row.removed ? 0u : 1u);
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// A log an earlier release's sweep held between the renames that make its
// restore copy: proven, it becomes the copy the caller names (a restore of
// its database runs), without replacing; where that name is taken, or the
// caller cannot tell, it goes back to its name; with no copy named its
// removal is finished.
TEST_F(ShareRemovalTest, AHeldLogWhoseRestoreRunsBecomesItsRestoreCopy) {
  constexpr int64_t kCut = 500;
  struct Row {
    const char* name;
    const char* copyName;  // the caller's answer ("" none runs)
    bool fails;            // the caller cannot tell
    bool copyTaken;        // the agent has a file of the copy's name
    bool logTaken;         // and of the log's own
    std::string atLog;     // what the log's name holds after ("" gone)
    std::string atCopy;    // what the copy's name holds after
    bool stays;
  };
  const Row rows[] = {
      {"no restore runs: removed", "", false, false, false, "", "", false},
      {"a restore runs: its copy", "HR_log_backup_1.bak.txf", false, false, false, "",
       "log bytes", false},
      {"the copy's name taken: back at its name", "HR_log_backup_1.bak.txf", false, true, false,
       "log bytes", "the agent's copy", false},
      {"the caller cannot tell: back at its name", "", true, false, false, "log bytes", "", false},
      {"both names taken: stays", "HR_log_backup_1.bak.txf", false, true, true, "the agent's log",
       "the agent's copy", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string log = sweep_ + "/HR_log_backup_1.bak";
    const std::string copy = log + ".txf";
    MakeFile(log, "log bytes");
    const I2::BackedUpItem item = Item(log);
    Recorded(kCut, {item});
    const std::string held = sweep_ + "/.collecttot_held_" + std::to_string(kCut) + "/" +
                             "HR_log_backup_1.bak";
    MakeDir(sweep_ + "/.collecttot_held_" + std::to_string(kCut));
    std::filesystem::rename(log, held);
    if (row.copyTaken) MakeFile(copy, "the agent's copy");
    if (row.logTaken) MakeFile(log, "the agent's log");
    std::vector<std::string> asked;
    std::vector<I2::BackedUpItem> made;
    LogWriterTap tap;
    I2::RestoreHeldFiles(
        *Folder(), kCut + 10, [&](const I2::BackedUpItem& made1) { made.push_back(made1); },
        [&](const std::string& path, std::string& copyName) {
          asked.push_back(path);
          copyName = row.copyName;
          return row.fails ? FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "no answer")
                           : CZuError::Success();
        });
    EXPECT_EQ(asked, std::vector<std::string>{log});
    EXPECT_EQ(There(log) ? Slurp(log) : "", row.atLog);
    EXPECT_EQ(There(copy) ? Slurp(copy) : "", row.atCopy);
    EXPECT_EQ(There(held), row.stays);
    const bool copied = row.atCopy == "log bytes";
    ASSERT_EQ(made.size(), copied ? 1u : 0u);
    if (copied) {
      EXPECT_EQ(made[0].path, copy);
      EXPECT_TRUE(made[0].identity == Item(copy).identity);
      EXPECT_EQ(made[0].crc32, item.crc32);
    }
    EXPECT_EQ(tap.Count("[" + log + "] stays in the holding folder"), row.stays ? 1u : 0u);
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// A holding folder of this release's form that no record of this machine
// names may be another machine's pass in progress on a share both reach:
// while its job may be live nothing of it is removed, not even an empty
// slot; once its job has ended its empty slots go and its entries stay.
TEST_F(ShareRemovalTest, AnUnrecordedHoldingFolderOfAJobThatMayBeLiveIsLeftWhole) {
  struct Row {
    const char* name;
    bool create;
    bool ended;
  };
  const Row rows[] = {{"its job unknown here", false, false},
                      {"its job running", true, false},
                      {"its job ended", true, true}};
  int64_t job = 600;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++job;
    // The second job's folder is just made: no slot yet.
    for (const int64_t id : {job, job + 50})
      if (row.create) CreateJob(id, row.ended);
    const std::string holding = sweep_ + "/" + I2::HoldingFolderName(job);
    const std::string made = sweep_ + "/" + I2::HoldingFolderName(job + 50);
    MakeFile(holding + "/1/d.sql", "held d");
    MakeDir(holding + "/2");
    MakeDir(made);
    LogWriterTap tap;
    I2::RestoreHeldFiles(*Folder(), kJob);
    EXPECT_EQ(Slurp(holding + "/1/d.sql"), "held d");
    EXPECT_EQ(There(holding + "/2"), !row.ended) << "an empty slot";
    EXPECT_EQ(There(made), !row.ended) << "an empty holding folder";
    EXPECT_EQ(tap.Count("[" + holding + "] stays in the holding folder"), row.ended ? 0u : 1u);
    EXPECT_EQ(tap.Count("[" + holding + "/1] stays in the holding folder"), row.ended ? 1u : 0u);
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// A job's holding folder that still holds a slot no record names (its
// record lost): the job's removals take slots above it, and it stays.
TEST_F(ShareRemovalTest, AnUnrecordedSlotOfTheJobsHoldingFolderIsPassedOver) {
  const std::string holding = sweep_ + "/" + I2::HoldingFolderName(kJob);
  MakeFile(holding + "/1/x.sql", "held x");
  const std::string path = sweep_ + "/a.sql";
  MakeFile(path, "dumped a");
  I2::CheckedOutcome outcome = I2::CheckedOutcome::kGone;
  const CZuError err = I2::RemoveCheckedFile(*Folder(), Item(path), kJob, outcome);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(outcome, I2::CheckedOutcome::kDone);
  EXPECT_FALSE(There(path));
  EXPECT_EQ(HeldFiles(), std::vector<std::string>{I2::HoldingFolderName(kJob) + "/1/x.sql"});
}

}  // namespace
}  // namespace filebackuptest
