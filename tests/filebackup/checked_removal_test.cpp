// The file removed is the file checked: a file put in place of the checked
// one before the removal stays, at its name or, when its name was taken
// again meanwhile, in the job's holding folder; a cut-off job's holding
// folder is put back by the next job. All of it holds on a file system that
// refuses rename flags too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filebackup/backed_up_items.h"
#include "filebackup/checked_removal.h"
#include "filebackup/holding_folders.h"
#include "filebackup/share_identity.h"
#include "filebackup_fixture.h"
#include "foundation/os.h"
#include "runtime/log_writer.h"
#include "runtime/quit_flag_checker.h"
#include "testsupport/rename_flags_os.h"
#include "testsupport/wait_until.h"
#include "testsupport/watched_folder.h"

namespace filebackuptest {
namespace {

// Right after the check's fstat of the file named `watched`, another file
// is renamed over it; with takeAgain, a third file takes the name again
// right after the job moved the second one away.
class ReplacingOs : public testsupport::RenameFlagsOs {
 public:
  explicit ReplacingOs(bool refuseFlags) : RenameFlagsOs(refuseFlags) {}
  std::string watched;
  bool takeAgain = false;
  bool asFolder = false;       // the replacement is a folder holding a file
  bool killAfterMove = false;  // the process ends right after its first move

  int Fstat(int fd, struct stat* st) override {
    const int rc = FXPosixOs::Fstat(fd, st);
    if (rc == 0 && !replaced_ && !watched.empty() && S_ISREG(st->st_mode) &&
        st->st_ino == watchedInode_) {
      replaced_ = true;
      if (asFolder) {
        ::unlink(watched.c_str());
        ::mkdir(watched.c_str(), 0700);
        Put(watched + "/inside", "replacement");
      } else {
        Put(watched, "replacement");
      }
    }
    return rc;
  }
  int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                unsigned int flags) override {
    return Moved(RenameFlagsOs::Renameat2(fromDir, from, toDir, to, flags));
  }
  int Renameat(int fromDir, const char* from, int toDir, const char* to) override {
    return Moved(RenameFlagsOs::Renameat(fromDir, from, toDir, to));
  }
  void Watch(const std::string& path) {
    watched = path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    watchedInode_ = st.st_ino;
  }

 private:
  int Moved(int rc) {
    if (rc == 0 && killAfterMove) ::_exit(0);
    if (rc == 0 && takeAgain && replaced_ && !tookAgain_) {
      tookAgain_ = true;
      Put(watched, "third");
    }
    return rc;
  }
  static void Put(const std::string& path, const std::string& text) {
    const std::string next = path + ".next";
    FILE* file = std::fopen(next.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    (void)::rename(next.c_str(), path.c_str());
  }
  ino_t watchedInode_ = 0;
  bool replaced_ = false;
  bool tookAgain_ = false;
};

class CheckedRemovalTest : public SweepPathTest {
 protected:
  // The item a backup recorded of path, without its bytes' CRC-32.
  I2::BackedUpItem Item(const std::string& path) const { return SweepPathTest::Item(path, false); }
  // An entry of job's holding folder as the earlier release left it (no
  // record, entries at their paths below it).
  std::string EarlierHeld(const std::string& relative, int64_t job = kJob) const {
    return sweep_ + "/.collecttot_held_" + std::to_string(job) + "/" + relative;
  }
  // What the holding folder of job keeps: each entry's name below it, with
  // its content ("*" for a folder).
  std::map<std::string, std::string> Kept(int64_t job = kJob) const {
    std::map<std::string, std::string> kept;
    const std::string holding = sweep_ + "/" + I2::HoldingFolderName(job);
    if (!There(holding)) return kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(holding)) {
      const std::string below = entry.path().string().substr(holding.size() + 1);
      if (entry.is_directory() && below.find('/') == std::string::npos) continue;  // a slot
      kept[below.substr(below.find('/') + 1)] = entry.is_directory() ? "*" : Slurp(entry.path());
    }
    return kept;
  }
};

TEST_F(CheckedRemovalTest, AFileReplacedBetweenTheCheckAndTheRemovalStays) {
  struct Row {
    const char* name;
    bool replace;
    bool takeAgain;
    bool removed;
    std::string atName;  // what the name holds after ("" gone)
    std::string held;    // what the holding folder keeps ("" nothing)
  };
  const Row rows[] = {
      {"untouched: removed", false, false, true, "", ""},
      {"replaced after the check: the replacement stays", true, false, false, "replacement", ""},
      {"replaced and the name taken again: the replacement is held", true, true, false, "third",
       "replacement"},
  };
  for (const bool refused : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (refused ? ", rename flags refused" : ""));
      const std::string path = sweep_ + "/100/a.sql";
      MakeFile(path, "dumped bytes");
      const I2::BackedUpItem item = Item(path);
      ReplacingOs os(refused);
      if (row.replace) os.Watch(path);
      os.takeAgain = row.takeAgain;
      bool removed = false;
      {
        FXOsOverride seam(os);
        removed = I2::RemoveBackedUpItem(*Folder(), item, kJob, "dump file  ");
      }
      EXPECT_EQ(removed, row.removed);
      EXPECT_EQ(There(path) ? Slurp(path) : "", row.atName);
      using Entries = std::map<std::string, std::string>;
      const Entries held = row.held.empty() ? Entries{} : Entries{{"a.sql", row.held}};
      EXPECT_EQ(Kept(), held);
      EXPECT_EQ(There(sweep_ + "/" + I2::HoldingFolderName(kJob)), !row.held.empty())
          << "an emptied holding folder goes";
      EXPECT_EQ(os.refusals > 0, refused);
      std::filesystem::remove_all(sweep_);
      MakeDir(sweep_);
    }
  }
}

