/*
 * Passes time and waiting on to a manual clock and keeps two tables by thread id, one of readings
 * and one of pending deadlines. A wait enters its deadline before it blocks and removes it on
 * return; StepWaitOf uses those entries to limit each step.
 */
#include "worker_clock.h"

#include <algorithm>

namespace archivetest {

runtime::TimePoint WorkerClock::Now() const {
  // Counted once the time is taken: a step made after a reading is counted
  // then moves the clock past whatever that reading set a deadline by.
  const runtime::TimePoint now = manual_.Now();
  {
    std::lock_guard<std::mutex> guard(readsMu_);
    ++reads_[std::this_thread::get_id()];
  }
  return now;
}

uint64_t WorkerClock::ReadsBy(std::thread::id thread) const {
  std::lock_guard<std::mutex> guard(readsMu_);
  auto it = reads_.find(thread);
  return it == reads_.end() ? 0 : it->second;
}

bool WorkerClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            runtime::TimePoint deadline, const std::function<bool()>& ready) {
  // Kept so that the erase below removes this very entry, even when the same thread id has others.
  std::multimap<std::thread::id, runtime::TimePoint>::iterator entry;
  {
    std::lock_guard<std::mutex> guard(mu_);
    entry = deadlines_.emplace(std::this_thread::get_id(), deadline);
  }
  const bool result = manual_.WaitUntil(lock, cv, deadline, ready);
  std::lock_guard<std::mutex> guard(mu_);
  deadlines_.erase(entry);
  return result;
}

bool WorkerClock::StepWaitOf(std::thread::id thread, runtime::Duration step) {
  runtime::Duration left = runtime::Duration::zero();
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto range = deadlines_.equal_range(thread);
    for (auto it = range.first; it != range.second; ++it)
      left = std::max(left, it->second - manual_.Now());
  }
  if (left <= runtime::Duration::zero()) return false;
  // With 5 s left and a step of 3 s the clock moves 3 s, then 2 s.
  manual_.Advance(std::min(left, step));
  return true;
}

}  // namespace archivetest
