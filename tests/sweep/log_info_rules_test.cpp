// The sweep where the agent keeps loginfo.db: the collect file from its
// rows, the bound mark, the retention clause over rows on the manual clock,
// rows whose names reach outside the folder, and the lock rules of the
// retention (the agent's lock, a nested guard, two workers on one file).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "foundation/os.h"
#include "runtime/clock.h"
#include "runtime/log_writer.h"
#include "sqlcommon/log_info_db.h"
#include "sweep/log_info_sweep.h"
#include "sweep_fixture.h"
#include "testsupport/changed_file.h"
#include "testsupport/child_process.h"
#include "testsupport/rename_flags_os.h"
#include "testsupport/wait_until.h"

namespace sweeptest {
namespace {

using namespace std::chrono_literals;

// A worker whose pair deletions are counted (how many run at once).
class CountingWorker : public I2::LogInfoSweep {
 public:
  using LogInfoSweep::LogInfoSweep;
  // Counts itself in, raises most if this is a new peak, and runs the real deletion. If two
  // threads are inside, the second gets now = 2 and lifts most from 1 to 2, which is how an
  // overlap becomes visible to the test.
  CZuError DeleteSweepFileSet(const I2::SweepFileSet& fileSet) const override {
    const int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads seen, so the loop ends either when this value is stored or when
    // another thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Gives another thread a chance to enter while this one is counted, so that a missing lock
    // would show.
    std::this_thread::yield();
    CZuError err = LogInfoSweep::DeleteSweepFileSet(fileSet);
    --inside;
    return err;
  }
  // Static because the workers compared are separate objects and must share one count. most
  // outlives a test, so a test sets it to 0 before its threads start.
  inline static std::atomic<int> inside{0};
  inline static std::atomic<int> most{0};
};

// A worker whose management-server update of a database always succeeds.
class DeliveringWorker : public I2::LogInfoSweep {
 public:
  using LogInfoSweep::LogInfoSweep;
  // Lets OnCollectFile get past the server update to the retention, whose failure the lock test
  // looks for.
  CZuError UpdateTSForDatabase(const I2::DbLogsBkpCollectFileInfo&, const I2::Database&,
                               const I2::SweptDatabase&) const override {
    return CZuError::Success();
  }
};

// Opens the inherited list of collect file records to the tests, which read from it how many sweep
// paths a job took and under which path.
class TestJob : public I2::LogInfoSweep {
 public:
  using LogInfoSweep::LogInfoSweep;
  std::vector<I2::DbLogsBkpCollectFileInfo>& Records() { return m_collectFileInfoList; }
};

struct RowState {
  bool there = false;
  int64_t swept = 0;
};

// Gives each test a sweep folder with an empty loginfo.db and a clock that moves only when told
// to. Tests lay rows and files with Row and Log, run a retention through Retain or a scan through
// the job itself, then compare the folder with what Rows reads back.
class LogInfoSweepRules : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    MakeDir(dir_);
    clock_.SetWallNow(kNow);
    // The clock is installed by pointer for the whole process, so it gets its wall time first and
    // must be taken out again before the fixture is destroyed.
    runtime::SetClock(&clock_);
    db_ = std::make_unique<CLogInfoDB>(dir_, DB_LOCALITY_LOCAL);
    // The schema has to exist before Row can insert anything.
    ASSERT_FALSE(db_->CreateTablesSchema().IsError());
  }
  void TearDown() override {
    runtime::SetClock(nullptr);
    SweepTest::TearDown();
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
        .count();
  }
  // The agent's row of file (no files made).
  void Row(const std::string& file, int64_t swept, int64_t refCount,
           std::optional<int64_t> refTime = std::nullopt, int64_t serial = 1) const {
    // The values stand in the order of the question marks: serial, file, swept, count and, when
    // given, the reference time. Without a time the column gets a literal NULL and no fifth value
    // is bound, so marks and values still agree in number.
    SqlValues values{serial, file, swept, refCount};
    std::string row = "?, ?, 'L1', 'L2', 1, 2, ?, ?, ";
    if (refTime) {
      row += "?";
      values.emplace_back(*refTime);
    } else {
      row += "NULL";
    }
    ASSERT_FALSE(db_->Insert("Logs",
                             "DBSerialNo_FK, FileName, FirstLSN, LastLSN, StartTime, EndTime, "
                             "Swept, ReferenceCount, ReferenceTime",
                             row, values)
                     .IsError())
        << file;
  }
  // A row with its .bak and .xml in the folder, the .bak recorded as swept.
  void Log(const std::string& stem, int64_t swept, int64_t refCount,
           std::optional<int64_t> refTime = std::nullopt) const {
    MakeFile(dir_ + "/" + stem + ".bak");
    // Must follow the creation of the .bak and precede any change a test makes to it: the
    // retention tells a changed log from an untouched one by this record.
    RecordSweptFile(dir_ + "/" + stem + ".bak");
    // The database name is the part of the stem before the first underscore, so Sales_log_backup_1
    // gives Sales.
    MakeFile(dir_ + "/" + stem + ".xml", AgentXml(stem.substr(0, stem.find('_')), 1));
    Row(stem + ".bak", swept, refCount, refTime);
  }
  // Row states read through the SQLite C API.
  std::map<std::string, RowState> Rows() const {
    std::map<std::string, RowState> rows;
    sqlite3* handle = nullptr;
    // A handle of its own, opened read-only, shows what has really reached the database file,
    // independent of the classes under test.
    EXPECT_EQ(sqlite3_open_v2((dir_ + "/loginfo.db").c_str(), &handle, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT FileName, Swept FROM Logs", -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite's text pointer holds only until the next step; building the map key copies it in
      // time.
      rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = {
          true, sqlite3_column_int64(stmt, 1)};
    }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return rows;
  }
  std::string IntegrityCheck() const {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ + "/loginfo.db").c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr);
    std::string answer;
    // A sound database answers with the single row "ok"; otherwise the first row read here
    // describes a problem.
    if (sqlite3_step(stmt) == SQLITE_ROW)
      answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return answer;
  }
  template <typename Worker = I2::LogInfoSweep>
  std::unique_ptr<Worker> OpenWorker() {
    // PreProcessCollectFile ties the worker to dir_ before its retention is called. The collect
    // file named in the record does not have to exist for this.
    auto worker = std::make_unique<Worker>(Request(), &flag_);
    EXPECT_FALSE(worker->PreProcessCollectFile(I2::DbLogsBkpCollectFileInfo(
                                                   dir_ + "/collecttot1.txf", dir_, 0, 1))
                     .IsError());
    return worker;
  }
  // The retention of database db after the sweep of logs (stems in dir_).
  CZuError Retain(const I2::LogInfoSweep& worker, const std::vector<std::string>& stems,
                  const std::string& db = "Sales") const {
    // Calls the retention directly with hand-made logs, so no collect file, backup or server
    // update takes part. The stems are the logs to be marked; the deletion that follows looks at
    // the rows of the whole table.
    I2::SweptDatabase swept;
    for (const std::string& stem : stems) {
      I2::SweptLog log;
      log.fileSet.strBakFile = dir_ + "/" + stem + ".bak";
      (void)log.fileSet.SetXMLFileFromBAKFile();
      swept.logs.push_back(log);
    }
    return worker.DeleteSweptFilesForDatabase(I2::Database{db}, swept);
  }
  CZuError Retain(const std::vector<std::string>& stems) {
    // The temporary worker lives until the retention has returned and is gone before the caller
    // looks at the folder.
    return Retain(*OpenWorker(), stems);
  }
  bool Has(const std::string& name) const { return There(dir_ + "/" + name); }
  // Every entry under dir with its content, but loginfo.db and its lock.
  std::map<std::string, std::string> Snapshot(const std::string& dir) const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      // The retention is meant to change the database, so it would spoil the comparison. The
      // prefix test also covers files SQLite puts beside it under longer names.
      if (entry.path().filename().string().rfind("loginfo.db", 0) == 0) continue;
      // Folders and links are entered as a star: their presence is compared, but a link's target
      // is not read through it.
      entries[entry.path().string()] =
          entry.is_symlink() || !entry.is_regular_file() ? "*" : Slurp(entry.path());
    }
    return entries;
  }

  const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1800000000)};
  runtime::ManualClock clock_;
  std::string dir_;
  std::unique_ptr<CLogInfoDB> db_;
  std::atomic<bool> flag_{false};
};

