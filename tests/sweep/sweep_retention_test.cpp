// What becomes of a database's swept logs after its update: deleted, kept as
// restore copies while a fresh restore marker lies beside them, or all kept
// during a live sync; markers matched literally by database name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "filebackup/holding_folders.h"
#include "foundation/os.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "runtime/log_writer.h"
#include "sweep_fixture.h"
#include "testsupport/changed_file.h"
#include "testsupport/rename_flags_os.h"

namespace sweeptest {
namespace {

constexpr int64_t kFresh = 259199;
constexpr int64_t kStale = 259200;

// The OS seam for listings in a chosen order, a marker that vanishes or
// cannot be read at its stat, and removals or renames that fail.
class RetentionOs : public FXPosixOs {
 public:
  // Names listed first, in this order; the rest follow as the OS gives them.
  std::vector<std::string> listFirst;
  std::string vanishAtStat;  // removed just before its stat
  std::string deniedAtStat;  // its stat fails with EACCES
  std::string deniedUnlink;
  std::string deniedRename;

  int Lstat(const char* path, struct stat* st) override {
    if (EndsWith(path, vanishAtStat)) ::unlink(path);
    if (EndsWith(path, deniedAtStat)) {
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Lstat(path, st);
  }
  int Fstatat(int dirFd, const char* name, struct stat* st, int flags) override {
    if (EndsWith(name, vanishAtStat)) ::unlinkat(dirFd, name, 0);
    if (EndsWith(name, deniedAtStat)) {
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Fstatat(dirFd, name, st, flags);
  }
  int Unlink(const char* path) override {
    if (EndsWith(path, deniedUnlink)) {
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Unlink(path);
  }
  int Unlinkat(int dirFd, const char* name, int flags) override {
    if (EndsWith(name, deniedUnlink)) {
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Unlinkat(dirFd, name, flags);
  }
  // The rename of a log to its restore copy (not its move into the
  // holding folder, which keeps its name).
  int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                unsigned int flags) override {
    if (EndsWith(from, deniedRename) && std::string(from) != to) {
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Renameat2(fromDir, from, toDir, to, flags);
  }
  int ReadDir(DIR* dir, std::string* name, unsigned char* type, bool* end) override {
    auto found = listings_.find(dir);
    if (found == listings_.end()) {
      std::vector<std::pair<std::string, unsigned char>> all;
      for (;;) {
        std::string n;
        unsigned char t = 0;
        bool e = false;
        const int rc = FXPosixOs::ReadDir(dir, &n, &t, &e);
        if (rc != 0) return rc;
        if (e) break;
        all.emplace_back(n, t);
      }
      std::stable_sort(all.begin(), all.end(), [this](const auto& a, const auto& b) {
        return Rank(a.first) < Rank(b.first);
      });
      found = listings_.emplace(dir, std::move(all)).first;
    }
    auto& left = found->second;
    if (left.empty()) {
      *end = true;
      return 0;
    }
    *name = left.front().first;
    *type = left.front().second;
    *end = false;
    left.erase(left.begin());
    return 0;
  }
  int CloseDir(DIR* dir) override {
    listings_.erase(dir);
    return FXPosixOs::CloseDir(dir);
  }

 private:
  static bool EndsWith(const char* path, const std::string& name) {
    const std::string p = path;
    return !name.empty() && p.size() >= name.size() &&
           p.compare(p.size() - name.size(), name.size(), name) == 0 &&
           (p.size() == name.size() || p[p.size() - name.size() - 1] == '/');
  }
  size_t Rank(const std::string& name) const {
    auto at = std::find(listFirst.begin(), listFirst.end(), name);
    return static_cast<size_t>(at - listFirst.begin());
  }
  std::map<DIR*, std::vector<std::pair<std::string, unsigned char>>> listings_;
};

class SweepRetention : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    MakeDir(dir_);
    sweep_ = Sweep();
    clock_.SetWallNow(kNow);
    runtime::SetClock(&clock_);
  }
  void TearDown() override {
    runtime::SetClock(nullptr);
    SweepTest::TearDown();
  }

  // A marker file in dir, last modified ageSeconds before the clock's now.
  void Marker(const std::string& name, int64_t ageSeconds, const std::string& dir = "") const {
    const std::string path = (dir.empty() ? dir_ : dir) + "/" + name;
    MakeFile(path, "");
    const auto when = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()) -
                      std::chrono::seconds(ageSeconds);
    const struct timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // An older restore copy <db>_log_backup_<n>.bak.txf with its ".xml".
  void RestoreCopy(const std::string& db, int n) const {
    const std::string stem = dir_ + "/" + db + "_log_backup_" + std::to_string(n);
    MakeFile(stem + ".bak.txf", "copy");
    MakeFile(stem + ".xml", "<xml/>");
    RecordSweptFile(stem + ".bak.txf");
  }
  bool Has(const std::string& name) const { return There(dir_ + "/" + name); }
  // The job's shape: the sweep reaches dir_ through the folder its scan
  // opened, so that one pass of checked removals is open there at a time.
  void UseScannedFolder() const {
    I2::DbLogsBkpCollectFileInfo record;
    record.sweepPath = dir_;
    ASSERT_FALSE(I2::SweepFolder::Open(dir_, record.folder).IsError());
    sweep_->UseScannedFolder(record);
  }
  CZuError Retain(const std::string& db, const I2::SweptDatabase& logs) const {
    return sweep_->DeleteSweptFilesForDatabase(I2::Database{db}, logs);
  }
  bool MarkerFound(const std::string& db, CZuError* err = nullptr) const {
    bool found = false;
    CZuError result = sweep_->DoesRestoreMarkerFileExist(I2::Database{db}, dir_, found);
    if (err != nullptr) *err = result;
    EXPECT_TRUE(err != nullptr || !result.IsError()) << result.AsString();
    return found;
  }

  const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1800000000)};
  runtime::ManualClock clock_;
  std::string dir_;
  std::unique_ptr<TestSweep> sweep_;
};

TEST_F(SweepRetention, DecisionTable) {
  struct Row {
    std::string name;
    bool liveSync;
    int64_t markerAge;       // -1: no marker
    std::string currentBak;  // "kept", "renamed", "deleted"
    bool currentXml;
    bool olderCopies;
    bool marker;
  };
  const Row rows[] = {
      {"live sync, stale marker", true, kStale + 100, "kept", true, true, true},
      {"fresh marker", false, kFresh, "renamed", true, true, true},
      {"no marker", false, -1, "deleted", false, false, false},
      {"stale marker", false, kStale, "deleted", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_);
    MakeDir(dir_);
    SetRegistry("MSSQLAgent", "HighAvailLiveSync", row.liveSync ? "true" : "false");
    const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1, 2});
    RestoreCopy("Sales", 0);
    if (row.markerAge >= 0) Marker("sales_1.rmf", row.markerAge);
    ASSERT_FALSE(Retain("Sales", logs).IsError());
    for (int n : {1, 2}) {
      const std::string stem = "Sales_log_backup_" + std::to_string(n);
      EXPECT_EQ(Has(stem + ".bak"), row.currentBak == "kept") << stem;
      EXPECT_EQ(Has(stem + ".bak.txf"), row.currentBak == "renamed") << stem;
      EXPECT_EQ(Has(stem + ".xml"), row.currentXml) << stem;
    }
    EXPECT_EQ(Has("Sales_log_backup_0.bak.txf"), row.olderCopies);
    EXPECT_EQ(Has("Sales_log_backup_0.xml"), row.olderCopies);
    EXPECT_EQ(Has("sales_1.rmf"), row.marker);
  }
}

