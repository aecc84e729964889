// Lock files: polling against a holder in another process (forked, or the SQL
// agent's classic lock), the owner record, the limits, the creation mode, and
// exclusion between threads of one process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "foundation/os.h"
#include "sqlcommon/lock_file.h"
#include "sqlcommon_fixture.h"
#include "testsupport/wait_until.h"

namespace {

using namespace std::chrono_literals;
using sqltest::ClockFixture;

// Logged once for each poll that finds the lock taken, so the tests count polls by counting this
// line.
constexpr const char* kSleepLine = "Some other process has it locked. Sleeping 200 milliseconds";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Exposes the descriptor for the close-on-exec check.
class ExposedLockFile : public CLockFileBase {
 public:
  using CLockFileBase::CLockFileBase;
  int Fd() const { return m_fd; }
};

// Time stands still until a test advances the clock. A waiting Lock or Open therefore runs on a
// thread of its own, while the test waits for it to park, checks the state and moves the clock by
// one step.
class LockFileTest : public ClockFixture {
 protected:
  std::string LockPath() const { return Path("loginfo.db.lock"); }

  // Opens lock (mode 0) on LockPath().
  void OpenLock(CLockFileBase& lock) { ASSERT_FALSE(lock.Open(LockPath(), 1, 0).IsError()); }

  // Starts lock.Lock(seconds) on a thread of its own.
  std::future<CZuError> LockAsync(CLockFileBase& lock, sfTime_t seconds) {
    // A deferred call would not start until get, hence launch::async. The lock is captured by
    // reference and has to outlive the call.
    return std::async(std::launch::async, [&lock, seconds] { return lock.Lock(seconds); });
  }

  // Waits until the waiting thread has logged n sleep lines and parked.
  void AwaitPoll(size_t n) {
    // The line alone is not enough: it announces the sleep, so the thread may not be asleep yet.
    // Advancing the clock before it has parked could leave it sleeping past that step.
    testsupport::WaitUntil([&] { return LogCount(kSleepLine) >= n; }, testsupport::kWaitGuard,
                           "poll " + std::to_string(n) + " of the lock");
    AwaitParked("the sleep after poll " + std::to_string(n));
  }
};

// The holder in another process: each poll sleeps 200 ms with a line, and
// the lock is taken at the first poll after the holder lets go.
class LockFileHolderTest : public LockFileTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  std::unique_ptr<sqltest::LockHolder> MakeHolder() {
    if (std::string(GetParam()) == "agent") return std::make_unique<sqltest::AgentHolder>();
    return std::make_unique<sqltest::ForkedHolder>();
  }
};

// Three polls are stepped through with the lock held, and the release falls into the sleep after
// the fourth. The attempt that follows succeeds and logs no sleep line, so the count stays at 4.
TEST_P(LockFileHolderTest, WaitsPollingAndTakesTheLockAtTheFirstPollAfterRelease) {
  auto holder = MakeHolder();
  holder->Hold(LockPath());
  CLockFileBase lock("node1");
  OpenLock(lock);
  std::future<CZuError> locking = LockAsync(lock, 1200);
  for (size_t poll = 1; poll <= 3; ++poll) {
    AwaitPoll(poll);
    EXPECT_FALSE(lock.IsLocked());
    clock_.Advance(200ms);
  }
  AwaitPoll(4);
  holder->Release();
  clock_.Advance(200ms);
  // This wait is in real time and only guards against a hang; the clock of the test has already
  // moved.
  ASSERT_EQ(std::future_status::ready, locking.wait_for(testsupport::kWaitGuard));
  CZuError result = locking.get();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(4u, LogCount(kSleepLine)) << "more than one poll after the release";
  EXPECT_EQ(1u, LogCount("Successfully got a lock"));
  EXPECT_FALSE(sqltest::LockableFromOtherProcess(LockPath()));
  EXPECT_FALSE(lock.Unlock().IsError());
  EXPECT_TRUE(sqltest::LockableFromOtherProcess(LockPath()));
}

