/*
 * Implements a signal that threads wait for with a limit in clock time; the flag is tested and
 * changed under one mutex, so a wake-up is not missed.
 */
#include "runtime/event.h"

#include "runtime/clock.h"

bool TxEventH::wait(unsigned long limit) {
  runtime::TimePoint deadline = limit >= kTxWaitInfinite
                                    ? runtime::kNoDeadline
                                    : runtime::DeadlineAfter(std::chrono::milliseconds(limit));
  std::unique_lock<std::mutex> lock(mu_);
  if (!runtime::WaitUntil(lock, cv_, deadline, [this] { return signalled_; })) return false;
  // Still under the lock, so one set releases one waiter.
  if (!manualReset_) signalled_ = false;
  return true;
}

void TxEventH::set() {
  std::lock_guard<std::mutex> guard(mu_);
  signalled_ = true;
  // All waiters recheck; with auto-reset only the first to see it passes.
  cv_.notify_all();
}

void TxEventH::reset() {
  std::lock_guard<std::mutex> guard(mu_);
  signalled_ = false;
}