TEST_F(LogInfoSweepRules, TheClauseOverRowsOnTheManualClock) {
  // Three days are 259200 seconds, so with the clock at 1800000000 the bound is 1799740800.
  const int64_t bound = Now() - 3 * 86400;
  struct Case {
    std::string stem;
    bool deleted;
  };
  std::vector<Case> cases;
  const std::optional<int64_t> times[] = {std::nullopt, bound - 1, bound, bound + 1};
  int n = 0;
  // Two swept states, three counts and four times make 24 rows. Of the 12 swept ones, the four
  // with count 0 go, and for each of the counts 1 and 2 those at bound - 1 and bound go: 4 + 2 + 2
  // = 8, the number in the log line below.
  for (int64_t swept : {0, 1}) {
    for (int64_t refCount : {0, 1, 2}) {
      for (const auto& time : times) {
        const std::string stem = "c" + std::to_string(++n) + "_log_backup_1";
        Log(stem, swept, refCount, time);
        // A row without a reference time cannot be stale, as NULL <= bound is not true in SQL.
        const bool stale = time && *time <= bound;
        cases.push_back({stem, swept == 1 && (refCount == 0 || stale)});
      }
    }
  }
  // The log that sets off the retention. It is marked swept, but a count of 1 and no reference
  // time keep it clear of both halves of the clause.
  Log("Sales_log_backup_1", 0, 1);
  LogWriterTap tap;
  ASSERT_FALSE(Retain({"Sales_log_backup_1"}).IsError());
  const auto rows = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(rows.count(c.stem + ".bak") == 0, c.deleted);
    EXPECT_EQ(!Has(c.stem + ".bak") && !Has(c.stem + ".xml"), c.deleted);
  }
  EXPECT_EQ(rows.at("Sales_log_backup_1.bak").swept, 1) << "marked, referenced, kept";
  EXPECT_EQ(tap.Count("Info--: Deleted 8 record(s) using the where clause [(Swept = 1 AND "
                      "ReferenceCount = 0) OR (Swept = 1 AND ReferenceTime <= ?) [values: " +
                      std::to_string(bound) + "]]"),
            1u);
  EXPECT_EQ(tap.Count("Info--: Deleting the records that are swept(and not actively used by "
                      "livesync) and records that are stale"),
            1u);
}

TEST_F(LogInfoSweepRules, TheShelfLifeSetsTheBound) {
  // Values outside 1 to 30 fall back to three days. The absent case has to come first, because the
  // value set by a later round stays in the registry.
  const std::pair<const char*, int64_t> rows[] = {
      {nullptr, 3}, {"0", 3}, {"31", 3}, {"-5", 3}, {"1", 1}, {"30", 30},
  };
  int n = 0;
  for (const auto& [value, days] : rows) {
    SCOPED_TRACE(value == nullptr ? "absent" : value);
    if (value != nullptr) SetRegistry("MSSQLAgent", "SweptLogsShelfLifeDays", value);
    const std::string at = "at" + std::to_string(++n) + "_log_backup_1";
    const std::string after = "after" + std::to_string(n) + "_log_backup_1";
    // One log exactly at the bound and one a second younger pin the edge. Names carry the round
    // number because logs kept in one round stay in the folder: the shorter shelf life of 1 day
    // takes those of the 3-day rounds, so each round checks just its own pair.
    Log(at, 1, 2, Now() - days * 86400);
    Log(after, 1, 2, Now() - days * 86400 + 1);
    Log("Sales_log_backup_" + std::to_string(n), 0, 1);
    ASSERT_FALSE(Retain({"Sales_log_backup_" + std::to_string(n)}).IsError());
    EXPECT_FALSE(Has(at + ".bak"));
    EXPECT_TRUE(Has(after + ".bak"));
  }
}