TEST_F(SweepRetention, LiveSyncKeepsEveryFileButTheMetadataFilesGo) {
  SetRegistry("MSSQLAgent", "HighAvailLiveSync", "true");
  const I2::SweptDatabase logs = MakeLogs(dir_, "HR", {1, 2});
  RestoreCopy("HR", 0);
  I2::DbLogsBkpCollectFileInfo record;
  record.collectFile = dir_ + "/collecttot1.txf";
  record.sweepPath = dir_;
  record.number = 1;
  const std::string meta = dir_ + "/meta/4711-1";
  MakeFile(meta + "/HR_log_backup_1.bak", "m");
  MakeFile(meta + "/HR_log_backup_2.bak", "m");
  MakeFile(meta + "/Sales_log_backup_1.bak", "m");
  LogWriterTap tap;
  ASSERT_FALSE(Retain("HR", logs).IsError());
  ASSERT_FALSE(sweep_->DeleteMetadataFilesForDatabase(record, I2::Database{"HR"}, logs).IsError());
  for (const char* name : {"HR_log_backup_1.bak", "HR_log_backup_1.xml", "HR_log_backup_2.bak",
                           "HR_log_backup_2.xml", "HR_log_backup_0.bak.txf", "HR_log_backup_0.xml"})
    EXPECT_TRUE(Has(name)) << name;
  EXPECT_FALSE(There(meta + "/HR_log_backup_1.bak"));
  EXPECT_FALSE(There(meta + "/HR_log_backup_2.bak"));
  EXPECT_TRUE(There(meta + "/Sales_log_backup_1.bak"));
  EXPECT_EQ(tap.Count("Info--: Deleted metadata files for DB [HR]"), 1u);
}