// Where the file system refuses rename flags, a restore copy is made by a
// link and an unlink, never over a file of its name, and the job says once
// for the sweep path that it works without them.
TEST_F(CheckedRemovalTest, WhereRenameFlagsAreRefusedNothingIsReplaced) {
  testsupport::RenameFlagsOs os;
  FXOsOverride seam(os);
  const I2::SweepFolderPtr folder = Folder();
  struct Row {
    const char* name;
    const char* takenBy;  // what lies at the new name before ("" nothing)
    bool renamed;
  };
  const Row rows[] = {{"a free name: renamed", "", true},
                      {"a taken name: the file stays", "the agent's copy", false},
                      {"another free name: renamed", "", true}};
  LogWriterTap tap;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = sweep_ + "/" + std::to_string(++n) + ".bak";
    MakeFile(path, "log bytes");
    if (*row.takenBy != '\0') MakeFile(path + ".txf", row.takenBy);
    I2::CheckedOutcome outcome = I2::CheckedOutcome::kChanged;
    BackedUpFileIdentity after;
    const CZuError err = I2::RenameCheckedFile(*folder, Item(path), std::to_string(n) + ".bak.txf",
                                               kJob, outcome, after);
    EXPECT_EQ(!err.IsError() && outcome == I2::CheckedOutcome::kDone, row.renamed)
        << err.AsString();
    EXPECT_EQ(There(path), !row.renamed);
    EXPECT_EQ(Slurp(path + ".txf"), row.renamed ? "log bytes" : row.takenBy);
    if (row.renamed) {
      EXPECT_TRUE(after == Item(path + ".txf").identity);
    }
    EXPECT_FALSE(There(sweep_ + "/" + I2::HoldingFolderName(kJob)));
  }
  EXPECT_EQ(tap.Count("refuses rename flags"), 1u);
}