TEST_F(LogInfoSweepRules, AReferencedLogStaysSweptUntilItsShelfLifeHasPassed) {
  Log("Sales_log_backup_1", 0, 2, Now());
  ASSERT_FALSE(Retain({"Sales_log_backup_1"}).IsError());
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
  EXPECT_EQ(Rows().at("Sales_log_backup_1.bak").swept, 1);
  // One second less than three days (259200). After the next second the reference time equals the
  // bound, and equality is enough for the log to go.
  clock_.Advance(259199s);
  // Each look needs a retention, and so a newly swept log. With a count of 1 and no reference time
  // these logs stay and do not disturb the check.
  Log("Sales_log_backup_2", 0, 1);
  ASSERT_FALSE(Retain({"Sales_log_backup_2"}).IsError());
  EXPECT_TRUE(Has("Sales_log_backup_1.bak")) << "one second short";
  clock_.Advance(1s);
  Log("Sales_log_backup_3", 0, 1);
  ASSERT_FALSE(Retain({"Sales_log_backup_3"}).IsError());
  EXPECT_FALSE(Has("Sales_log_backup_1.bak"));
  EXPECT_FALSE(Has("Sales_log_backup_1.xml"));
  EXPECT_EQ(Rows().count("Sales_log_backup_1.bak"), 0u);
}

TEST_F(LogInfoSweepRules, ALogChangedAfterItsBackupStaysWithItsSweptRow) {
  using testsupport::FileChange;
  int n = 0;
  for (FileChange change :
       {FileChange::kRenameOver, FileChange::kRewriteInPlace, FileChange::kTruncate}) {
    SCOPED_TRACE(testsupport::FileChangeName(change));
    // n rises twice a round, so every round has two fresh names while the changed logs of earlier
    // rounds remain in the folder, swept.
    const std::string changed = "Sales_log_backup_" + std::to_string(++n);
    const std::string untouched = "Sales_log_backup_" + std::to_string(++n);
    // Both logs have count 0, so the clause would take either row; the change to the .bak is the
    // sole difference between them.
    Log(changed, 0, 0);
    Log(untouched, 0, 0);
    testsupport::ChangeAfterBackup(dir_ + "/" + changed + ".bak", change);
    // Read after the change: the retention must leave the new content, not what was backed up.
    const std::string bytes = Slurp(dir_ + "/" + changed + ".bak");
    ASSERT_FALSE(Retain({changed, untouched}).IsError());
    EXPECT_EQ(Slurp(dir_ + "/" + changed + ".bak"), bytes);
    EXPECT_TRUE(Has(changed + ".xml"));
    EXPECT_EQ(Rows().at(changed + ".bak").swept, 1) << "its LSN range is not reported again";
    EXPECT_FALSE(Has(untouched + ".bak"));
    EXPECT_FALSE(Has(untouched + ".xml"));
    EXPECT_EQ(Rows().count(untouched + ".bak"), 0u);
  }
}

// A sweep path on a file system that refuses rename flags (a network
// share): the swept logs still go with their rows, a changed one stays.
TEST_F(LogInfoSweepRules, WhereRenameFlagsAreRefusedSweptLogsGoWithTheirRows) {
  testsupport::RenameFlagsOs os;
  // Routes file system calls through os until the end of the test, so that the retention below
  // meets the refusal.
  FXOsOverride seam(os);
  for (const char* stem : {"Sales_log_backup_1", "Sales_log_backup_2", "Sales_log_backup_3"})
    Log(stem, 0, 0);
  testsupport::ChangeAfterBackup(dir_ + "/Sales_log_backup_3.bak",
                                 testsupport::FileChange::kRewriteInPlace);
  ASSERT_FALSE(
      Retain({"Sales_log_backup_1", "Sales_log_backup_2", "Sales_log_backup_3"}).IsError());
  for (const char* stem : {"Sales_log_backup_1", "Sales_log_backup_2"}) {
    EXPECT_FALSE(Has(std::string(stem) + ".bak")) << stem;
    EXPECT_FALSE(Has(std::string(stem) + ".xml")) << stem;
  }
  EXPECT_TRUE(Has("Sales_log_backup_3.bak"));
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("Sales_log_backup_3.bak").swept, 1) << "its LSN range is not reported again";
  // Shows that a rename with flags was really tried and refused; without it the test could pass on
  // the ordinary path.
  EXPECT_GT(os.refusals, 0);
}

TEST_F(LogInfoSweepRules, OtherDatabasesRowsAndGoneBaksAndTheMarkCount) {
  Log("HR_log_backup_1", 1, 0);            // another database, in this folder
  Row("HR_log_backup_2.bak", 1, 0, {}, 2);  // another database, files elsewhere
  Log("Sales_log_backup_1", 0, 0);
  std::filesystem::remove(dir_ + "/Sales_log_backup_1.bak");  // .bak already gone
  LogWriterTap tap;
  // The second log has no row: its statement changes nothing and still counts.
  ASSERT_FALSE(Retain({"Sales_log_backup_1", "Sales_log_backup_9"}).IsError());
  EXPECT_EQ(tap.Count("Info--: Marking the swept records"), 1u);
  EXPECT_EQ(tap.Count("Info--:  Total record(s) marked as swept: 2"), 1u);
  // The retention was asked for Sales, yet the HR logs go as well: the clause speaks of swept
  // state and references, not of a database.
  EXPECT_FALSE(Has("HR_log_backup_1.bak"));
  EXPECT_FALSE(Has("HR_log_backup_1.xml"));
  EXPECT_FALSE(Has("Sales_log_backup_1.xml"))
      << "the .xml of a .bak an earlier, cut run removed goes too";
  EXPECT_TRUE(Rows().empty());
}