TEST_F(SweepRetention, EveryMarkerIsExaminedWhateverTheListingOrder) {
  RetentionOs os;
  FXOsOverride seam(os);
  for (const auto& order : {std::vector<std::string>{"sales_old.rmf", "sales_new.rmf"},
                            std::vector<std::string>{"sales_new.rmf", "sales_old.rmf"}}) {
    SCOPED_TRACE(order.front() + " listed first");
    Marker("sales_old.rmf", kStale);
    Marker("sales_new.rmf", kFresh);
    os.listFirst = order;
    EXPECT_TRUE(MarkerFound("Sales"));
    EXPECT_FALSE(Has("sales_old.rmf"));
    EXPECT_TRUE(Has("sales_new.rmf"));
  }
}

TEST_F(SweepRetention, MarkersAreMatchedByTheDatabaseNameLiterally) {
  struct Row {
    std::string marker;
    std::string db;
    bool found;
  };
  const Row rows[] = {
      {"Sales_1.rmf", "Sales", true},   {"sales_1.rmf", "SALES", true},
      {"sales_1.rmf", "*", false},      {"sales_1.rmf", "s?les", false},
      {"salesx_1.rmf", "Sales", false}, {"hr_1.rmf", "Sales", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.marker + " for " + row.db);
    Marker(row.marker, 10);
    EXPECT_EQ(MarkerFound(row.db), row.found);
    std::filesystem::remove(dir_ + "/" + row.marker);
  }
}

TEST_F(SweepRetention, WildcardDatabaseNamesReachNoOtherDatabasesFiles) {
  struct Row {
    std::string name;
    bool salesMarker;
  };
  for (const Row& row : {Row{"Sales has a fresh marker", true}, Row{"Sales has none", false}}) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_);
    MakeDir(dir_);
    if (row.salesMarker) Marker("sales_1.rmf", 10);
    RestoreCopy("Sales", 0);
    const I2::SweptDatabase star = MakeLogs(dir_, "*", {1});
    const I2::SweptDatabase question = MakeLogs(dir_, "Sal?s", {1});
    ASSERT_FALSE(Retain("*", star).IsError());
    ASSERT_FALSE(Retain("Sal?s", question).IsError());
    for (const char* gone : {"*_log_backup_1.bak", "*_log_backup_1.xml", "Sal?s_log_backup_1.bak",
                             "Sal?s_log_backup_1.xml"})
      EXPECT_FALSE(Has(gone)) << gone;
    EXPECT_TRUE(Has("Sales_log_backup_0.bak.txf"));
    EXPECT_TRUE(Has("Sales_log_backup_0.xml"));
    EXPECT_EQ(Has("sales_1.rmf"), row.salesMarker);
  }
}