// A job killed while an entry lies in its holding folder: the next job in
// the sweep path settles it by the killed job's record. The file backed up
// finishes its removal, or its rename to its restore copy, even where a
// newer file has its name now; anything else goes back to the name the
// record gives (never one read off the held entry), without replacing, or
// stays, named at level -1 with a warning to the job manager at every job.
TEST_F(CheckedRemovalTest, AnEntryHeldAtAKillIsSettledByTheKilledJobsRecord) {
  enum class Put { kNothing, kFile, kFolder };  // put in place between check and move
  struct Row {
    const char* name;
    std::string file;       // below the sweep path's folder 100
    bool rename;            // to <file>.txf
    Put replace;
    std::string later;      // written at the file's name after the kill
    std::string atName;     // then, after the next job's start ("*" a folder)
    std::string atNewName;  // what <file>.txf holds then
    bool stays;
  };
  const Row rows[] = {
      {"the file backed up, a newer one at its name since: removed", "a.sql", false, Put::kNothing,
       "newer", "newer", "", false},
      {"the file backed up, being renamed: its restore copy is made", "a.bak", true,
       Put::kNothing, "", "", "dumped bytes", false},
      {"another file, named like a held one: back at its own name", "a.sql.name-taken", false,
       Put::kFile, "", "replacement", "", false},
      {"a folder put in its place: back at its name", "a.sql", false, Put::kFolder, "", "*", "",
       false},
      {"another file, its name taken since: stays", "a.sql", false, Put::kFile, "newer", "newer",
       "", true},
  };
  int64_t killed = 200;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t next = ++killed + 100;
    ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "create", Root(), "--id", std::to_string(next),
                   "--token", "tok", "--client", ClientName(), "--backupset", "bs"}),
              0);
    const std::string path = sweep_ + "/100/" + row.file;
    const std::string agents = sweep_ + "/100/a.sql";
    if (row.file != "a.sql") MakeFile(agents, "the agent's a.sql");
    MakeFile(path, "dumped bytes");
    const I2::BackedUpItem item = Item(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The folder's probe (share_identity.h) made before the seam, whose
      // first move ends the process.
      const I2::SweepFolderPtr folder = Folder();
      (void)I2::IdentityMadeUp(*folder, killed);
      ReplacingOs os(false);
      os.killAfterMove = true;
      os.asFolder = row.replace == Put::kFolder;
      if (row.replace != Put::kNothing) os.Watch(path);
      FXOsOverride seam(os);
      I2::CheckedOutcome outcome = I2::CheckedOutcome::kChanged;
      BackedUpFileIdentity after;
      if (row.rename)
        (void)I2::RenameCheckedFile(*folder, item, row.file + ".txf", killed, outcome, after);
      else
        (void)I2::RemoveCheckedFile(*folder, item, killed, outcome);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not killed while held";
    ASSERT_EQ(Kept(killed).size(), row.replace == Put::kFolder ? 2u : 1u);
    if (!row.later.empty()) MakeFile(path, row.later);

    std::vector<std::pair<std::string, BackedUpFileIdentity>> copies;
    for (const int64_t job : {next, next + 1}) {
      LogWriterTap tap;
      I2::RestoreHeldFiles(*Folder(), job,
                           [&](const I2::BackedUpItem& copy) {
                             copies.emplace_back(copy.path, copy.identity);
                           });
      EXPECT_EQ(tap.Count("[" + path + "] stays in the holding folder"), row.stays ? 1u : 0u);
    }
    if (row.atName == "*")
      EXPECT_EQ(Slurp(path + "/inside"), "replacement");
    else
      EXPECT_EQ(There(path) ? Slurp(path) : "", row.atName);
    EXPECT_EQ(There(path + ".txf") ? Slurp(path + ".txf") : "", row.atNewName);
    EXPECT_EQ(copies.size(), row.rename ? 1u : 0u);
    if (row.rename && copies.size() == 1) {
      EXPECT_EQ(copies[0].first, path + ".txf");
      EXPECT_TRUE(copies[0].second == Item(path + ".txf").identity);
    }
    if (row.file != "a.sql") {
      EXPECT_EQ(Slurp(agents), "the agent's a.sql");
    }
    using Entries = std::map<std::string, std::string>;
    const Entries kept = row.stays ? Entries{{"a.sql", "replacement"}} : Entries{};
    EXPECT_EQ(Kept(killed), kept);
    EXPECT_EQ(Journal("pending-cause", next).size(), row.stays ? 1u : 0u);
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

// The sweep path moved away once its folder was opened, and another folder
// (a link to one, or one moved in) put in its place holding files of the
// items' names: the items go from the folder opened, and nothing in the
// other folder is opened, listed, made or removed.
// A test's hold of held files keeps a job that is told to quit no longer:
// its removal goes on at the next second of the clock.
TEST_F(CheckedRemovalTest, AHoldOfHeldFilesEndsWhenTheJobIsToldToQuit) {
  const std::string path = sweep_ + "/a.sql";
  MakeFile(path, "dumped bytes");
  const I2::BackedUpItem item = Item(path);
  std::atomic<bool> quit{false};
  I2::SweepFolderPtr folder;
  ASSERT_FALSE(
      I2::SweepFolder::Open(sweep_, folder, I2::Utils::QuitFlagChecker_t(&quit)).IsError());
  SetRegistry("Testing", "HoldHeldFiles", "1");
  std::atomic<bool> done{false};
  I2::CheckedOutcome outcome = I2::CheckedOutcome::kChanged;
  std::thread job([&] {
    EXPECT_FALSE(I2::RemoveCheckedFile(*folder, item, kJob, outcome).IsError());
    done = true;
  });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  quit = true;
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10),
                                     "the held file's removal"));
  SetRegistry("Testing", "HoldHeldFiles", "0");
  while (!done) {
    clock_.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  job.join();
  EXPECT_EQ(outcome, I2::CheckedOutcome::kDone);
  EXPECT_FALSE(There(path));
}