TEST_F(LogInfoSweepRules, HostileRowsTouchNothingOutsideTheFolderAndAreDeletedByTheClause) {
  const std::string outside = At("m/TX_APP_DUMPS");
  MakeFile(outside + "/outside_log_backup_1.bak", "victim");
  MakeFile(outside + "/outside_log_backup_1.xml", "victim");
  MakeFile(At("abs/x_log_backup_1.bak"), "victim");
  MakeFile(At("abs/x_log_backup_1.xml"), "victim");
  MakeFile(dir_ + "/sub/x_log_backup_1.bak", "victim");
  MakeFile(dir_ + "/sub/x_log_backup_1.xml", "victim");
  MakeFile(dir_ + "/x.txt", "notes");
  MakeFile(At("target.bak"), "victim");
  std::filesystem::create_symlink(At("target.bak"), dir_ + "/link_log_backup_1.bak");
  MakeFile(dir_ + "/link_log_backup_1.xml", "kept with its link");
  // Four names are turned away by their form: one climbs out of the folder, one is absolute, one
  // lies in a subfolder and one is no log backup. The fifth has a proper name but is a link, and
  // is caught by its file type instead.
  for (const std::string& name :
       {std::string("../outside_log_backup_1.bak"), At("abs/x_log_backup_1.bak"),
        std::string("sub/x_log_backup_1.bak"), std::string("x.txt"),
        std::string("link_log_backup_1.bak")}) {
    // Swept with count 0, so the clause picks each of these rows and the file checks alone protect
    // what the names point to.
    Row(name, 1, 0);
  }
  Row("kept_log_backup_1.bak", 1, 1, Now());
  Log("Sales_log_backup_1", 0, 1);
  const auto snapshot = [&] {
    // The absolute path and the link's target lie outside m and are added by hand; the target's
    // content matters because the link itself is entered as a mere star.
    auto entries = Snapshot(At("m"));
    entries.merge(Snapshot(At("abs")));
    entries[At("target.bak")] = Slurp(At("target.bak"));
    return entries;
  };
  const auto before = snapshot();
  LogWriterTap tap;
  ASSERT_FALSE(Retain({"Sales_log_backup_1"}).IsError());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(tap.Count("names no log backup in [" + dir_ + "]. Leaving its files"), 4u);
  EXPECT_EQ(tap.Count("are not regular files. Leaving them"), 1u);
  const auto rows = Rows();
  // What remains is the kept row, referenced just now, and the Sales row, marked but still counted
  // as referenced.
  EXPECT_EQ(rows.size(), 2u) << "each hostile row is deleted as the clause says";
  EXPECT_EQ(rows.count("kept_log_backup_1.bak"), 1u);
}

// A worker whose first pair deletion lets the agent release another
// swept log (its reference count drops to 0) on the open connection, after
// the retention's read went past that row.
class ReleasingWorker : public I2::LogInfoSweep {
 public:
  using LogInfoSweep::LogInfoSweep;
  CZuError DeleteSweepFileSet(const I2::SweepFileSet& fileSet) const override {
    // Set before the update so that the release happens once, however many pairs are deleted. The
    // method is const, hence the mutable flag.
    if (!released) {
      released = true;
      int64_t changed = 0;
      EXPECT_FALSE(m_pLogDB
                       ->CSQLiteBase::ExecDML(
                           "UPDATE Logs SET ReferenceCount = 0 WHERE FileName = ?",
                           SqlValues{release}, changed, false)
                       .IsError());
      // One changed row proves that the release named an existing log; a misspelt name would
      // otherwise leave the test with nothing to show.
      EXPECT_EQ(changed, 1);
    }
    return LogInfoSweep::DeleteSweepFileSet(fileSet);
  }
  std::string release;
  mutable bool released = false;
};