TEST_F(SweepRetention, MarkerGoneBeforeItsStatIsNoMarkerAnyOtherStatFailureKeepsTheFiles) {
  RetentionOs os;
  FXOsOverride seam(os);
  Marker("sales_1.rmf", 10);
  os.vanishAtStat = "sales_1.rmf";
  CZuError err;
  EXPECT_FALSE(MarkerFound("Sales", &err));
  EXPECT_FALSE(err.IsError()) << err.AsString();

  os.vanishAtStat.clear();
  Marker("sales_2.rmf", 10);
  os.deniedAtStat = "sales_2.rmf";
  const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1});
  err = Retain("Sales", logs);
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("DoesRestoreMarkerFileExist(Sales, " + dir_ + ") failed"),
            std::string::npos)
      << err.AsString();
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
  EXPECT_TRUE(Has("Sales_log_backup_1.xml"));
}

TEST_F(SweepRetention, AFailedDeletionOrRenameLeavesThatPairAndTheOthersGoOn) {
  RetentionOs os;
  FXOsOverride seam(os);
  os.deniedUnlink = "Sales_log_backup_1.bak";
  ASSERT_FALSE(Retain("Sales", MakeLogs(dir_, "Sales", {1, 2})).IsError());
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
  EXPECT_TRUE(Has("Sales_log_backup_1.xml"));
  EXPECT_FALSE(Has("Sales_log_backup_2.bak"));
  EXPECT_FALSE(Has("Sales_log_backup_2.xml"));

  os.deniedUnlink.clear();
  os.deniedRename = "HR_log_backup_1.bak";
  Marker("hr_1.rmf", 10);
  ASSERT_FALSE(Retain("HR", MakeLogs(dir_, "HR", {1, 2})).IsError());
  EXPECT_TRUE(Has("HR_log_backup_1.bak"));
  EXPECT_TRUE(Has("HR_log_backup_1.xml"));
  EXPECT_TRUE(Has("HR_log_backup_2.bak.txf"));
  EXPECT_TRUE(Has("HR_log_backup_2.xml"));
}

TEST_F(SweepRetention, ALogChangedAfterItsBackupStaysWithItsXmlAndTheUntouchedOneGoes) {
  using testsupport::FileChange;
  const int level = EvDebug::getDebugLevel();
  EvDebug::SetDebugLevel(1);
  for (FileChange change :
       {FileChange::kRenameOver, FileChange::kRewriteInPlace, FileChange::kTruncate}) {
    SCOPED_TRACE(testsupport::FileChangeName(change));
    std::filesystem::remove_all(dir_);
    MakeDir(dir_);
    const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1, 2});
    const std::string changed = dir_ + "/Sales_log_backup_1.bak";
    testsupport::ChangeAfterBackup(changed, change);
    const std::string bytes = Slurp(changed);
    LogWriterTap tap;
    ASSERT_FALSE(Retain("Sales", logs).IsError());
    EXPECT_EQ(Slurp(changed), bytes);
    EXPECT_TRUE(Has("Sales_log_backup_1.xml"));
    EXPECT_FALSE(Has("Sales_log_backup_2.bak"));
    EXPECT_FALSE(Has("Sales_log_backup_2.xml"));
    EXPECT_EQ(tap.Count("Keeping [" + changed + "] and its xml: it changed after its backup"), 1u);
  }
  EvDebug::SetDebugLevel(level);
}