// One second divided by sleeps of 200 ms gives the 5 polls expected. The holder lets go only after
// the checks, so the lock can end only by its limit.
TEST_P(LockFileHolderTest, ALimitOfOneSecondMakesFivePollsThenFails) {
  auto holder = MakeHolder();
  holder->Hold(LockPath());
  CLockFileBase lock("node1");
  OpenLock(lock);
  std::future<CZuError> locking = LockAsync(lock, 1);
  StepUntil([&] { return locking.wait_for(0s) == std::future_status::ready; }, 200ms,
            "the one-second lock to give up");
  CZuError result = locking.get();
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(std::string::npos, result.AsString().find("Failed to get a lock"));
  EXPECT_EQ(5u, LogCount(kSleepLine));
  EXPECT_FALSE(lock.IsLocked());
  holder->Release();
}

INSTANTIATE_TEST_SUITE_P(Holders, LockFileHolderTest, ::testing::Values("forked", "agent"));

// Nobody holds the lock here, so an attempt would succeed; the error shows that a limit of 0 fails
// before trying.
TEST_F(LockFileTest, ALimitOfZeroMakesNoRequest) {
  CLockFileBase lock("node1");
  OpenLock(lock);
  CZuError result = lock.Lock(0);
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(std::string::npos, result.AsString().find("Failed to get a lock"));
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(sqltest::LockableFromOtherProcess(LockPath()));
}

// The cases share one file and depend on their order: 5 characters plus 45 blanks make 50, then 50
// and 60 are written without padding, and the empty owner finds the 60 left by the case before it.
TEST_F(LockFileTest, TheOwnerRecordIsPaddedToFiftyCharactersOrWrittenWhole) {
  struct Case {
    std::string owner;
    std::string expected;
  } cases[] = {
      {"node1", "node1" + std::string(45, ' ')},
      {std::string(50, 'x'), std::string(50, 'x')},
      {std::string(60, 'y'), std::string(60, 'y')},
      {"", std::string(60, 'y')},  // an empty owner keeps the previous holder's bytes
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each round, which releases the lock for the next owner.
    CLockFileBase lock(c.owner);
    OpenLock(lock);
    ASSERT_FALSE(lock.Lock(1).IsError());
    EXPECT_EQ(c.expected, ReadAll(LockPath())) << "owner of " << c.owner.size() << " characters";
  }
}

TEST_F(LockFileTest, ANewLockFileIsCreated0744BeforeTheUmaskAndCloseOnExec) {
  // With the umask cleared, the file shows the mode exactly as requested. The old umask is put
  // back before the first ASSERT, since a failure there would leave the test with the umask still
  // changed.
  mode_t previous = ::umask(0);
  ExposedLockFile lock("node1");
  CZuError opened = lock.Open(LockPath(), 1, 0);
  ::umask(previous);
  ASSERT_FALSE(opened.IsError());
  struct stat st;
  ASSERT_EQ(0, ::stat(LockPath().c_str(), &st));
  EXPECT_EQ(0744u, st.st_mode & 0777);
  EXPECT_NE(0, ::fcntl(lock.Fd(), F_GETFD) & FD_CLOEXEC)
      << "a child started while the lock is held would keep it";
}

TEST_F(LockFileTest, OpenInAMissingFolderTriesEverySecondAndNamesThePath) {
  const std::string path = Path("missing/loginfo.db.lock");
  CLockFileBase lock("node1");
  std::future<CZuError> opening =
      std::async(std::launch::async, [&] { return lock.Open(path, 3, 0); });
  // Moves the clock a second at a time until Open gives up, since the attempts are a second apart.
  StepUntil([&] { return opening.wait_for(0s) == std::future_status::ready; }, 1000ms,
            "three open attempts");
  CZuError result = opening.get();
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(std::string::npos, result.AsString().find("Failed to create the lock file: " + path));
  EXPECT_GE(clock_.Now().time_since_epoch(), runtime::Duration(3s));
}

