// The database collector's building blocks in this process: the disk-space
// check at its x1.1 boundary (free space through the OS seam), the lock of
// each archive path, and the database lock against a simulated index
// server (registry value absent, 0 or 1; refusal with its reason, another
// class, no answer, a failed UNLOCK; the service quitting during the named
// mutex's wait).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "collect_fixture.h"
#include "fetch/database_fetcher.h"
#include "foundation/os.h"
#include "indexutils/idx_named_mutex.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "testsupport/wait_until.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;

// Reports a chosen free space, fails Lstat of one path and counts Lstat
// calls of another.
class SpaceOs : public FXPosixOs {
 public:
  // Statvfs reports this as f_bavail with f_frsize set to 1, so the figure is read directly as
  // bytes.
  uint64_t freeBytes = 0;
  // Compared with the whole path, so entries beneath this directory would still be answered by the
  // real call.
  std::string unsizable;
  // A path prefix: calls for the directory itself and for whatever lies under it are counted.
  std::string watched;
  std::atomic<int> watchedCalls{0};
  // The real call runs first, so the return code and the remaining fields stay genuine; just the
  // two fields that make up the free space are replaced.
  int Statvfs(const char* path, struct statvfs* st) override {
    const int rc = FXPosixOs::Statvfs(path, st);
    st->f_frsize = 1;
    st->f_bavail = freeBytes;
    return rc;
  }
  int Lstat(const char* path, struct stat* st) override {
    const std::string p = path;
    // An empty string is a prefix of every path, so the second condition keeps an unset watch from
    // counting everything.
    if (p.rfind(watched, 0) == 0 && !watched.empty()) ++watchedCalls;
    if (p == unsizable) {
      // errno has to be set along with the -1, because the error the test expects back carries
      // this number.
      errno = EACCES;
      return -1;
    }
    return FXPosixOs::Lstat(path, st);
  }
};

class DatabaseFetcherTest : public CollectFixture {
 protected:
  // The fetcher is shared by the whole process, so each test gives it a checker that points at its
  // own quit flag, cleared beforehand.
  void SetUp() override {
    CollectFixture::SetUp();
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(kMachineA, 1).IsError());
    quit_.store(false);
    fetcher().SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t(&quit_));
  }
  void TearDown() override {
    // The fetcher outlives this fixture. An empty checker replaces the one pointing at quit_,
    // which would otherwise dangle once the test object is destroyed.
    fetcher().SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t());
    // The time scale is also process-wide; a test that shortened it must not speed up the ones
    // that follow.
    runtime::SetTimeScale(1.0);
    CollectFixture::TearDown();
  }
  static I2::DatabaseFetcher& fetcher() { return I2::DatabaseFetcher::Instance(); }
  // Writes size bytes at a path below the root, creating the folders it needs and replacing a file
  // already there, and returns the full path.
  std::string File(const std::string& relative, size_t size) {
    const fs::path path = fs::path(Root()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path.string();
  }
  // Job 7, the set and db1 are fixed here and in Unlock, so both calls concern the same database,
  // and the journal lines and error texts can be written out in the tests.
  CZuError Lock(bool& requested, I2::Utils::IdxNamedMutex& mutex) {
    return fetcher().LockDb(kMachineA, 7, 0, backupSet_, "db1", requested, &mutex);
  }
  CZuError Unlock(bool requested, I2::Utils::IdxNamedMutex& mutex) {
    return fetcher().UnlockDb(kMachineA, 7, 0, backupSet_, "db1", requested, &mutex);
  }
  // The name under which the named mutex is taken; the fetcher's error texts quote the same
  // string.
  std::string Key() const { return backupSet_ + ":db1"; }

  std::atomic<bool> quit_{false};
};