TEST_F(LogInfoSweepRules, OnlyTheRowsWhoseFilesWereDeletedLeaveTheTable) {
  Log("Sales_log_backup_1", 1, 1, Now());  // referenced: stays, until released
  Log("Sales_log_backup_2", 0, 0);
  auto worker = OpenWorker<ReleasingWorker>();
  worker->release = "Sales_log_backup_1.bak";
  // During this call the released row comes to match the clause although its files were not
  // handled. Deleting by the clause a second time would drop it and leave its files behind without
  // a row.
  ASSERT_FALSE(Retain(*worker, {"Sales_log_backup_2"}).IsError());
  EXPECT_TRUE(worker->released);
  EXPECT_FALSE(Has("Sales_log_backup_2.bak"));
  const auto rows = Rows();
  EXPECT_EQ(rows.count("Sales_log_backup_2.bak"), 0u);
  ASSERT_EQ(rows.count("Sales_log_backup_1.bak"), 1u)
      << "a row released after the read keeps its row while its files are there";
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
  // The next retention takes it, files and row.
  ASSERT_FALSE(Retain({"Sales_log_backup_1"}).IsError());
  EXPECT_FALSE(Has("Sales_log_backup_1.bak"));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(LogInfoSweepRules, TheMarkOfANameHoldingAQuoteChangesItsOwnRowOnly) {
  Row("x' OR '1'='1_log_backup_1.bak", 0, 1);
  Row("other_log_backup_1.bak", 0, 1);
  Row("third_log_backup_1.bak", 0, 1);
  std::string location;
  LOG_FILES logs(1);
  // Pasted into a statement, this name would turn a comparison into FileName = 'x' OR
  // '1'='1_log_backup_1.bak', which is true for none of the rows. Bound as a value it matches its
  // own row.
  logs.front().fileSet.strBakFile = dir_ + "/x' OR '1'='1_log_backup_1.bak";
  ASSERT_FALSE(OpenWorker()->MarkSweptFiles(logs, location).IsError());
  // The mark also hands back the folder that the logs lie in.
  EXPECT_EQ(location, dir_);
  const auto rows = Rows();
  EXPECT_EQ(rows.at("x' OR '1'='1_log_backup_1.bak").swept, 1);
  EXPECT_EQ(rows.at("other_log_backup_1.bak").swept, 0);
  EXPECT_EQ(rows.at("third_log_backup_1.bak").swept, 0);
}

TEST_F(LogInfoSweepRules, TheCollectFileComesFromUnsweptRowsAfterTheHousekeeping) {
  Log("Sales_log_backup_1", 0, 0);
  Log("Sales_log_backup_2", 1, 0);
  // The collect file holds one path a line, so a name with a line break would be read as two
  // paths. That row is left out.
  Log("x\ny_log_backup_1", 0, 0);
  // Leavings under another job number, a collect file and a metadata folder, which the scan must
  // clear before it writes its own.
  MakeFile(dir_ + "/collecttot7_-3.txf", "old");
  MakeFile(dir_ + "/meta/7-1/Sales_log_backup_0.bak", "old");
  const std::string collect = dir_ + "/collecttot1.txf";
  auto job = std::make_unique<I2::LogInfoSweep>(Request(), nullptr);
  I2::ScanCallbackHandlerPtr policy;
  LogWriterTap tap;
  ASSERT_FALSE(job->GenerateCollectFileForMountPath(collect, dir_, policy).IsError());
  EXPECT_EQ(Lines(collect), std::vector<std::string>{dir_ + "/Sales_log_backup_1.bak"})
      << "whole paths only";
  EXPECT_FALSE(Has("collecttot7_-3.txf"));
  EXPECT_FALSE(Has("meta"));
  EXPECT_EQ(tap.Count("Info--: Cleaned up older collects and metadata from [" + dir_ + "]"), 1u);
}

// The rows earlier sweeps left swept meet the retention at every scan, also
// at one that finds no unswept row (no post-backup follows it): the logs
// they let go leave with their rows, the others stay as they were (a log
// no sweep of this machine recorded keeps its row swept: only a
// post-backup sets it unswept).
TEST_F(LogInfoSweepRules, EveryScanLooksAgainAtTheLogsEarlierSweepsLeft) {
  // What happened to the .bak since its sweep. The clause does not see this; it decides whether a
  // row that matches the clause may really go.
  enum Since { kAsBackedUp, kChanged, kNeverRecorded };
  struct Case {
    const char* stem;
    int64_t refCount;
    std::optional<int64_t> refTime;
    Since since;
    bool goes;
  };
  const int64_t bound = Now() - 3 * 86400;
  const Case cases[] = {
      {"Sales_log_backup_1", 0, std::nullopt, kAsBackedUp, true},     // kept for now by its sweep
      {"Sales_log_backup_2", 2, bound, kAsBackedUp, true},            // its shelf life has passed
      {"Sales_log_backup_3", 2, bound + 1, kAsBackedUp, false},       // still referenced
      {"Sales_log_backup_4", 0, std::nullopt, kChanged, false},       // changed after its backup
      {"Sales_log_backup_5", 0, std::nullopt, kNeverRecorded, false},  // swept elsewhere
  };
  for (const Case& c : cases) {
    // Built by hand because Log would record the .bak as swept. Without that record the retention
    // cannot tell whether the file is still the one backed up, so it stays.
    if (c.since == kNeverRecorded) {
      MakeFile(dir_ + "/" + c.stem + ".bak");
      MakeFile(dir_ + "/" + c.stem + ".xml", AgentXml("Sales", 1));
      Row(std::string(c.stem) + ".bak", 1, c.refCount, c.refTime);
      continue;
    }
    Log(c.stem, 1, c.refCount, c.refTime);
    // Has to come after Log, which records the .bak in its unchanged state.
    if (c.since == kChanged)
      testsupport::ChangeAfterBackup(dir_ + "/" + c.stem + ".bak",
                                     testsupport::FileChange::kRewriteInPlace);
  }
  const std::string collect = dir_ + "/collecttot1.txf";
  auto job = std::make_unique<I2::LogInfoSweep>(Request(), nullptr);
  I2::ScanCallbackHandlerPtr policy;
  LogWriterTap tap;
  ASSERT_FALSE(job->GenerateCollectFileForMountPath(collect, dir_, policy).IsError());
  // Each row here is already swept, so there is nothing to collect and no file is written, yet the
  // retention has run.
  EXPECT_FALSE(There(collect));
  EXPECT_EQ(tap.Count("Info--: No log entry found in [" + dir_ + "/loginfo.db] for sweeping"), 1u);
  const auto rows = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string bak = std::string(c.stem) + ".bak";
    EXPECT_EQ(Has(bak), !c.goes);
    EXPECT_EQ(Has(std::string(c.stem) + ".xml"), !c.goes);
    // Row and files share one fate: a row that left without its files would orphan them, and files
    // gone without their row would leave a stale entry.
    EXPECT_EQ(rows.count(bak) == 0, c.goes);
    if (!c.goes) {
      EXPECT_EQ(rows.at(bak).swept, 1) << "its LSN range is not reported again";
    }
  }
}

TEST_F(LogInfoSweepRules, ARowWhoseXmlThePostBackupWouldRefuseStaysOutOfTheCollectFile) {
  Log("Sales_log_backup_1", 0, 0);
  Log("Sales_log_backup_2", 0, 0);
  // Fills the .xml with zero bytes up to 16777217, one byte more than 16 MiB.
  std::filesystem::resize_file(dir_ + "/Sales_log_backup_2.xml", (16u << 20) + 1);
  const std::string collect = dir_ + "/collecttot1.txf";
  auto job = std::make_unique<I2::LogInfoSweep>(Request(), nullptr);
  I2::ScanCallbackHandlerPtr policy;
  LogWriterTap tap;
  ASSERT_FALSE(job->GenerateCollectFileForMountPath(collect, dir_, policy).IsError());
  EXPECT_EQ(Lines(collect), std::vector<std::string>{dir_ + "/Sales_log_backup_1.bak"});
  EXPECT_EQ(tap.Count("Skipping collect add of [" + dir_ +
                      "/Sales_log_backup_2.bak], its xml file is refused"),
            1u);
  // Leaving the log out must not mark it: as long as the row is unswept, a later scan can pick it
  // up once its .xml is acceptable.
  EXPECT_EQ(Rows().at("Sales_log_backup_2.bak").swept, 0) << "its row waits, unswept";
}

// The OS seam of a process killed right after its first write to the
// temporary of a collect file: the write lands, nothing after it runs.
class KilledAfterFirstWriteOs : public FXPosixOs {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    const int fd = FXPosixOs::Open(path, flags, mode);
    // The slash and dot pick out the hidden temporary; the final collect file has no dot in front.
    // Other files opened through the seam keep working as usual.
    if (std::strstr(path, "/.collecttot") != nullptr) temp_ = fd;
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t len) override {
    const ssize_t n = FXPosixOs::Write(fd, buffer, len);
    // _exit runs no destructors, so nothing gets to tidy up the temporary, as with a real kill.
    // Status 0 tells the parent that the cut took place.
    if (fd == temp_) ::_exit(0);
    return n;
  }

 private:
  // No open file has descriptor -1, so writes pass through until the temporary is opened.
  int temp_ = -1;
};

