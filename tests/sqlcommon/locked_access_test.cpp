// Locked database access: a statement waits for the lock file, runs nothing
// without it, runs nothing when the database does not open under it, and a
// guard nested on one thread is refused at once.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <future>

#include "foundation/os.h"
#include "sqlcommon/log_info_db.h"
#include "sqlcommon_fixture.h"
#include "testsupport/wait_until.h"

namespace {

using namespace std::chrono_literals;
using sqltest::ClockFixture;

// Opens of SQLite database files fail with EACCES; everything else is POSIX.
class DatabaseOpenFails : public FXPosixOs {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    std::string p(path);
    // The last three characters of "loginfo.db.lock" are "ock", so the lock file still opens and
    // only the database fails. The length is tested first because size() - 3 would wrap round for
    // a shorter path.
    if (p.size() > 3 && p.compare(p.size() - 3, 3, ".db") == 0) {
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Open(path, flags, mode);
  }
};

class LockedAccessTest : public ClockFixture {
 protected:
  std::string LockPath() const { return Path("loginfo.db.lock"); }
  // dir_ belongs to the base fixture, so it is built before db_ and its path can be used here.
  CLogInfoDB db_{dir_.Path(), DB_LOCALITY_LOCAL};
};

TEST_F(LockedAccessTest, NoLockWithin1200SecondsRunsNothing) {
  sqltest::ForkedHolder holder;
  holder.Hold(LockPath());
  const runtime::TimePoint start = clock_.Now();
  // The statement waits for the lock on a thread of its own, which leaves this one free to run
  // StepUntil; called directly, it would block the test before that loop.
  std::future<CZuError> creating =
      std::async(std::launch::async, [this] { return db_.CreateTablesSchema(); });
  StepUntil([&] { return creating.wait_for(0s) == std::future_status::ready; }, 200ms,
            "the statement to give up on the lock");
  CZuError result = creating.get();
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(kDbLockNotObtained, FXErrorUtil::GetErrNo(result));
  // The elapsed time has only a lower bound, since the clock may be stepped again before the
  // finished future is noticed. The poll count below can be exact.
  EXPECT_GE(clock_.Now() - start, runtime::Duration(1200s));
  EXPECT_EQ(6000u, LogCount("Sleeping 200 milliseconds")) << "1200 s are 6000 polls";
  EXPECT_EQ(1u, LogCount("Error-: Failed to lock the file: " + LockPath()));
  EXPECT_FALSE(db_.Exists()) << "the database was opened without the lock";
  holder.Release();
}

TEST_F(LockedAccessTest, AStopRequestEndsTheWaitForTheLock) {
  sqltest::ForkedHolder holder;
  holder.Hold(LockPath());
  std::atomic<bool> quit{false};
  // The checker holds the address of quit, so a later store from this thread reaches the waiting
  // one; the flag is atomic because both threads use it.
  db_.SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t(&quit));
  const runtime::TimePoint start = clock_.Now();
  std::future<CZuError> creating =
      std::async(std::launch::async, [this] { return db_.CreateTablesSchema(); });
  // Three logged polls show that the statement is already inside its wait when the flag goes up,
  // so the test covers ending a wait and not a refusal at entry.
  StepUntil([&] { return LogCount("Sleeping 200 milliseconds") >= 3; }, 200ms,
            "the statement to wait for the lock");
  quit = true;
  StepUntil([&] { return creating.wait_for(0s) == std::future_status::ready; }, 200ms,
            "the statement to stop waiting");
  CZuError result = creating.get();
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(kDbLockNotObtained, FXErrorUtil::GetErrNo(result));
  EXPECT_LT(clock_.Now() - start, runtime::Duration(60s)) << "not the 1200 s of the limit";
  EXPECT_EQ(1u, LogCount("Stopped waiting for the lock: Quit flag passed in"));
  EXPECT_FALSE(db_.Exists()) << "nothing ran without the lock";
  holder.Release();
}

TEST_F(LockedAccessTest, LockHeldButTheDatabaseNotOpenedRunsNothing) {
  DatabaseOpenFails os;
  // os is declared before the override, so it is still alive when the override is destroyed at the
  // end of the test.
  FXOsOverride override(os);
  int64_t changed = 0;
  CZuError statement = db_.Update("Logs", "Swept = 1", changed, "FileName = ?",
                                  SqlValues{std::string("a.bak")});
  ASSERT_TRUE(statement.IsError());
  // The literal does not fit a signed int and is therefore unsigned; the cast turns it into the
  // negative value that the error number is compared as.
  EXPECT_EQ(static_cast<int>(0x80004003), FXErrorUtil::GetErrNo(statement));
  EXPECT_NE(std::string::npos, statement.AsString().find("Not connected to the database."));
  CZuError collect = db_.GenerateCollectFileForSweep(Path("collect.txt"));
  EXPECT_EQ(static_cast<int>(0x80004003), FXErrorUtil::GetErrNo(collect));
  unsigned int serial = 0;
  EXPECT_EQ(static_cast<int>(0x80004003),
            FXErrorUtil::GetErrNo(db_.GetDatabaseSerialNo("inst", "db", serial)));
  EXPECT_TRUE(sqltest::LockableFromOtherProcess(LockPath())) << "a failed use kept the lock";
}

TEST_F(LockedAccessTest, AStatementInsideAGuardOnTheSameThreadIsRefusedAtOnce) {
  ASSERT_FALSE(db_.CreateTablesSchema().IsError());
  DBLocker guard(&db_, DB_LOCALITY_LOCAL, 7, true);
  ASSERT_TRUE(guard.IsDbLocked());
  int64_t count = 0;
  // The guard is released only after this call has returned, so waiting for the lock here could
  // not succeed. No waiter on the clock and no logged sleep show that the refusal came without a
  // poll.
  CZuError nested = db_.Delete(count, "Swept = 1");
  EXPECT_EQ(kDbLockNotObtained, FXErrorUtil::GetErrNo(nested));
  EXPECT_EQ(0u, clock_.Waiters());
  EXPECT_EQ(0u, LogCount("Sleeping 200 milliseconds"));
}

TEST_F(LockedAccessTest, GuardsWithoutDatabaseOrLock) {
  DBLocker empty(nullptr, DB_LOCALITY_LOCAL, 0, true);
  EXPECT_FALSE(empty.IsDbLocked());
  EXPECT_EQ(1u, LogCount("Empty database object passed. Nothing to lock"));
  for (DB_LOCALITY locality : {DB_LOCALITY_LOCAL, DB_LOCALITY_1MIN_RPO}) {
    CLogInfoDB db(dir_.Path(), locality);
    EXPECT_TRUE(db.Connected());
    // With false as its last argument the guard reports itself locked and opened, yet another
    // process can still take the lock file. IsDbLocked() alone is therefore no proof that the file
    // is held.
    DBLocker unlocked(&db, locality, 0, false);
    EXPECT_TRUE(unlocked.IsDbLocked());
    EXPECT_TRUE(unlocked.IsDbOpened());
    EXPECT_TRUE(sqltest::LockableFromOtherProcess(LockPath()));
  }
  // db_ has run no statement in this test; the file it finds was made through the loop's objects,
  // which use the same directory.
  EXPECT_TRUE(db_.Exists());
}

}  // namespace