// The two files add up to 1000000 bytes, so 1100000 are required. Exactly that much passes and one
// byte less fails, which shows that the limit itself is included.
TEST_F(DatabaseFetcherTest, DiskSpaceMustHoldTheSourcesTimesOnePointOne) {
  File("src/a/one", 600000);
  File("src/b/two", 400000);
  const std::vector<std::string> sources = {Root() + "/src/a", Root() + "/src/b"};
  SpaceOs os;
  FXOsOverride seam(os);
  struct Row {
    uint64_t freeBytes;
    bool passes;
  };
  for (const Row& row : {Row{1100000, true}, Row{1099999, false}, Row{5000000, true}}) {
    SCOPED_TRACE(row.freeBytes);
    os.freeBytes = row.freeBytes;
    CZuError err = fetcher().CheckDiskSpace(sources, Root());
    EXPECT_EQ(err.IsError(), !row.passes);
    if (!row.passes) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(err), 112);
      // The literal 1099999 fits because just one row fails; another failing row would need its
      // own figure here.
      EXPECT_NE(err.AsString().find("required=[1100000], available=[1099999]"), std::string::npos)
          << err.AsString();
    }
  }
  // Nothing to archive needs nothing.
  fs::create_directories(Root() + "/src/empty");
  // An empty folder requires 0 bytes, and 0 available is enough, so the comparison holds at zero
  // too.
  os.freeBytes = 0;
  EXPECT_FALSE(fetcher().CheckDiskSpace(Root() + "/src/empty", Root()).IsError());
}

TEST_F(DatabaseFetcherTest, ACollectionWithoutRoomFailsWithFlagsZeroAndHoldsNothing) {
  File("machines/clientA/IndexCache/IdxDb/1/" + backupSet_ + "/db1/data", 1000);
  constexpr uint32_t kTag = Indexing::CollectIdxDatabaseReq::kTag;
  Indexing::CollectIdxDatabaseReq request;
  request.setstring(1, 1, kMachineA, kTag, 0xb304f6);
  request.setstring(2, 5, "db1", kTag, 0x9f6a84);
  request.setstring(3, 9, backupSet_, kTag, 0xe8cdc9);
  request.setstring(4, 13, "/incoming", kTag, 0xef6553);
  SpaceOs os;
  // The source holds 1000 bytes and needs 1100, so this is one byte short.
  os.freeBytes = 1099;
  FXOsOverride seam(os);
  // Refused before anything is sent: no session is needed.
  CZuError err = fetcher().CollectDatabase(request, nullptr);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 112) << err.AsString();
  EXPECT_EQ(fetcher().GetFlags(), 0u);
  // Checked besides the file, since a path still held would turn away the next collection of this
  // database.
  EXPECT_FALSE(fetcher().IsZipPathHeld(Cache() + "/IdxDb/1/db1.7z"));
  EXPECT_FALSE(fs::exists(Cache() + "/IdxDb/1/db1.7z"));
}

TEST_F(DatabaseFetcherTest, ASourceThatCannotBeSizedEndsTheCheckBeforeTheNext) {
  File("src/a/one", 10);
  File("src/b/two", 10);
  File("src/c/three", 10);
  SpaceOs os;
  // About a gigabyte for 30 bytes of sources, so lack of space cannot be what ends the check.
  os.freeBytes = 1 << 30;
  os.unsizable = Root() + "/src/b";
  // The sources are sized in list order. A prefix watch on the last one notices a call for the
  // folder or for the file in it.
  os.watched = Root() + "/src/c";
  FXOsOverride seam(os);
  CZuError err = fetcher().CheckDiskSpace(
      std::vector<std::string>{Root() + "/src/a", Root() + "/src/b", Root() + "/src/c"}, Root());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), EACCES) << err.AsString();
  EXPECT_EQ(os.watchedCalls.load(), 0) << "the third source was not sized";
}

