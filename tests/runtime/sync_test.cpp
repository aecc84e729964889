/*
 * Tests the recursive critical section, its scoped guard and the event. The section tests probe
 * ownership from a second thread, because the holder itself could enter again. The event tests run
 * on the fixture's manual clock: where a waiter thread is used, it parks on that clock,
 * AwaitWaiters confirms it, and only then does the test set the event or advance time, so the
 * outcome does not hang on real delays.
 */
#include <atomic>
#include <thread>

#include "runtime/critical_section.h"
#include "runtime/event.h"
#include "test_support.h"
#include "testsupport/wait_until.h"

using namespace std::chrono_literals;

namespace {

// Whether another thread can take the section right now.
bool FreeForOthers(TxCriticalSection& section) {
  // A plain bool is enough: the join orders the thread's write before the read.
  bool taken = false;
  std::thread t([&] {
    taken = section.enter(false);
    if (taken) section.leave();
  });
  t.join();
  return taken;
}

}  // namespace

TEST(CriticalSectionTest, HolderMayEnterAgainAndMustLeaveAsOften) {
  TxCriticalSection section;
  EXPECT_TRUE(section.enter(true));
  EXPECT_TRUE(section.enter(false));
  EXPECT_FALSE(FreeForOthers(section));
  section.leave();
  EXPECT_FALSE(FreeForOthers(section));
  section.leave();
  EXPECT_TRUE(FreeForOthers(section));
}

TEST(CriticalSectionTest, LockOnNullHoldsNothing) {
  TxCriticalSection other;
  {
    TxCriticalSectionLock lock(nullptr);
    lock.resetCriticalSection(nullptr);
  }
  EXPECT_TRUE(FreeForOthers(other));
}

TEST(CriticalSectionTest, ResetToNullReleasesEarlyAndDestructorLeavesNothing) {
  TxCriticalSection section;
  section.enter(true);  // an outer entry that must survive the guard
  {
    TxCriticalSectionLock lock(&section);
    lock.resetCriticalSection(nullptr);
  }
  // Two entries minus the reset's one leave the outer entry; a second leave in the destructor
  // would free the section here.
  EXPECT_FALSE(FreeForOthers(section));
  section.leave();
  EXPECT_TRUE(FreeForOthers(section));
}

TEST(CriticalSectionTest, ResetLeavesTheOldSectionBeforeEnteringTheNew) {
  TxCriticalSection a;
  TxCriticalSection b;
  std::atomic<bool> holdsB{false};
  std::atomic<bool> sawAFree{false};
  TxCriticalSectionLock lock(&a);

  // Holds b until a becomes free. If the guard entered b before leaving a,
  // this would only end at the hang guard, with sawAFree false.
  std::thread other([&] {
    b.enter(true);
    holdsB = true;
    auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (a.enter(false)) {
        sawAFree = true;
        a.leave();
        break;
      }
      std::this_thread::yield();
    }
    b.leave();
  });
  (void)testsupport::WaitUntil([&] { return holdsB.load(); }, testsupport::kWaitGuard,
                               "the other thread to hold b", std::chrono::milliseconds(0));
  // Blocks while the other thread holds b, which ends once that thread sees a free or its time
  // limit passes.
  lock.resetCriticalSection(&b);
  other.join();
  EXPECT_TRUE(sawAFree);
  EXPECT_TRUE(FreeForOthers(a));
  EXPECT_FALSE(FreeForOthers(b));
}

class EventTest : public ManualClockTest {};

TEST_F(EventTest, SetBeforeWaitFollowsTheResetMode) {
  struct Case {
    bool manualReset;
    bool secondWait;
  };
  for (Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
    TxEvent event(c.manualReset);
    EXPECT_FALSE(event.wait(0));
    event.set();
    EXPECT_TRUE(event.wait(0));
    // The first wait consumes the set of an auto reset event, so the second fails; a manual reset
    // event stays set until reset.
    EXPECT_EQ(event.wait(0), c.secondWait);
    event.reset();
    EXPECT_FALSE(event.wait(0));
  }
}

TEST_F(EventTest, WaitTimesOutExactlyAtItsLimitInMilliseconds) {
  TxEvent event(false);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.wait(1000) ? 1 : 0; });
  // Time must not move before the waiter has parked, or its 1000 ms would count from the later
  // time.
  AwaitWaiters(1);
  clock_.Advance(999ms);
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_EQ(result.load(), -1);
  clock_.Advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(EventTest, SetWakesAnUnlimitedWait) {
  TxEvent event(false);
  bool result = false;
  std::thread waiter([&] { result = event.wait(kTxWaitInfinite); });
  AwaitWaiters(1);
  event.set();
  waiter.join();
  EXPECT_TRUE(result);
}

TEST_F(EventTest, AutoResetLetsOneOfTwoWaitersPass) {
  TxEvent event(false);
  std::atomic<int> passed{0};
  std::atomic<int> timedOut{0};
  // The conditional yields the chosen counter itself, so the increment reaches passed or timedOut.
  auto body = [&] { ++(event.wait(1000) ? passed : timedOut); };
  std::thread w1(body);
  std::thread w2(body);
  AwaitWaiters(2);
  event.set();
  // One waiter takes the set; the full second ends the other's wait.
  clock_.Advance(1s);
  w1.join();
  w2.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(timedOut.load(), 1);
}
