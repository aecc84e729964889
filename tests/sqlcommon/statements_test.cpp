// The SQLite database object: the statement texts (with bound values), the
// busy retry against a second connection holding a write transaction, errors
// without retry, and table and index creation.
#include <future>

#include "sqlcommon/sqlite_base.h"
#include "sqlcommon_fixture.h"
#include "testsupport/wait_until.h"

namespace {

using namespace std::chrono_literals;
using sqltest::ClockFixture;

// Logged once per busy attempt, so counting it counts the attempts.
constexpr const char* kBusyLine = "SQLite DB is busy. Will try again after 2 seconds.";

// Records what would run instead of running it; an object counts as existing
// once a CREATE statement was recorded.
class RecordingBase : public CSQLiteBase {
 public:
  RecordingBase() : CSQLiteBase("/nowhere", "rec") {}
  // Claims a connection although no database is ever opened.
  bool Connected() const override { return true; }
  using CSQLiteBase::ExecDML;
  // Stands in for the execution step beneath the statement builders, so the tests see the final
  // text and values without SQLite.
  CZuError ExecDML(const std::string& statement, const SqlValues& values, int64_t& out,
                   bool scalar) const override {
    // rfind with position 0 is a prefix test.
    if (statement.rfind("CREATE", 0) == 0) created = true;
    // Existence checks are answered but not recorded, which leaves just the operation's own
    // statement in shown.
    if (statement.rfind("SELECT COUNT(*) FROM SQLITE_MASTER", 0) != 0) {
      shown.push_back(statement + (values.empty() ? "" : " | " + FX::DescribeValues(values)));
    }
    // A scalar question yields 0 until a CREATE was seen and 1 afterwards, so creation finds the
    // object missing before its statement and present after it.
    out = scalar ? (created ? 1 : 0) : 0;
    return CZuError::Success();
  }
  // Mutable because the overridden ExecDML is const.
  mutable bool created = false;
  mutable std::vector<std::string> shown;
};

TEST(StatementTextsTest, EachOperationSendsItsStatementWithBoundValues) {
  struct Case {
    const char* what;
    std::function<CZuError(const RecordingBase&)> call;
    const char* statement;
  } cases[] = {
      {"create table", [](const RecordingBase& db) { return db.CreateTable("T", "a INTEGER", "", ""); },
       "CREATE TABLE \"T\" ( a INTEGER);"},
      {"create index", [](const RecordingBase& db) { return db.CreateIndex("T", "I", "a ASC"); },
       "CREATE INDEX [I] ON \"T\" (a ASC);"},
      {"insert two rows",
       [](const RecordingBase& db) {
         // Values are one flat list across the rows: the first "?, ?" takes 1 and 'x', the second
         // takes 2 and 'y'.
         return db.Insert("T", "a, b", std::vector<std::string>{"?, ?", "?, ?"},
                          SqlValues{int64_t{1}, std::string("x"), int64_t{2}, std::string("y")});
       },
       "INSERT OR IGNORE INTO \"T\" (a, b) VALUES (?, ?),(?, ?) | 1, 'x', 2, 'y'"},
      {"insert one row",
       [](const RecordingBase& db) {
         return db.Insert("T", "a", std::vector<std::string>{"?"}, SqlValues{int64_t{7}});
       },
       "INSERT OR IGNORE INTO \"T\" (a) VALUES (?) | 7"},
      {"mark",
       [](const RecordingBase& db) {
         int64_t count = 0;
         return db.Update("Logs", "Swept = 1", count, "FileName = ?", SqlValues{std::string("f.bak")});
       },
       "UPDATE \"Logs\" SET Swept = 1 WHERE FileName = ? | 'f.bak'"},
      {"delete all",
       [](const RecordingBase& db) {
         int64_t count = 0;
         // An empty condition leaves out the WHERE clause, so every row of the table is meant.
         return db.Delete("T", count, "");
       },
       "DELETE FROM \"T\""},
      {"retention",
       [](const RecordingBase& db) {
         int64_t count = 0;
         return db.Delete("Logs", count,
                          "(Swept = 1 AND ReferenceCount = 0) OR (Swept = 1 AND ReferenceTime <= ?)",
                          SqlValues{int64_t{1000}});
       },
       "DELETE FROM \"Logs\" WHERE (Swept = 1 AND ReferenceCount = 0) OR (Swept = 1 AND "
       "ReferenceTime <= ?) | 1000"},
      {"count",
       [](const RecordingBase& db) {
         (void)db.GetTotalRows("T", "a = ?", SqlValues{int64_t{3}});
         return CZuError::Success();
       },
       "SELECT COUNT(*) FROM \"T\" WHERE a = ? | 3"},
      {"drop", [](const RecordingBase& db) { return db.DropTable("T"); },
       "DROP TABLE IF EXISTS 'T'"},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case, so that neither created nor shown carries over from the case
    // before.
    RecordingBase db;
    CZuError result = c.call(db);
    EXPECT_FALSE(result.IsError()) << c.what << ": " << result.AsString();
    ASSERT_EQ(1u, db.shown.size()) << c.what;
    EXPECT_EQ(c.statement, db.shown[0]) << c.what;
  }
}

TEST(StatementTextsTest, InvalidArgumentsChangeNothing) {
  RecordingBase db;
  // Starts at 5 so that the 0 below proves a refused update still resets its output.
  int64_t count = 5;
  CZuError update = db.Update("T", "", count, "");
  EXPECT_EQ(0, count);
  EXPECT_EQ(87, FXErrorUtil::GetErrNo(update));
  EXPECT_EQ(0, db.GetTotalRows("", ""));
  EXPECT_TRUE(db.shown.empty());
}

class StatementsTest : public ClockFixture {
 protected:
  void SetUp() override {
    // The base goes first, so the manual clock and the log tap are in place before the database is
    // used.
    ClockFixture::SetUp();
    db_ = std::make_unique<CSQLiteBase>(dir_.Path(), "test");
    ASSERT_FALSE(db_->OpenOrCreateDB().IsError());
    int64_t ignored = 0;
    ASSERT_FALSE(db_->ExecDML("CREATE TABLE t(a INTEGER)", ignored, false).IsError());
  }
  void TearDown() override {
    // Closes the database while the manual clock is still installed.
    db_.reset();
    ClockFixture::TearDown();
  }