// A sweep job killed while it wrote its collect file from loginfo.db leaves
// the hidden temporary; the next job on the sweep path removes it, and no
// other file there: not one whose writer runs (this process, or another),
// one of a like name, a folder or a link of that name, nor what a link
// leads to.
TEST_F(LogInfoSweepRules, TheNextJobRemovesTheCollectFileTemporaryOfAKilledJob) {
  namespace fs = std::filesystem;
  Log("Sales_log_backup_1", 0, 0);
  Log("Sales_log_backup_2", 0, 0);
  // A real process is needed because the temporary's name carries its writer's pid, and the next
  // job judges by whether that writer still runs.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    // The child opens a database object of its own, as SQLite connections must not be used across
    // a fork. It has to leave through _exit on either path, or it would go on running the test
    // program; status 1 means the collect file was finished without a cut.
    KilledAfterFirstWriteOs os;
    FXOsOverride seam(os);
    CLogInfoDB db(dir_, DB_LOCALITY_LOCAL);
    (void)db.GenerateCollectFileForSweep(dir_ + "/collecttot1.txf");
    ::_exit(1);
  }
  int status = 0;
  // Also reaps the child. Until then its pid would still exist and its temporary could pass for
  // that of a running writer.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write was not cut";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".collecttot1.txf." + std::to_string(killed) + ".")) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u) << "the killed writer's temporary";
  ASSERT_FALSE(Has("collecttot1.txf"));

  const std::string gone = std::to_string(killed);
  const std::string self = std::to_string(::getpid());
  // The first two are well-formed names whose writers run: this process and pid 1. The rest carry
  // the dead writer's pid but break the form: no counter, an underscore in the number, a letter
  // for the number, an extra ending, another file's name, no leading dot.
  const std::vector<std::string> others = {
      ".collecttot2.txf." + self + ".0.tmp", ".collecttot2.txf.1.0.tmp",
      ".collecttot1.txf." + gone + ".tmp",   ".collecttot1_7.txf." + gone + ".0.tmp",
      ".collecttotx.txf." + gone + ".0.tmp", ".collecttot1.txf." + gone + ".0.tmp.keep",
      ".loginfo.db." + gone + ".0.tmp",      "collecttot1.txf." + gone + ".0.tmp"};
  for (const std::string& name : others) MakeFile(dir_ + "/" + name, "kept");
  const std::string elsewhere = At("elsewhere");
  MakeFile(elsewhere + "/target", "kept");
  // The link and the folder have a perfectly formed name and a dead writer, so their file type is
  // all that spares them.
  fs::create_symlink(elsewhere + "/target", dir_ + "/.collecttot3.txf." + gone + ".0.tmp");
  fs::create_directory(dir_ + "/.collecttot4.txf." + gone + ".0.tmp");

  auto job = std::make_unique<TestJob>(Request(), nullptr);
  LogWriterTap tap;
  ASSERT_FALSE(job->GenerateCollectFileForMountPaths({dir_}, kJob).IsError());
  EXPECT_FALSE(Has(left.front()));
  EXPECT_EQ(tap.Count("Removed left-over temporary file [" + dir_ + "/" + left.front() + "]"), 1u);
  // Counts every removal line, so a single hit means that nothing besides the dead writer's
  // temporary was reported removed.
  EXPECT_EQ(tap.Count("left-over temporary file"), 1u);
  for (const std::string& name : others) EXPECT_EQ(Slurp(dir_ + "/" + name), "kept") << name;
  EXPECT_TRUE(fs::is_symlink(dir_ + "/.collecttot3.txf." + gone + ".0.tmp"));
  EXPECT_EQ(Slurp(elsewhere + "/target"), "kept");
  EXPECT_TRUE(fs::is_directory(dir_ + "/.collecttot4.txf." + gone + ".0.tmp"));
  // The cut run marked no row as swept, so the new collect file lists both logs.
  EXPECT_EQ(Lines(dir_ + "/collecttot1.txf"),
            (std::vector<std::string>{dir_ + "/Sales_log_backup_1.bak",
                                      dir_ + "/Sales_log_backup_2.bak"}));
}

// Tests of waiting for a lock. The work runs in a second thread that sleeps on the manual clock
// while the test thread moves that clock, so long waits take little real time and the number of
// polls is under control.
class LogInfoSweepLocks : public LogInfoSweepRules {
 protected:
  // Advances the clock by step (one poll) whenever at least parked() threads
  // wait on it (by default one), until done.
  // Job kJob + 1 scanning path while first holds it: it waits (a line says
  // so) until first is gone, then scans (its outcome in result).
  std::unique_ptr<TestJob> SecondJobAfter(std::unique_ptr<TestJob>& first, const std::string& path,
                                          LogWriterTap& tap, CZuError& result) {
    auto second = std::make_unique<TestJob>(Request(kJob + 1), nullptr);
    std::atomic<bool> done{false};
    std::thread thread([&] {
      result = second->GenerateCollectFileForMountPaths({path}, kJob + 1);
      done = true;
    });
    // This wait runs in real time, for the second thread has to get as far as logging its line.
    // The caller must have set up tap before, or the line would be missed.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return tap.Count("Waiting for sweep path") == 1; },
                                       testsupport::kWaitGuard, "the second job to wait"));
    EXPECT_FALSE(done) << "the second job went on while the first held its sweep path";
    // The sweep path is held for as long as the job object lives, so destroying it is what lets
    // the second job in.
    first.reset();
    StepUntil([&] { return done.load(); });
    // The thread writes to result and second, so it must have ended before either goes back to the
    // caller.
    thread.join();
    return second;
  }
  void StepUntil(const std::function<bool()>& done, runtime::Duration step = 200ms,
                 const std::function<size_t()>& parked = [] { return size_t{1}; }) {
    while (!done()) {
      // Moving the clock while a thread is still working would use up its wait limit without a
      // poll. parked is asked anew each time, so the number can fall as threads finish.
      if (clock_.Waiters() >= parked()) {
        clock_.Advance(step);
      } else {
        std::this_thread::yield();
      }
    }
  }
};