TEST_F(CheckedRemovalTest, TheFolderOpenedIsTheFolderWorkedIn) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link in its place" : "another folder moved in");
    const std::vector<std::string> items = {sweep_ + "/a.sql", sweep_ + "/sub/c.txt"};
    std::vector<I2::BackedUpItem> recorded;
    for (const std::string& item : items) {
      MakeFile(item, "dumped bytes");
      recorded.push_back(Item(item));
    }
    const I2::SweepFolderPtr folder = Folder();
    const std::string moved = At("moved");
    std::filesystem::rename(sweep_, moved);
    if (link) {
      ASSERT_EQ(::symlink(At("outside").c_str(), sweep_.c_str()), 0);
    }
    testsupport::WatchedFolder other(link ? At("outside") : sweep_);
    for (const I2::BackedUpItem& item : recorded)
      EXPECT_TRUE(I2::RemoveBackedUpItem(*folder, item, kJob, "dump file  ")) << item.path;
    I2::RestoreHeldFiles(*folder, kJob + 1);
    EXPECT_FALSE(There(moved + "/a.sql") || There(moved + "/sub/c.txt"));
    EXPECT_FALSE(There(moved + "/" + I2::HoldingFolderName(kJob)));
    EXPECT_EQ(other.Seen(), std::vector<std::string>{});
    std::filesystem::remove_all(moved);
    std::filesystem::remove_all(sweep_);
    std::filesystem::remove_all(At("outside"));
    MakeDir(sweep_);
  }
}

// An earlier release's holding folder: what no record proves to be on media
// goes back without replacing, and only below a folder the cut-off job
// backed up from; of a job of which no record is left, nothing goes back.
TEST_F(CheckedRemovalTest, TheNextJobPutsBackWhatACutOffJobHeldWithoutReplacing) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "the cut-off job's records name files of both folders"
                          : "no record of the cut-off job is left");
    MakeFile(EarlierHeld("100/a.sql"), "held a");
    MakeFile(EarlierHeld("100/b.sql.name-taken"), "held b");
    MakeFile(EarlierHeld("c.sql"), "held c");
    MakeFile(sweep_ + "/100/b.sql", "new b");
    MakeFile(sweep_ + "/c.sql", "new c");
    if (recorded) {
      MakeFile(sweep_ + "/100/x.sql", "dumped x");
      MakeFile(sweep_ + "/y.sql", "dumped y");
      Recorded(kJob, {Item(sweep_ + "/100/x.sql"), Item(sweep_ + "/y.sql")});
    }
    LogWriterTap tap;
    I2::RestoreHeldFiles(*Folder(), kJob + 1);
    EXPECT_EQ(There(sweep_ + "/100/a.sql") ? Slurp(sweep_ + "/100/a.sql") : "",
              recorded ? "held a" : "");
    EXPECT_EQ(There(EarlierHeld("100/a.sql")), !recorded);
    EXPECT_EQ(tap.Count("[" + sweep_ + "/100/a.sql] stays in the holding folder"),
              recorded ? 0u : 1u);
    EXPECT_EQ(Slurp(sweep_ + "/100/b.sql"), "new b");
    EXPECT_EQ(Slurp(sweep_ + "/c.sql"), "new c");
    EXPECT_EQ(Slurp(EarlierHeld("100/b.sql.name-taken")), "held b");
    EXPECT_EQ(Slurp(EarlierHeld(recorded ? "c.sql.name-taken" : "c.sql")), "held c")
        << "marked where its name is taken, so that it never goes back there";
    ASSERT_FALSE(I2::RemoveBackedUpItemRecords(kJob).IsError());
    std::filesystem::remove_all(sweep_);
    MakeDir(sweep_);
  }
}

}  // namespace
}  // namespace filebackuptest