  // A second connection holding a write transaction.
  std::unique_ptr<FX::CSQLite3DB> HoldWriteTransaction() {
    auto other = std::make_unique<FX::CSQLite3DB>(db_->GetFullDatabaseName());
    // An exclusive transaction keeps the other connections from writing, and in the default
    // journal mode from reading, until it is committed or rolled back.
    other->ExecDML("BEGIN EXCLUSIVE");
    return other;
  }

  std::future<CZuError> InsertAsync() {
    // launch::async forces a separate thread; a deferred call would run inside get(), where nobody
    // could move the clock past its sleeps.
    return std::async(std::launch::async, [this] {
      int64_t changed = 0;
      return db_->ExecDML("INSERT INTO t(a) VALUES (?)", SqlValues{int64_t{1}}, changed, false);
    });
  }

  void AwaitBusy(size_t n) {
    // Both waits are needed: the line shows which attempt failed, and the parked thread shows that
    // its sleep has begun. Advancing between the two could move time before the sleep's deadline
    // was set.
    testsupport::WaitUntil([&] { return LogCount(kBusyLine) >= n; }, testsupport::kWaitGuard,
                           "busy attempt " + std::to_string(n));
    AwaitParked("the sleep after busy attempt " + std::to_string(n));
  }

  std::unique_ptr<CSQLiteBase> db_;
};

TEST_F(StatementsTest, BusyThreeTimesThenSuccess) {
  auto other = HoldWriteTransaction();
  std::future<CZuError> inserting = InsertAsync();
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    AwaitBusy(attempt);
    // Committed while the thread still sleeps after its third failure, so the fourth attempt is
    // the first to find the database free.
    if (attempt == 3) other->ExecDML("COMMIT");
    clock_.Advance(2s);
  }
  ASSERT_EQ(std::future_status::ready, inserting.wait_for(testsupport::kWaitGuard));
  CZuError result = inserting.get();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(3u, LogCount(kBusyLine));
  EXPECT_EQ(1, db_->GetTotalRows("t", ""));
}

