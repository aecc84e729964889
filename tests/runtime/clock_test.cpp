/*
 * Checks waits against a manual clock, which moves only when a test advances it, and against real
 * clocks with a time scale or calendar offset. The manual tests share one order: start threads
 * that sleep or wait, let AwaitWaiters see them all on the clock, advance it, then join.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "test_support.h"

using namespace std::chrono_literals;

class ClockTest : public ManualClockTest {
 protected:
  // Starts a thread that sleeps d on the process clock and then counts.
  std::thread Sleeper(runtime::Duration d) {
    // d is copied into the lambda because the thread outlives this call; the fixture is captured
    // by pointer, so each test must join the thread before it ends.
    return std::thread([this, d] {
      runtime::SleepFor(d);
      ++woken_;
    });
  }

  std::atomic<int> woken_{0};
};

TEST_F(ClockTest, AdvanceWakesOnlyWaitersWhoseDeadlinePassed) {
  std::vector<std::thread> sleepers;
  sleepers.push_back(Sleeper(1s));
  sleepers.push_back(Sleeper(2s));
  sleepers.push_back(Sleeper(10s));
  // A sleeper that registered after the advance would count its deadline from the later time, and
  // the join below would never return.
  AwaitWaiters(3);

  clock_.Advance(2s);
  sleepers[0].join();
  sleepers[1].join();
  EXPECT_EQ(woken_.load(), 2);
  EXPECT_EQ(clock_.Waiters(), 1u);

  // 2 s + 7999 ms is 9.999 s, one millisecond short of the last deadline; the next 1 ms reaches
  // exactly 10 s, which already counts as passed.
  clock_.Advance(7999ms);
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_EQ(woken_.load(), 2);
  clock_.Advance(1ms);
  sleepers[2].join();
  EXPECT_EQ(woken_.load(), 3);
}

TEST_F(ClockTest, PlatformSleepGoesThroughTheClock) {
  // The argument is in milliseconds, so 10000 ends with the 10 s advance.
  std::thread t([] { ZUSLEEP_InTeRnAl(10000); });
  AwaitWaiters(1);
  auto before = clock_.Now();
  clock_.Advance(10s);
  t.join();
  EXPECT_EQ(clock_.Now() - before, 10s);
}

TEST_F(ClockTest, ConditionWaitEndsOnNotifyOrDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool notified = false;
  bool timedOut = true;

  std::thread byNotify([&] {
    std::unique_lock<std::mutex> lock(mu);
    notified = runtime::WaitUntil(lock, cv, runtime::kNoDeadline, [&] { return ready; });
  });
  std::thread byDeadline([&] {
    std::unique_lock<std::mutex> lock(mu);
    timedOut = !runtime::WaitUntil(lock, cv, runtime::DeadlineAfter(5s), [] { return false; });
  });
  // The wait without a deadline counts as a waiter too, hence two.
  AwaitWaiters(2);
  {
    // Setting ready under the mutex keeps the change from falling between the predicate check and
    // the wait, where the notify would be lost.
    std::lock_guard<std::mutex> guard(mu);
    ready = true;
  }
  cv.notify_all();
  byNotify.join();
  EXPECT_TRUE(notified);

  clock_.Advance(5s);
  byDeadline.join();
  EXPECT_TRUE(timedOut);
}

TEST(RealClockTest, TimeScaleShortensWaits) {
  runtime::RealClock clock;
  clock.SetTimeScale(0.001);
  auto before = clock.Now();
  clock.SleepFor(60s);  // 60 ms of real time
  EXPECT_GE(clock.Now() - before, 60s);
  EXPECT_DOUBLE_EQ(clock.TimeScale(), 0.001);
}

// Connection set-up keeps a real-time floor on a sped-up clock only.
TEST(RealClockTest, DeadlineWithARealFloorOnlyStretchesASpedUpClock) {
  struct Case {
    double scale;
    runtime::Duration wanted;
    runtime::Duration atLeast;
    runtime::Duration below;
  };
  const Case cases[] = {
      {0.001, 30s, 10000s, 11000s},  // 30 ms of real time would be too short: 10 s real
      {0.001, 20000s, 20000s, 21000s},  // already longer than the floor
      {1.0, 3s, 3s, 13s},               // real time: the limit as asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    runtime::SetTimeScale(c.scale);
    // Taken first, so time spent in the call only enlarges limit; at scale 0.001 the 1000 s of
    // slack is 1 s of real time.
    const runtime::TimePoint before = runtime::GetClock().Now();
    const runtime::Duration limit = runtime::DeadlineAfterAtLeastReal(c.wanted, 10s) - before;
    EXPECT_GE(limit, c.atLeast);
    EXPECT_LT(limit, c.below);
  }
  // The scale is process-wide and would otherwise carry over into later tests.
  runtime::SetTimeScale(1.0);
}

TEST_F(ClockTest, DeadlineWithARealFloorIsPlainOnAManualClock) {
  const runtime::TimePoint before = runtime::GetClock().Now();
  // The 5 s stay below the 10 s floor, and equality can be exact because this clock stands still
  // between the two readings.
  EXPECT_EQ(runtime::DeadlineAfterAtLeastReal(5s, 10s) - before, runtime::Duration(5s));
}

// Calendar time can be set ahead without moving clock time: a real clock's
// offset, a manual clock's calendar lined up with a given moment.
TEST(RealClockTest, WallOffsetMovesOnlyCalendarTime) {
  runtime::RealClock clock;
  const auto before = clock.WallNow();
  const auto steadyBefore = clock.Now();
  clock.SetWallOffset(std::chrono::hours(24 * 8));
  const auto ahead = clock.WallNow() - before;
  EXPECT_GE(ahead, std::chrono::hours(24 * 8));
  EXPECT_LT(ahead, std::chrono::hours(24 * 8) + std::chrono::minutes(1));
  EXPECT_LT(clock.Now() - steadyBefore, std::chrono::minutes(1));
}

TEST_F(ClockTest, ManualCalendarFollowsItsSettingAndAdvance) {
  const auto moment = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  clock_.SetWallNow(moment);
  EXPECT_EQ(clock_.WallNow(), moment);
  clock_.Advance(std::chrono::seconds(90));
  EXPECT_EQ(clock_.WallNow(), moment + std::chrono::seconds(90));
}