TEST_F(DatabaseFetcherTest, AnArchivePathIsHeldByOneCollectionAtATime) {
  const std::string first = Root() + "/a.7z";
  const std::string second = Root() + "/b.7z";
  ASSERT_FALSE(fetcher().LockZipMutex(first).IsError());
  EXPECT_TRUE(fetcher().IsZipPathHeld(first));
  CZuError again;
  // LockZipMutex reports a held path at once instead of waiting, so this thread ends while the
  // path is still held. The result is read after the join, which orders the two threads.
  std::thread other([&] { again = fetcher().LockZipMutex(first); });
  other.join();
  EXPECT_EQ(FXErrorUtil::GetErrNo(again), 22);
  EXPECT_NE(again.AsString().find("Failed to acquire lock for file [" + first + "] collection"),
            std::string::npos);
  ASSERT_FALSE(fetcher().LockZipMutex(second).IsError()) << "another path is free";
  // Only the first path is given back; the second stays held for the waiter further down.
  EXPECT_FALSE(fetcher().UnlockZipMutex(first).IsError());
  EXPECT_FALSE(fetcher().IsZipPathHeld(first)) << "no entry while free";
  // Taken and given back on one thread, as a collection does.
  std::thread next([&] {
    again = fetcher().LockZipMutex(first);
    if (!again.IsError()) (void)fetcher().UnlockZipMutex(first);
  });
  next.join();
  EXPECT_FALSE(again.IsError());
  // A waiter gets the path once its holder lets go.
  std::atomic<bool> got{false};
  // WaitZipMutex blocks where LockZipMutex would refuse. The waiter also gives the path back
  // itself, on the thread that took it.
  std::thread waiter([&] {
    EXPECT_FALSE(fetcher().WaitZipMutex(second).IsError());
    got = true;
    (void)fetcher().UnlockZipMutex(second);
  });
  // Holds whether or not the waiter has started yet, because this thread still has the path; no
  // sleep is needed.
  EXPECT_FALSE(got.load());
  (void)fetcher().UnlockZipMutex(second);
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(DatabaseFetcherTest, AZipOfSourcesThatAllFailLeavesNoFile) {
  // A file already lies at the archive's path, so its absence afterwards shows that a failed Zip
  // removes it, not merely that none was written.
  File("a.7z", 3);
  CZuError err = fetcher().Zip(Root() + "/a.7z", {Root() + "/none1", Root() + "/none2"});
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("Failed to compress [2] files"), std::string::npos);
  EXPECT_FALSE(fs::exists(Root() + "/a.7z"));
}

TEST_F(DatabaseFetcherTest, ASourceStoredInPartIsNamedWithItsReasonAtLevelOne) {
  // The level is global, so it is saved here and put back before the first ASSERT, which could
  // leave the test early.
  const int level = EvDebug::getDebugLevel();
  EvDebug::SetDebugLevel(1);
  File("db/plain", 3);
  // The byte E9 opens a three-byte UTF-8 sequence, and nothing follows it, so the name is not
  // valid UTF-8.
  File("db/caf\xE9", 3);
  File("other/f", 3);
  const CZuError err = fetcher().Zip(Root() + "/a.7z", {Root() + "/db", Root() + "/other"});
  EvDebug::SetDebugLevel(level);
  // Leaving out one file does not fail Zip; the log line checked below is where the loss shows.
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_TRUE(fs::exists(Root() + "/a.7z")) << "the other source and the rest of this one";
  std::ifstream in(MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log");
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("Not all of [" + Root() + "/db] was added to [" + Root() +
                     "/a.7z]. Reason: [Not a UTF-8 name [" + Root() + "/db/caf\xE9]]"),
            std::string::npos)
      << log;
}