TEST_F(LockFileTest, OpenTriesStopOnceTheQuitFlagIsSet) {
  const std::string path = Path("missing/loginfo.db.lock");
  std::atomic<bool> quit{false};
  CLockFileBase lock("node1");
  lock.SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t(&quit));
  std::future<CZuError> opening =
      std::async(std::launch::async, [&] { return lock.Open(path, 20, 0); });
  AwaitParked("the sleep after the first open attempt");
  // Set while the thread sleeps between attempts, so it is seen when that sleep ends. One step of
  // a second is then enough, although 19 of the 20 attempts are left.
  quit = true;
  const runtime::TimePoint set = clock_.Now();
  StepUntil([&] { return opening.wait_for(0s) == std::future_status::ready; }, 1000ms,
            "the open attempts to end");
  EXPECT_EQ(clock_.Now() - set, runtime::Duration(1s))
      << "the open kept trying after the quit flag was set";
  CZuError result = opening.get();
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(std::string::npos, result.AsString().find("Quit flag passed in")) << result.AsString();
  EXPECT_EQ(1u, LogCount("Stopped trying to open the lock file"));
}

// Covers locking before opening, unlocking without a lock, opening twice and locking twice. A
// failed second Lock must not cost the object the lock it already has.
TEST_F(LockFileTest, CallsOutOfOrder) {
  CLockFileBase lock("node1");
  CZuError early = lock.Lock(1);
  ASSERT_TRUE(early.IsError());
  EXPECT_NE(std::string::npos, early.AsString().find("File is not opened"));
  OpenLock(lock);
  EXPECT_FALSE(lock.Unlock().IsError()) << "unlocking a file not locked succeeds";
  EXPECT_FALSE(lock.Open(Path("other.lock"), 1, 0).IsError()) << "a second open changes nothing";
  // The second open reports success, so the missing file is the proof that it did nothing.
  EXPECT_FALSE(::access(Path("other.lock").c_str(), F_OK) == 0);
  ASSERT_FALSE(lock.Lock(1).IsError());
  CZuError twice = lock.Lock(1);
  ASSERT_TRUE(twice.IsError());
  EXPECT_NE(std::string::npos, twice.AsString().find("Already locked"));
  EXPECT_TRUE(lock.IsLocked());
}

// The first lock belongs to the test's thread and the second is requested from a worker, both in
// one process. The worker has to poll as it would against another process.
TEST_F(LockFileTest, TwoThreadsOfOneProcessExcludeEachOther) {
  CLockFileBase first("node1");
  OpenLock(first);
  ASSERT_FALSE(first.Lock(1).IsError());
  CLockFileBase second("node2");
  OpenLock(second);
  std::future<CZuError> locking = LockAsync(second, 1200);
  AwaitPoll(1);
  clock_.Advance(200ms);
  AwaitPoll(2);
  EXPECT_FALSE(second.IsLocked()) << "the second thread took a lock the first holds";
  ASSERT_FALSE(first.Unlock().IsError());
  clock_.Advance(200ms);
  ASSERT_EQ(std::future_status::ready, locking.wait_for(testsupport::kWaitGuard));
  EXPECT_FALSE(locking.get().IsError());
  // The new holder has replaced the record of node1 with its own name, padded to 50 characters.
  EXPECT_EQ("node2" + std::string(45, ' '), ReadAll(LockPath()));
}

// The waiting thread would be the one that has to unlock, so polling could never succeed. The
// refusal therefore comes without a single sleep, despite the limit of 1200 seconds.
TEST_F(LockFileTest, ASecondLockOnTheSameThreadIsRefusedAtOnce) {
  CLockFileBase outer("node1");
  OpenLock(outer);
  ASSERT_FALSE(outer.Lock(1200).IsError());
  CLockFileBase inner("node1");
  OpenLock(inner);
  CZuError nested = inner.Lock(1200);
  ASSERT_TRUE(nested.IsError());
  EXPECT_NE(std::string::npos, nested.AsString().find("already locked by this thread"));
  EXPECT_EQ(0u, LogCount(kSleepLine)) << "the nested lock waited";
  EXPECT_TRUE(outer.IsLocked());
}

