// WorkerClock: a manual clock that knows which threads wait on it and until
// when, so that a test steps clock time only while the thread under test
// waits on the clock, and only up to that wait's deadline. Every call is safe
// from any thread; mu_ is a leaf, never held while waiting.
#pragma once

#include <map>
#include <mutex>
#include <thread>

#include "runtime/clock.h"

namespace archivetest {

class WorkerClock : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override { return manual_.Now(); }
  std::chrono::system_clock::time_point WallNow() const override { return manual_.WallNow(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 runtime::TimePoint deadline, const std::function<bool()>& ready) override;
  runtime::Duration RealTimeUntil(runtime::TimePoint deadline) const override {
    return manual_.RealTimeUntil(deadline);
  }

  // Moves the clock towards the deadline thread waits for, by at most step;
  // false (nothing moved) when thread waits for nothing still ahead.
  bool StepWaitOf(std::thread::id thread, runtime::Duration step);
  void Advance(runtime::Duration d) { manual_.Advance(d); }

 private:
  runtime::ManualClock manual_;
  std::mutex mu_;  // guards deadlines_
  std::multimap<std::thread::id, runtime::TimePoint> deadlines_;
};

}  // namespace archivetest
