/*
 * Runs HostIdleMonitor on a manual clock, so time-outs of 600 seconds and more pass without real
 * waiting. The test thread plays the service by releasing the named semaphore, and also moves the
 * clock, while a second thread sits in Wait. Steps that depend on the clock are synchronised by
 * waiting until that thread is parked on it. The semaphore release is picked up independently of
 * the clock, so it is polled for in real time before the clock moves on.
 */
#include "idle_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "runtime/clock.h"
#include "runtime/named_semaphore.h"

namespace {

using lmhost::HostIdleMonitor;
using std::chrono::seconds;
using StopReason = HostIdleMonitor::StopReason;

// Real-time bound of the helper waits: only stops a broken test from hanging.
constexpr std::chrono::seconds kIdleHangGuard{30};

class IdleMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::SetClock(&clock_);
    // The process id keeps test processes that run side by side off each other's semaphore.
    name_ = "/lm_host_idle_test_" + std::to_string(getpid());
    TxNamedSemaphore::Remove(name_);
  }
  void TearDown() override {
    // The monitor goes first, while its clock is still installed. The clock is uninstalled last
    // because clock_ dies with the fixture and the runtime would keep a dangling pointer.
    monitor_.reset();
    TxNamedSemaphore::Remove(name_);
    runtime::SetClock(nullptr);
  }

  void Create() {
    CZuError made = HostIdleMonitor::Create(name_, monitor_);
    ASSERT_FALSE(made.IsError()) << made.AsString();
  }
  // What the service does to say it is idle.
  void ReleaseAsService() { TxNamedSemaphore(name_, 0, nullptr, true).release(1); }
  bool SemaphoreHasCount() { return TxNamedSemaphore(name_, 0, nullptr, true).wait(0); }
  // Runs Wait on its own thread and lets it park on the clock.
  std::future<StopReason> WaitAsync(runtime::Duration timeout) {
    auto result =
        std::async(std::launch::async, [this, timeout] { return monitor_->Wait(timeout); });
    // Without this, a test could advance the clock before Wait has started to use it.
    EXPECT_TRUE(clock_.WaitForWaiters(1));
    return result;
  }
  // The watcher takes the release on its own thread; nothing to park on.
  void AwaitIdle(bool idle) {
    auto limit = std::chrono::steady_clock::now() + kIdleHangGuard;
    while (monitor_->IsIdle() != idle && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(monitor_->IsIdle(), idle);
  }
  static bool Finished(std::future<StopReason>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  runtime::ManualClock clock_;
  std::string name_;
  std::unique_ptr<HostIdleMonitor> monitor_;
};

TEST_F(IdleMonitorTest, IdleSignalEndsTheWaitAfterTheTimeout) {
  Create();
  monitor_->Start();
  auto waited = WaitAsync(seconds(600));
  ReleaseAsService();
  AwaitIdle(true);

  clock_.Advance(seconds(599));
  // Finished is read only once the waiter is parked again; otherwise a false could just mean that
  // its thread had not yet run.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(Finished(waited));
  clock_.Advance(seconds(1));
  ASSERT_EQ(waited.wait_for(kIdleHangGuard), std::future_status::ready);
  EXPECT_EQ(waited.get(), StopReason::kInactive);
}

TEST_F(IdleMonitorTest, StopIdleRearmsUntilTheNextIdleSignal) {
  Create();
  monitor_->Start();
  auto waited = WaitAsync(seconds(600));
  ReleaseAsService();
  AwaitIdle(true);
  // Half of the 600 seconds is used up here. StopIdle must drop that half, so the 3600 seconds
  // that follow count for nothing.
  clock_.Advance(seconds(300));
  monitor_->StopIdle();
  EXPECT_FALSE(monitor_->IsIdle());

  clock_.Advance(seconds(3600));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(Finished(waited)) << "busy service must not time out";

  // A new idle signal starts a full time-out of its own.
  ReleaseAsService();
  AwaitIdle(true);
  // 3900 seconds have passed since the first signal, yet 599 after the second must not be enough;
  // the 600th ends the wait.
  clock_.Advance(seconds(599));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_FALSE(Finished(waited));
  clock_.Advance(seconds(1));
  ASSERT_EQ(waited.wait_for(kIdleHangGuard), std::future_status::ready);
  EXPECT_EQ(waited.get(), StopReason::kInactive);
}

TEST_F(IdleMonitorTest, StopRequestEndsTheWaitWhetherIdleOrBusy) {
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "busy");
    Create();
    monitor_->Start();
    auto waited = WaitAsync(seconds(600));
    if (idle) {
      ReleaseAsService();
      AwaitIdle(true);
    }
    monitor_->RequestStop();
    ASSERT_EQ(waited.wait_for(kIdleHangGuard), std::future_status::ready);
    EXPECT_EQ(waited.get(), StopReason::kRequested);
    // Both passes use the same semaphore name, so the first monitor must be gone before the next
    // Create.
    monitor_.reset();
  }
}

TEST_F(IdleMonitorTest, StopIdleDiscardsReleasesMadeBeforeIt) {
  Create();  // watcher not started: the releases stay pending
  ReleaseAsService();
  ReleaseAsService();
  // Two releases are pending, so taking just one would leave a count behind and fail the check
  // below.
  monitor_->StopIdle();
  EXPECT_FALSE(SemaphoreHasCount());
}

TEST_F(IdleMonitorTest, OwnsTheSemaphoreNameFromCreateToDestruction) {
  {
    TxNamedSemaphore left(name_, 3, nullptr, false);  // a former owner's counts
  }
  Create();
  EXPECT_EQ(monitor_->SemaphoreName(), name_);
  EXPECT_FALSE(SemaphoreHasCount()) << "left-over counts would read as an idle service";
  monitor_->Start();
  monitor_.reset();
  // Opening an existing semaphore throws once the name is gone, which shows that the destructor
  // removed it.
  EXPECT_THROW(TxNamedSemaphore(name_, 0, nullptr, true), TxException);
}

}  // namespace