TEST_F(SweepRetention, ARestoreCopyIsMadeAndRemovedOnlyWhileItIsTheFileBackedUp) {
  // A fresh marker: the untouched logs become restore copies, the changed
  // one stays as it is.
  Marker("sales_1.rmf", 10);
  const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1, 2, 3});
  testsupport::ChangeAfterBackup(dir_ + "/Sales_log_backup_3.bak",
                                 testsupport::FileChange::kRewriteInPlace);
  ASSERT_FALSE(Retain("Sales", logs).IsError());
  EXPECT_TRUE(Has("Sales_log_backup_1.bak.txf"));
  EXPECT_TRUE(Has("Sales_log_backup_2.bak.txf"));
  EXPECT_TRUE(Has("Sales_log_backup_3.bak"));
  EXPECT_FALSE(Has("Sales_log_backup_3.bak.txf"));
  // The marker goes stale; a later job removes the copy that is as its
  // rename left it and keeps the one rewritten since.
  const std::string rewritten = dir_ + "/Sales_log_backup_1.bak.txf";
  testsupport::ChangeAfterBackup(rewritten, testsupport::FileChange::kRewriteInPlace);
  const std::string bytes = Slurp(rewritten);
  std::filesystem::remove(dir_ + "/sales_1.rmf");
  auto later = Sweep(kJob + 1);
  ASSERT_FALSE(later->DeleteSweptFilesForDatabase(I2::Database{"Sales"}, MakeLogs(dir_, "Sales", {4}))
                   .IsError());
  EXPECT_EQ(Slurp(rewritten), bytes);
  EXPECT_FALSE(Has("Sales_log_backup_2.bak.txf"));
  EXPECT_FALSE(Has("Sales_log_backup_4.bak"));
}

// The OS seam of a restore that starts or ends while a location's logs go:
// onMove runs right after the moveAt-th log is moved into the job's holding
// folder (a move that keeps the log's name); the writes of the records of
// held files are counted.
class MidPassOs : public RetentionOs {
 public:
  int moveAt = 0;
  std::function<void()> onMove;
  int recordWrites = 0;

  int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                unsigned int flags) override {
    const int rc = RetentionOs::Renameat2(fromDir, from, toDir, to, flags);
    const std::string name = from;
    if (rc == 0 && name == to && name.ends_with(".bak") && ++moves_ == moveAt && onMove) onMove();
    return rc;
  }
  int Rename(const char* from, const char* to) override {
    const int rc = RetentionOs::Rename(from, to);
    if (rc == 0 && std::string(to).find("/JobResults/HeldFiles/") != std::string::npos)
      ++recordWrites;
    return rc;
  }

 private:
  int moves_ = 0;
};

// Whether a restore runs is asked for every log of a location, its marker
// listing reused for less than a second of the clock: the logs after a
// restore starts become restore copies beside their ".xml", the logs after
// it ends go, and nothing stays held. While the answer holds, one write
// records the location's logs held.
TEST_F(SweepRetention, ARestoreStartingOrEndingWhileALocationsLogsGoDecidesTheLaterLogs) {
  using namespace std::chrono_literals;
  enum class Change { kNone, kStarts, kEnds };
  struct Row {
    std::string name;
    bool markerBefore;  // a fresh marker lies there as the logs start to go
    Change change;      // after the second log's move
    std::chrono::milliseconds advance;  // clock time from the listing to the change
    std::vector<bool> copies;  // per log 1..4: a restore copy (else removed)
  };
  const Row rows[] = {
      {"no restore", false, Change::kNone, 0ms, {false, false, false, false}},
      {"a restore throughout", true, Change::kNone, 0ms, {true, true, true, true}},
      {"a restore starts", false, Change::kStarts, 1000ms, {false, false, true, true}},
      {"a restore ends", true, Change::kEnds, 1000ms, {true, true, false, false}},
      {"a restore starts within the second of the listing", false, Change::kStarts, 999ms,
       {false, false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_);
    MakeDir(dir_);
    if (row.markerBefore) Marker("sales_1.rmf", 10);
    const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1, 2, 3, 4});
    UseScannedFolder();
    MidPassOs os;
    os.moveAt = 2;
    os.onMove = [&] {
      if (row.change == Change::kStarts) Marker("sales_1.rmf", 10);
      if (row.change == Change::kEnds) std::filesystem::remove(dir_ + "/sales_1.rmf");
      clock_.Advance(row.advance);
    };
    {
      FXOsOverride seam(os);
      ASSERT_FALSE(Retain("Sales", logs).IsError());
    }
    for (int n = 1; n <= 4; ++n) {
      const std::string stem = "Sales_log_backup_" + std::to_string(n);
      const bool copy = row.copies[static_cast<size_t>(n - 1)];
      EXPECT_FALSE(Has(stem + ".bak")) << stem;
      EXPECT_EQ(Has(stem + ".bak.txf"), copy) << stem;
      EXPECT_EQ(Has(stem + ".xml"), copy) << stem;
    }
    EXPECT_FALSE(Has(I2::HoldingFolderName(kJob)));
    if (row.change == Change::kNone) {
      EXPECT_EQ(os.recordWrites, 1);
    }
  }
}

