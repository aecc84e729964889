/*
 * Checks that copies of a QuitFlagChecker share one flag and see it from other threads, and that a
 * checker made without a flag does not ask to stop and records the clock's time.
 */
#include "common/quit_flag_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "testsupport/wait_until.h"

namespace {

TEST(QuitFlagCheckerTest, CopiesSeeTheFlagOnceSet) {
  std::atomic<bool> quit{false};
  I2::Utils::QuitFlagChecker_t checker(&quit);
  // Copies refer to the same flag, which therefore has to outlive them all.
  std::vector<I2::Utils::QuitFlagChecker_t> copies(4, checker);
  for (const auto& copy : copies) EXPECT_FALSE(copy.ShouldQuit());

  std::atomic<int> stopped{0};
  std::vector<std::thread> workers;
  for (const auto& copy : copies) {
    // Each thread takes its checker by value but counts in the shared stopped, which stays valid
    // because the threads are joined before the test ends.
    workers.emplace_back([copy, &stopped] {
      if (testsupport::WaitUntil([&copy] { return copy.ShouldQuit(); }, testsupport::kWaitGuard,
                                 "a copy of the checker to see the quit flag",
                                 std::chrono::milliseconds(0)))
        stopped.fetch_add(1);
    });
  }
  quit.store(true);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_TRUE(checker.ShouldQuit());
}

TEST(QuitFlagCheckerTest, DefaultCheckerNeverAsksToStopAndTakesTheClockTime) {
  runtime::ManualClock clock;
  runtime::SetClock(&clock);
  I2::Utils::QuitFlagChecker_t checker;
  // Put back right after the constructor, so created must have been taken there and not on a later
  // call.
  runtime::SetClock(nullptr);
  EXPECT_FALSE(checker.ShouldQuit());
  EXPECT_EQ(checker.created, std::chrono::system_clock::to_time_t(clock.WallNow()));
}

}  // namespace
