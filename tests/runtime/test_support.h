// Shared helpers of the runtime tests: a fixture that installs a manual
// clock, and a gate that test work items block on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/clock.h"

// Real-time bound of every helper wait: only stops a broken test from
// hanging; passing never depends on it.
inline constexpr std::chrono::seconds kHangGuard{30};

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::SetClock(&clock_); }
  void TearDown() override { runtime::SetClock(nullptr); }

  // Blocks until n threads are parked on the clock.
  void AwaitWaiters(size_t n) { ASSERT_TRUE(clock_.WaitForWaiters(n)) << "waiters: " << n; }

  runtime::ManualClock clock_;
};

// A latch that work items wait on and a counter of arrivals.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Counts the caller as arrived, then blocks until Open.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, kHangGuard, [this] { return open_; });
  }
  // Blocks until n callers have arrived; false when the guard ran out.
  bool AwaitArrivals(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return arrived_ >= n; });
  }
  int Arrived() {
    std::lock_guard<std::mutex> guard(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;  // guards open_ and arrived_
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};