// An OS whose countdown-th Fstat on one thread first runs a hook.
class FstatHookOs : public FXPosixOs {
 public:
  // Taken where the object is constructed, so calls from other threads neither count down nor run
  // the hook.
  std::thread::id thread = std::this_thread::get_id();
  int countdown = 0;
  std::function<void()> hook;
  int Fstat(int fd, struct stat* st) override {
    if (hook && std::this_thread::get_id() == thread && --countdown == 0) {
      // The hook is moved out and cleared before it runs, so an Fstat made while it is running
      // cannot start it again.
      std::function<void()> run = std::move(hook);
      hook = nullptr;
      run();
    }
    return FXPosixOs::Fstat(fd, st);
  }
};

// Uses the hook to let a second thread take the lock in the middle of the first one's Unlock. The
// rest of that Unlock must not remove the entry that now belongs to the second thread.
TEST_F(LockFileTest, AnUnlockNeverDropsTheHoldingOfAThreadThatTookTheLockMeanwhile) {
  CLockFileBase first("node1");
  OpenLock(first);
  ASSERT_FALSE(first.Lock(1).IsError());
  CLockFileBase second("node2");
  OpenLock(second);
  CLockFileBase nested("node2");
  OpenLock(nested);
  CZuError secondLock, nestedLock, secondUnlock;
  std::promise<void> locked, goOn;
  std::thread other;
  FstatHookOs os;
  // Unlock's own Fstat, then the holder table's, after the lock is let go:
  // another thread takes the lock right there and holds it on.
  os.countdown = 2;
  os.hook = [&] {
    other = std::thread([&] {
      secondLock = second.Lock(1);
      locked.set_value();
      // Keeps the thread alive and holding the lock until the interrupted Unlock has finished.
      goOn.get_future().wait();
      // Tells whether the holder table still knows this thread. With the entry gone, a limit of 0
      // would give the general failure to get a lock and not the message about this thread.
      nestedLock = nested.Lock(0);
      secondUnlock = second.Unlock();
    });
    // Holds up Unlock inside its Fstat until the other thread has made its attempt to lock.
    locked.get_future().wait();
  };
  {
    // The replacement is limited to this block, so the Unlock under test is the call of this
    // thread that uses up the countdown.
    FXOsOverride seam(os);
    ASSERT_FALSE(first.Unlock().IsError());
  }
  goOn.set_value();
  // The errors are written by the other thread and may be read only after the join.
  other.join();
  ASSERT_FALSE(secondLock.IsError()) << secondLock.AsString();
  ASSERT_TRUE(nestedLock.IsError());
  EXPECT_NE(std::string::npos, nestedLock.AsString().find("already locked by this thread"))
      << nestedLock.AsString();
  EXPECT_FALSE(secondUnlock.IsError());
  CLockFileBase again("node1");
  OpenLock(again);
  // The file can be locked again, so neither Unlock left an entry behind.
  EXPECT_FALSE(again.Lock(1).IsError());
}

// Unlock is not called here: leaving the block has to free both the file lock, checked from
// another process, and the entry for this thread, checked by locking again.
TEST_F(LockFileTest, DestroyingALockedObjectReleasesTheLock) {
  {
    CLockFileBase lock("node1");
    OpenLock(lock);
    ASSERT_FALSE(lock.Lock(1).IsError());
    EXPECT_FALSE(sqltest::LockableFromOtherProcess(LockPath()));
  }
  EXPECT_TRUE(sqltest::LockableFromOtherProcess(LockPath()));
  CLockFileBase again("node1");
  OpenLock(again);
  EXPECT_FALSE(again.Lock(1).IsError()) << "the holder table kept a destroyed lock";
}

}  // namespace
