// WorkerClock: a manual clock that knows which threads wait on it and until
// when, so that a test steps clock time only while the thread under test
// waits on the clock, and only up to that wait's deadline; it also counts
// each thread's readings (a reading counts once its time is taken), so that
// a test can step a thread that polls the clock only once it has seen the
// last step. Every call is safe from any
// thread; mu_ and readsMu_ are leaves, never held while waiting.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/clock.h"

namespace archivetest {

class WorkerClock : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override;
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
  // How often thread has read the clock.
  uint64_t ReadsBy(std::thread::id thread) const;

 private:
  runtime::ManualClock manual_;
  std::mutex mu_;  // guards deadlines_
  std::multimap<std::thread::id, runtime::TimePoint> deadlines_;
  mutable std::mutex readsMu_;                            // guards reads_
  mutable std::map<std::thread::id, uint64_t> reads_;
};

}  // namespace archivetest