TEST_F(LogInfoSweepLocks, TheWorkerWaitsForTheAgentsLockAndGoesOnWithinOnePoll) {
  Log("Sales_log_backup_1", 0, 0);
  testsupport::ChildProcess agent;
  std::string error;
  ASSERT_TRUE(agent.Start({LM_SIM_SQLAGENT, dir_, "hold-lock"}, dir_ + "/../agent.err", error))
      << error;
  std::string line;
  // The worker may start only after this line; otherwise it could take the lock first and there
  // would be no wait to observe.
  ASSERT_TRUE(agent.WaitForLine("locked", line, testsupport::kWaitGuard));
  auto worker = OpenWorker();
  std::atomic<bool> done{false};
  CZuError result;
  std::thread thread([&] {
    result = Retain(*worker, {"Sales_log_backup_1"});
    done = true;
  });
  // Each advance is made after the worker has parked again, so five rounds are five real polls,
  // one second of clock time in all.
  for (int poll = 0; poll < 5; ++poll) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(200ms);
  }
  // Parked for the sixth time: the worker looked again after the last step and found the lock
  // still held.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(done);
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
  ::kill(agent.Pid(), SIGTERM);
  // The release must be certain before the clock moves, so that the single step of 200 ms below is
  // enough for the worker to finish.
  ASSERT_TRUE(agent.WaitForLine("released", line, testsupport::kWaitGuard));
  int status = -1;
  ASSERT_TRUE(agent.WaitForExit(status, testsupport::kWaitGuard));
  clock_.Advance(200ms);
  thread.join();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_FALSE(Has("Sales_log_backup_1.bak"));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(LogInfoSweepLocks, ALockNeverReleasedFailsOnlyThatDatabasesRetention) {
  I2::DbLogsBkpCollectFileInfo record(dir_ + "/collecttot1.txf", dir_, 0, 1);
  MakeFile(record.collectFile, "lines\n");
  MakeAgentPair(dir_, "Sales", 1);
  Row("Sales_log_backup_1.bak", 0, 0);
  // Swept and unreferenced, so any retention that got the lock would delete it. Finding it
  // afterwards shows that the failed one did not reach the deletion.
  Log("HR_log_backup_1", 1, 0);
  auto worker = std::make_unique<DeliveringWorker>(Request(), &flag_);
  BackUp(*worker, record, {"Sales_log_backup_1.bak"});
  testsupport::ChildProcess agent;
  std::string error, line;
  ASSERT_TRUE(agent.Start({LM_SIM_SQLAGENT, dir_, "hold-lock"}, dir_ + "/../agent.err", error))
      << error;
  ASSERT_TRUE(agent.WaitForLine("locked", line, testsupport::kWaitGuard));
  const runtime::TimePoint start = clock_.Now();
  std::atomic<bool> done{false};
  CZuError result;
  LogWriterTap tap;
  std::thread thread([&] {
    result = worker->OnCollectFile(record);
    done = true;
  });
  // Steps of one second cover the 1200 seconds in about 1200 advances, where the default of 200 ms
  // would need five times as many.
  StepUntil([&] { return done.load(); }, 1s);
  thread.join();
  EXPECT_GE(clock_.Now() - start, runtime::Duration(1200s)) << "the lock's whole wait";
  // A retention that fails is logged and does not become the result of OnCollectFile, since the
  // logs were already backed up and reported.
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(tap.Count("DeleteSweptFilesForDatabase(Sales) failed"), 1u);
  EXPECT_EQ(tap.Count("0xedb00001"), 1u);
  EXPECT_FALSE(There(record.collectFile)) << "the collect file still ends";
  ::kill(agent.Pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(agent.WaitForExit(status, testsupport::kWaitGuard));
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
  EXPECT_TRUE(Has("HR_log_backup_1.bak"));
  EXPECT_EQ(Rows().size(), 2u);
  // Still unswept: the mark needs the lock too, so neither step of the retention happened.
  EXPECT_EQ(Rows().at("Sales_log_backup_1.bak").swept, 0);
}

TEST_F(LogInfoSweepLocks, ANestedGuardFailsTheRetentionAtOnce) {
  Log("Sales_log_backup_1", 0, 0);
  auto worker = OpenWorker();
  CLogInfoDB other(dir_, DB_LOCALITY_LOCAL);
  // The guard is held by the same thread through another connection. Waiting could not help, as
  // the holder is the one that would wait, and nobody moves the manual clock here: a retention
  // that polled would hang the test.
  DBLocker held(&other, DB_LOCALITY_LOCAL, 1, true);
  ASSERT_TRUE(held.IsDbLocked());
  CZuError result = Retain(*worker, {"Sales_log_backup_1"});
  EXPECT_EQ(static_cast<uint32_t>(result.GetErrorCode()), 0xEDB00001u) << result.AsString();
  EXPECT_TRUE(Has("Sales_log_backup_1.bak"));
}

TEST_F(LogInfoSweepLocks, TwoWorkersOnOneLogInfoDbRunOneAfterTheOther) {
  for (int n = 1; n <= 40; ++n) Log("Sales_log_backup_" + std::to_string(n), 0, 0);
  CountingWorker::most = 0;
  auto first = OpenWorker<CountingWorker>();
  auto second = OpenWorker<CountingWorker>();
  std::atomic<int> done{0};
  CZuError results[2];
  std::vector<std::string> firstHalf, secondHalf;
  // Each worker gets 20 logs of its own. A row that is not yet marked does not match the clause,
  // so neither retention takes the other's unmarked logs.
  for (int n = 1; n <= 20; ++n) firstHalf.push_back("Sales_log_backup_" + std::to_string(n));
  for (int n = 21; n <= 40; ++n) secondHalf.push_back("Sales_log_backup_" + std::to_string(n));
  std::thread a([&] {
    results[0] = Retain(*first, firstHalf);
    ++done;
  });
  std::thread b([&] {
    results[1] = Retain(*second, secondHalf);
    ++done;
  });
  // The clock moves only while every unfinished worker is parked: the lock's
  // holder runs at its own pace, and the other's wait limit counts only the
  // polls it really made.
  StepUntil([&] { return done.load() == 2; }, 200ms,
            [&] { return static_cast<size_t>(2 - done.load()); });
  a.join();
  b.join();
  EXPECT_FALSE(results[0].IsError()) << results[0].AsString();
  EXPECT_FALSE(results[1].IsError()) << results[1].AsString();
  // Exactly 1 also shows that deletions did pass through the counter; it would be 0 if none had.
  EXPECT_EQ(CountingWorker::most.load(), 1);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(IntegrityCheck(), "ok");
}

// Stat of `alias` answers with the device and inode of `folder`: a second
// path to one folder whose real path differs (a bind mount, a second mount
// of one share).
class AliasedFolderOs : public FXPosixOs {
 public:
  AliasedFolderOs(std::string alias, std::string folder)
      : alias_(std::move(alias)), folder_(std::move(folder)) {}
  int Stat(const char* path, struct stat* st) override {
    // Redirects Stat alone. Opening or listing the alias still reaches the alias's own folder, so
    // the two look like one by device and inode while their contents differ.
    return FXPosixOs::Stat(path == alias_ ? folder_.c_str() : path, st);
  }

 private:
  std::string alias_;
  std::string folder_;
};

// Sweep paths reach the scan as real paths (no link on the way), so two of
// one folder differ only as a bind mount or a second mount of one share:
// the first in byte order is swept, with one collect file in the folder
// naming its logs under that path.
TEST_F(LogInfoSweepLocks, TwoSweepPathsNamingOneFolderGiveOneCollectFileAndOneWorker) {
  Log("Sales_log_backup_1", 0, 0);
  struct Row {
    const char* way;
    std::string other;
  };
  // SQL0 sorts before SQL1 and SQL2 after it. The path kept must really show the logs, which a
  // bind mount does; the aliased folder is empty, so the seam can serve just the case where the
  // alias is the one left out.
  const Row rows[] = {{"bind mount before it", At("m/TX_APP_DUMPS/SQL0")},
                      {"device and inode after it", At("m/TX_APP_DUMPS/SQL2")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.way);
    MakeDir(row.other);
    const bool bind = row.other < dir_;
    if (bind && ::mount(dir_.c_str(), row.other.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::cout << "A bind mount is not permitted here (" << std::strerror(errno)
                << "); that row is left out\n";
      continue;
    }
    // Unmounts at the end of the round, also when an ASSERT returns early. Declared before the
    // job, it is destroyed after it, so the job does not lose the folder while it still holds it.
    // MNT_DETACH takes the mount away even if something in it is open.
    struct Unmount {
      const std::string& path;
      bool mounted;
      ~Unmount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
      }
    } unmount{row.other, bind};
    // Declared before seam, which refers to it, so that the seam is taken down first.
    std::optional<AliasedFolderOs> os;
    std::optional<FXOsOverride> seam;
    if (!bind) {
      os.emplace(row.other, dir_);
      seam.emplace(*os);
    }
    // Both references point at dir_ or row.other, which outlive the round. In the first row the
    // kept path is SQL0, so the collect file must name the log under SQL0 although it was laid in
    // SQL1.
    const std::string& kept = std::min(dir_, row.other);
    const std::string& left = std::max(dir_, row.other);
    auto job = std::make_unique<TestJob>(Request(), nullptr);
    LogWriterTap tap;
    ASSERT_FALSE(job->GenerateCollectFileForMountPaths({dir_, row.other}, kJob).IsError());
    ASSERT_EQ(job->Records().size(), 1u);
    EXPECT_EQ(job->Records().front().sweepPath, kept) << "the first in byte order";
    EXPECT_EQ(tap.Count("Sweep path [" + left + "] names the same folder as [" + kept +
                        "]; left out"),
              1u);
    std::vector<std::string> collectFiles;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("collecttot", 0) == 0 && name.find('_') == std::string::npos)
        collectFiles.push_back(name);
    }
    EXPECT_EQ(collectFiles, std::vector<std::string>{"collecttot1.txf"});
    EXPECT_EQ(Lines(dir_ + "/collecttot1.txf"),
              std::vector<std::string>{kept + "/Sales_log_backup_1.bak"});
    seam.reset();
    // Ends the job before its files are cleared away, which also frees the sweep path for the next
    // round.
    job.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("collecttot", 0) == 0) std::filesystem::remove(entry.path());
    }
    std::filesystem::remove_all(dir_ + "/meta");
  }
}