// A marker that cannot be read once a location's logs have started to go
// answers nothing: that log and the later ones stay as they are, and the
// restore copies made before are recorded for the job that removes them.
TEST_F(SweepRetention, AMarkerUnreadableWhileALocationsLogsGoKeepsTheLaterLogs) {
  Marker("sales_1.rmf", 10);
  const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1, 2, 3});
  UseScannedFolder();
  MidPassOs os;
  os.moveAt = 1;
  os.onMove = [&] {
    os.deniedAtStat = "sales_1.rmf";
    clock_.Advance(std::chrono::seconds(1));
  };
  CZuError err;
  {
    FXOsOverride seam(os);
    err = Retain("Sales", logs);
  }
  ASSERT_TRUE(err.IsError());
  const std::string kept = "Keeping [" + dir_ + "/Sales_log_backup_2.bak] and the logs after it";
  EXPECT_NE(err.AsString().find(kept), std::string::npos) << err.AsString();
  I2::SweptFilesRecord record;
  ASSERT_FALSE(I2::SweptFilesRecord::Load(dir_, record).IsError());
  EXPECT_NE(record.Find(dir_ + "/Sales_log_backup_1.bak.txf"), nullptr);
  for (const char* name : {"Sales_log_backup_2.bak", "Sales_log_backup_2.xml",
                           "Sales_log_backup_3.bak", "Sales_log_backup_3.xml"})
    EXPECT_TRUE(Has(name)) << name;
  EXPECT_FALSE(Has(I2::HoldingFolderName(kJob)));
}

// A location on a file system that refuses rename flags (a network share):
// logs go, restore copies are made without replacing a file of their name,
// and a later job removes the copies it recorded.
TEST_F(SweepRetention, WhereRenameFlagsAreRefusedLogsGoAndRestoreCopiesAreMade) {
  testsupport::RenameFlagsOs os;
  FXOsOverride seam(os);
  Marker("sales_1.rmf", 10);
  const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1, 2});
  MakeFile(dir_ + "/Sales_log_backup_2.bak.txf", "the agent's");
  ASSERT_FALSE(Retain("Sales", logs).IsError());
  EXPECT_FALSE(Has("Sales_log_backup_1.bak"));
  EXPECT_TRUE(Has("Sales_log_backup_1.bak.txf"));
  EXPECT_TRUE(Has("Sales_log_backup_2.bak"));
  EXPECT_EQ(Slurp(dir_ + "/Sales_log_backup_2.bak.txf"), "the agent's");

  std::filesystem::remove(dir_ + "/sales_1.rmf");
  auto later = Sweep(kJob + 1);
  ASSERT_FALSE(later->DeleteSweptFilesForDatabase(I2::Database{"Sales"}, MakeLogs(dir_, "Sales", {3}))
                   .IsError());
  for (const char* name : {"Sales_log_backup_1.bak.txf", "Sales_log_backup_1.xml",
                           "Sales_log_backup_3.bak", "Sales_log_backup_3.xml"})
    EXPECT_FALSE(Has(name)) << name;
  EXPECT_EQ(Slurp(dir_ + "/Sales_log_backup_2.bak.txf"), "the agent's");
  EXPECT_GT(os.refusals, 0);
}

// The OS seam of a process killed right after its first rename: the move
// of a log into the job's holding folder.
class KilledAfterFirstMoveOs : public FXPosixOs {
 public:
  int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                unsigned int flags) override {
    const int rc = FXPosixOs::Renameat2(fromDir, from, toDir, to, flags);
    if (rc == 0) ::_exit(0);
    return rc;
  }
};