TEST_F(StatementsTest, SixtyBusyAttemptsThenTheError) {
  auto other = HoldWriteTransaction();
  const runtime::TimePoint start = clock_.Now();
  std::future<CZuError> inserting = InsertAsync();
  // The step equals the retry pause, so 60 attempts take 120 s of manual time and hardly any real
  // time.
  StepUntil([&] { return inserting.wait_for(0s) == std::future_status::ready; }, 2s,
            "sixty busy attempts");
  CZuError result = inserting.get();
  ASSERT_TRUE(result.IsError());
  // 5 is SQLITE_BUSY: the last attempt's own error reaches the caller, together with the statement
  // and its bound values.
  EXPECT_TRUE(FXErrorUtil::IsSQLite(result, 5));
  EXPECT_NE(std::string::npos,
            result.AsString().find("Failed to execute the query [INSERT INTO t(a) VALUES (?) "
                                   "[values: 1]]"));
  EXPECT_EQ(60u, LogCount(kBusyLine));
  EXPECT_GE(clock_.Now() - start, runtime::Duration(120s));
  other->ExecDML("ROLLBACK");
}

// A query on a fresh connection (as each locked use opens one) while another
// connection holds BEGIN EXCLUSIVE: it waits, polled on the clock, and reads
// its rows once the hold ends after 2 s; the quit checker or 1200 s of
// holding end the wait with no handle.
struct BusyQueryCase {
  const char* what;
  bool quits;
  runtime::Duration hold;  // the clock time after which the holder commits
  runtime::Duration step;  // the clock's step while the query waits
  // Whether the query is expected to read the row; false means it returns no handle.
  bool rows;
};

class BusyQueryTest : public StatementsTest, public ::testing::WithParamInterface<BusyQueryCase> {};

TEST_P(BusyQueryTest, AQueryWaitsForTheHolderUntilTheQuitFlagOrTheLimit) {
  const BusyQueryCase& c = GetParam();
  int64_t changed = 0;
  ASSERT_FALSE(db_->ExecDML("INSERT INTO t(a) VALUES (7)", changed, false).IsError());
  // Closed before the hold and reopened under it, so the query runs on a connection that has not
  // yet read anything.
  db_->CloseDB();
  auto other = HoldWriteTransaction();
  ASSERT_FALSE(db_->OpenDB().IsError());
  std::atomic<bool> quit{false};
  db_->SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t(&quit));
  const runtime::TimePoint start = clock_.Now();
  std::future<std::vector<int64_t>> querying = std::async(std::launch::async, [this] {
    // The -1 stands for a null handle and keeps it apart from a query that ran and found no rows.
    std::vector<int64_t> rows{-1};
    std::unique_ptr<SQueryHandle> handle = db_->ExecuteQuery("SELECT a FROM t");
    if (handle == nullptr) return rows;
    rows.clear();
    while (handle->m_query->NextRow()) rows.push_back(handle->m_query->GetInt64Field(0));
    return rows;
  });
  // The query must have met the lock before the flag is set or time moves; otherwise it might end
  // without ever waiting.
  AwaitParked("the first poll of the busy database");
  if (c.quits) quit = true;
  bool committed = false;
  StepUntil(
      [&] {
        // The holder commits from inside the polled condition once the clock reaches hold; with 2
        // s and steps of 200 ms that is after ten steps. The flag keeps COMMIT from being sent
        // twice.
        if (!committed && clock_.Now() - start >= c.hold) {
          other->ExecDML("COMMIT");
          committed = true;
        }
        return querying.wait_for(0s) == std::future_status::ready;
      },
      c.step, "the query's end");
  const std::vector<int64_t> rows = querying.get();
  EXPECT_EQ(rows, c.rows ? std::vector<int64_t>{7} : std::vector<int64_t>{-1});
  if (!c.quits) {
    // The wait lasts until the commit or the limit, whichever comes first: 2 s in the first case,
    // and 1200 s in the limit case, whose hold is 3600 s.
    EXPECT_GE(clock_.Now() - start, std::min(c.hold, runtime::Duration(1200s)));
  }
  // Ends the transaction in the cases where the query gave up before the holder committed.
  if (!committed) other->ExecDML("ROLLBACK");
}