// Two sweep paths of one folder whose real paths differ are one folder: one
// collect file, and one lock, so that a second job on the other path waits.
TEST_F(LogInfoSweepLocks, TwoRealPathsOfOneFolderAreOneSweepPathAndOneLock) {
  Log("Sales_log_backup_1", 0, 0);
  const std::string other = At("m/TX_APP_DUMPS/SQL2");  // after dir_ in byte order
  MakeDir(other);
  // The bind mount has to be the last case: GTEST_SKIP returns from the whole test, and the first
  // case has run by then.
  for (const char* way : {"device and inode", "bind mount"}) {
    SCOPED_TRACE(way);
    std::unique_ptr<AliasedFolderOs> os;
    std::unique_ptr<FXOsOverride> seam;
    bool mounted = false;
    if (std::string(way) == "bind mount") {
      if (::mount(dir_.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "A bind mount is not permitted here (" << std::strerror(errno)
                     << "); the device-and-inode case ran through the OS seam";
      }
      mounted = true;
    } else {
      os = std::make_unique<AliasedFolderOs>(other, dir_);
      seam = std::make_unique<FXOsOverride>(*os);
    }
    struct Unmount {
      const std::string& path;
      bool mounted;
      ~Unmount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
      }
    } unmount{other, mounted};
    auto first = std::make_unique<TestJob>(Request(), nullptr);
    LogWriterTap tap;
    ASSERT_FALSE(first->GenerateCollectFileForMountPaths({dir_, other}, kJob).IsError());
    ASSERT_EQ(first->Records().size(), 1u);
    EXPECT_EQ(tap.Count("names the same folder as"), 1u);
    CZuError result;
    // The returned job is dropped at the end of this statement and gives up the folder, so the
    // next round can lock it again.
    SecondJobAfter(first, other, tap, result);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("collecttot", 0) == 0) std::filesystem::remove(entry.path());
    }
    std::filesystem::remove_all(dir_ + "/meta");
  }
}

TEST_F(LogInfoSweepLocks, ASecondJobOnOneSweepPathScansOnlyAfterTheFirstJobIsGone) {
  Log("Sales_log_backup_1", 0, 0);
  auto first = std::make_unique<TestJob>(Request(), nullptr);
  ASSERT_FALSE(first->GenerateCollectFileForMountPaths({dir_}, kJob).IsError());
  // Set up after the first job's scan, so the single scan counted below is the second job's.
  LogWriterTap tap;
  CZuError result;
  std::unique_ptr<TestJob> second = SecondJobAfter(first, dir_, tap, result);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(tap.Count("Using log records from SQLite database"), 1u) << "one scan, after the wait";
  EXPECT_EQ(second->Records().size(), 1u);
}

}  // namespace
}  // namespace sweeptest