// A job killed while the log it was making a restore copy of lies in its
// holding folder: the next job's scan finishes the rename and records the
// copy, which a later job removes once no fresh marker lies beside it.
TEST_F(SweepRetention, ARestoreCopyACutOffJobWasMakingIsFinishedAndLaterRemoved) {
  Marker("sales_1.rmf", 10);
  const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KilledAfterFirstMoveOs os;
    FXOsOverride seam(os);
    (void)Retain("Sales", logs);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not killed while held";
  ASSERT_FALSE(Has("Sales_log_backup_1.bak") || Has("Sales_log_backup_1.bak.txf"));

  (void)Sweep(kJob + 1)->GenerateCollectFileForMountPaths({dir_}, kJob + 1);
  EXPECT_TRUE(Has("Sales_log_backup_1.bak.txf"));
  EXPECT_FALSE(Has(I2::HoldingFolderName(kJob)));
  std::filesystem::remove(dir_ + "/sales_1.rmf");
  ASSERT_FALSE(Sweep(kJob + 2)
                   ->DeleteSweptFilesForDatabase(I2::Database{"Sales"}, MakeLogs(dir_, "Sales", {2}))
                   .IsError());
  EXPECT_FALSE(Has("Sales_log_backup_1.bak.txf"));
  EXPECT_FALSE(Has("Sales_log_backup_1.xml"));
}

TEST_F(SweepRetention, TheXmlOfABakAnEarlierCutRunRemovedGoesToo) {
  const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1, 2});
  std::filesystem::remove(dir_ + "/Sales_log_backup_1.bak");
  LogWriterTap tap;
  ASSERT_FALSE(Retain("Sales", logs).IsError());
  for (const char* name : {"Sales_log_backup_1.xml", "Sales_log_backup_2.bak",
                           "Sales_log_backup_2.xml"})
    EXPECT_FALSE(Has(name)) << name;
  EXPECT_EQ(tap.Count("DeleteSweepFileSet failed"), 0u);
}

TEST_F(SweepRetention, EmptyLogListFailsEveryEntryAndChangesNothing) {
  MakePair(dir_, "Sales", 1);
  const I2::SweptDatabase none;
  const I2::Database sales{"Sales"};
  I2::DbLogsBkpCollectFileInfo record;
  record.collectFile = dir_ + "/collecttot1.txf";
  I2::LOCATIONS locations;
  struct Row {
    std::string name;
    CZuError err;
    std::string text;
  };
  const Row rows[] = {
      {"retention", sweep_->DeleteSweptFilesForDatabase(sales, none), "Nothing to delete"},
      {"metadata", sweep_->DeleteMetadataFilesForDatabase(record, sales, none),
       "Nothing to delete"},
      {"current", sweep_->RenameOrDeleteCurrentSweptFiles(sales, none.logs),
       "listofBakFiles is empty"},
      {"older", sweep_->DeleteOlderSweptFiles(sales, none.logs), "listofBakFiles is empty"},
      {"locations", sweep_->GetSweepLocations(none.logs, locations), "logs is empty"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<uint32_t>(row.err.GetErrorCode()), 0x80070057u) << row.name;
    EXPECT_NE(row.err.AsString().find(row.text), std::string::npos) << row.name;
  }
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
  EXPECT_TRUE(Has("Sales_log_backup_1.xml"));
}

TEST_F(SweepRetention, AQuitRequestStopsBeforeTheNextLog) {
  std::atomic<bool> quit{true};
  sweep_->QuitChecker() = I2::Utils::QuitFlagChecker_t(&quit);
  const I2::SweptDatabase logs = MakeLogs(dir_, "Sales", {1});
  CZuError err = sweep_->RenameOrDeleteCurrentSweptFiles(I2::Database{"Sales"}, logs.logs);
  EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x80004004u);
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
}

}  // namespace
}  // namespace sweeptest