// The two failing cases hold for 3600 s, beyond the 1200 s limit, so a commit cannot be what ends
// them. The limit case steps by 60 s and gets there in about 20 steps. The name given to each case
// becomes part of the test name, so it may contain letters and digits but no spaces.
INSTANTIATE_TEST_SUITE_P(
    Ends, BusyQueryTest,
    ::testing::Values(BusyQueryCase{"HolderCommitsAfterTwoSeconds", false, 2s, 200ms, true},
                      BusyQueryCase{"QuitFlag", true, 3600s, 200ms, false},
                      BusyQueryCase{"Limit", false, 3600s, 60s, false}),
    [](const ::testing::TestParamInfo<BusyQueryCase>& info) { return std::string(info.param.what); });

TEST_F(StatementsTest, ASyntaxErrorFailsAtOnceWithTheSQLiteCode) {
  int64_t out = 0;
  CZuError result = db_->ExecDML("SELEC 1", out, true);
  ASSERT_TRUE(result.IsError());
  // 1 is SQLITE_ERROR; unlike a busy database it is not retried, so there is no busy line and
  // nothing is left waiting on the clock.
  EXPECT_TRUE(FXErrorUtil::IsSQLite(result, 1));
  EXPECT_NE(std::string::npos, result.AsString().find("SQLite Exception, "));
  EXPECT_EQ(0u, LogCount(kBusyLine));
  EXPECT_EQ(0u, clock_.Waiters());
}

TEST_F(StatementsTest, TableAndIndexCreatedOnceAndAMissingIndexIsAnError) {
  // The first round creates the table and its index, the second finds the table and succeeds
  // without creating it again, as the two log counts below show.
  for (int round = 0; round < 2; ++round) {
    CZuError result = db_->CreateTable("Logs", "a INTEGER", "IDX_a", "a ASC");
    ASSERT_FALSE(result.IsError()) << "round " << round << ": " << result.AsString();
  }
  EXPECT_EQ(1u, LogCount("Table [Logs] created."));
  EXPECT_EQ(1u, LogCount("Table [Logs] already exists."));
  bool exists = false;
  ASSERT_FALSE(db_->DoesSQLObjectExists("IDX_a", exists).IsError());
  EXPECT_TRUE(exists);
  ASSERT_FALSE(db_->CreateIndex("Logs", "IDX_a", "a ASC").IsError());
  EXPECT_EQ(1u, LogCount("Index [IDX_a] already exists."));

  // The table does not exist, so SQLite cannot make the index; the caller must get error 2 instead
  // of a success.
  CZuError missing = db_->CreateIndex("NoSuchTable", "IDX_b", "a ASC");
  ASSERT_TRUE(missing.IsError()) << "an index that could not be made was reported made";
  EXPECT_EQ(2, FXErrorUtil::GetErrNo(missing));
  EXPECT_NE(std::string::npos, missing.AsString().find("Failed to create the index [IDX_b]."));
}

TEST_F(StatementsTest, QueriesAndOpens) {
  // An empty statement and one that SQLite rejects both give a null handle, so callers must check
  // it before use; the rejected one is also logged.
  EXPECT_EQ(nullptr, db_->ExecuteQuery(""));
  EXPECT_EQ(nullptr, db_->ExecuteQuery("SELECT a FROM missing"));
  EXPECT_EQ(1u, LogCount("Error-: Failed to execute the query [SELECT a FROM missing]"));
  int64_t changed = 0;
  ASSERT_FALSE(db_->Insert("t", "a", "?", SqlValues{int64_t{42}}).IsError());
  ASSERT_FALSE(db_->Delete("t", changed, "").IsError());
  // The count comes from the delete, which removes the single row inserted above.
  EXPECT_EQ(1, changed);

  CSQLiteBase absent(dir_.Path(), "absent");
  EXPECT_EQ(dir_.Path() + "/absent.db", absent.GetFullDatabaseName());
  // OpenDB does not create a missing file but fails with error 2, and Exists stays false until
  // OpenOrCreateDB makes the database.
  EXPECT_EQ(2, FXErrorUtil::GetErrNo(absent.OpenDB()));
  EXPECT_FALSE(absent.Exists());
  ASSERT_FALSE(absent.OpenOrCreateDB().IsError());
  EXPECT_TRUE(absent.Exists());
}

}  // namespace