TEST_F(DatabaseFetcherTest, TheIndexServerIsAskedOnlyWhenEnabledAndItsAnswerDecides) {
  runtime::SetTimeScale(0.01);
  StartIndexServer();
  const std::string section = std::string("~Machines\\") + kMachineA;
  // The refused row expects this text inside the error of LockDb.
  SetMachineRegistry("IndexServer", "LockRefusalReason", "busy rebuilding");
  struct Row {
    const char* what;
    const char* value;  // DISABLE_INDEX_SERVER; null: absent
    const char* lockAnswer;
    const char* unlockAnswer;
    std::string lockError;  // "" when LockDb succeeds
    bool requested;
    bool unlockFails;
    std::string journal;
  };
  // A journal line holds the verb, set, database and job separated by tabs, then the server's
  // answer; the rows append that last word.
  const std::string lock = "LOCK\t" + backupSet_ + "\tdb1\t7\t";
  const std::string unlock = "UNLOCK\t" + backupSet_ + "\tdb1\t7\t";
  // The value disables, so 0 means the server is asked, while 1 and an absent value both mean it
  // is not. In the last row the lock is granted and the unlock refused: UnlockDb returns an error,
  // yet the named mutex must be free.
  const Row rows[] = {
      {"absent", nullptr, "grant", "grant", "", false, false, ""},
      {"disabled", "1", "grant", "grant", "", false, false, ""},
      {"enabled", "0", "grant", "grant", "", true, false, lock + "granted\n" + unlock + "granted\n"},
      {"refused", "0", "refuse", "grant",
       "[LOCK] not granted for DB [" + Key() + "]. Reason [busy rebuilding]", false, false,
       lock + "refused\n"},
      {"other class", "0", "other", "grant",
       "[LOCK] not granted for DB [" + Key() + "]. Received response [335544423]", false, false,
       lock + "other\n"},
      {"no answer", "0", "none", "grant", "No answer from the index server", false, false,
       lock + "none\n"},
      {"unlock refused", "0", "grant", "refuse", "", true, true,
       lock + "granted\n" + unlock + "refused\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The journal is compared as a whole, so each row has to start without the lines of the
    // previous one.
    fs::remove(MachineDir() + "/IndexServer/locks.log");
    // The rows run in order: the value is absent only in the first.
    if (row.value != nullptr) SetRegistry(section, "DISABLE_INDEX_SERVER", row.value);
    SetMachineRegistry("IndexServer", "LockAnswer", row.lockAnswer);
    SetMachineRegistry("IndexServer", "UnlockAnswer", row.unlockAnswer);
    I2::Utils::IdxNamedMutex mutex(Key());
    // Starts as true, so a false afterwards can only have been written by LockDb.
    bool requested = true;
    CZuError err = Lock(requested, mutex);
    EXPECT_EQ(requested, row.requested);
    if (!row.lockError.empty()) {
      EXPECT_TRUE(err.IsError());
      EXPECT_NE(err.AsString().find(row.lockError), std::string::npos) << err.AsString();
      EXPECT_FALSE(mutex.isLocked()) << "nothing is held after a refusal";
    } else {
      ASSERT_FALSE(err.IsError()) << err.AsString();
      EXPECT_TRUE(mutex.isLocked());
      // The flag from LockDb is handed back here. When it is false the server is not told of the
      // unlock either, which is why the first two rows expect an empty journal.
      EXPECT_EQ(Unlock(requested, mutex).IsError(), row.unlockFails);
      EXPECT_FALSE(mutex.isLocked()) << "the named mutex never outlives the collection";
    }
    EXPECT_EQ(LockJournal(), row.journal);
  }
}

TEST_F(DatabaseFetcherTest, QuittingDuringTheNamedMutexWaitSendsNoLockRequest) {
  StartIndexServer();
  const std::string section = std::string("~Machines\\") + kMachineA;
  // The mutex is waited for with the server enabled and disabled alike, so both values must give
  // the same result.
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    SetRegistry(section, "DISABLE_INDEX_SERVER", value);
    quit_.store(false);
    I2::Utils::IdxNamedMutex holder(Key());
    // Held for the whole pass, so the collection's own mutex of the same name can never be
    // obtained.
    ASSERT_TRUE(holder.lock(0));
    CZuError result;
    bool requested = true;
    std::thread collection([&] {
      // The quit checker is given to the mutex itself, since that is where the collection is
      // blocked.
      I2::Utils::IdxNamedMutex mutex(Key(), I2::Utils::QuitFlagChecker_t(&quit_));
      result = fetcher().LockDb(kMachineA, 7, 0, backupSet_, "db1", requested, &mutex);
    });
    // It does not matter whether the wait has begun by now: the holder keeps the mutex, so the
    // collection can end only by seeing the flag.
    quit_.store(true);
    collection.join();
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), 1001) << result.AsString();
    EXPECT_NE(result.AsString().find("Failed to acquire index database [" + Key() +
                                     "] mutex for client [clientA] job [7]"),
              std::string::npos);
    EXPECT_FALSE(requested);
    EXPECT_EQ(LockJournal(), "") << "no lock request was sent";
  }
}

}  // namespace
}  // namespace collecttest
