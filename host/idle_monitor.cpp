/*
 * Turns semaphore releases into an idle state and lets the owner wait for that state to last. A
 * watcher thread takes counts and sets idle_ under mu_, StopIdle clears it, and Wait sleeps on cv_
 * until a stop request or the inactivity deadline. Start must be called for releases to be
 * noticed.
 */
#include "idle_monitor.h"

#include "runtime/ev_debug.h"
#include "runtime/event.h"
#include "runtime/named_semaphore.h"

namespace lmhost {

CZuError HostIdleMonitor::Create(const std::string& name,
                                 std::unique_ptr<HostIdleMonitor>& monitor) {
  try {
    auto semaphore = std::make_unique<TxNamedSemaphore>(name, 0, nullptr, false);
    // A count left from before would otherwise be taken by the watcher as a fresh idle signal.
    while (semaphore->wait(0)) {
    }
    monitor.reset(new HostIdleMonitor(name, std::move(semaphore)));
  } catch (const TxException& e) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "Cannot open the idle semaphore: %s",
                                   e.getMessage());
  }
  return CZuError::Success();
}

HostIdleMonitor::HostIdleMonitor(std::string name, std::unique_ptr<TxNamedSemaphore> semaphore)
    : name_(std::move(name)), semaphore_(std::move(semaphore)) {}

HostIdleMonitor::~HostIdleMonitor() {
  {
    // The lock is dropped before the join below, since the watcher needs mu_ to read closing_.
    std::lock_guard<std::mutex> guard(mu_);
    closing_ = true;
  }
  if (watcher_.joinable()) {
    // The watcher blocks on the semaphore: one more count wakes it, and it
    // then sees closing_.
    try {
      semaphore_->release(1);
    } catch (const TxException& e) {
      EvDebug().error("Cannot wake the idle watcher: %s", e.getMessage());
    }
    watcher_.join();
  }
  // Closed after the join, because until then the watcher may still be using the semaphore.
  semaphore_->close();
  TxNamedSemaphore::Remove(name_);
}

void HostIdleMonitor::Start() {
  watcher_ = std::thread([this] { WatchLoop(); });
}

void HostIdleMonitor::WatchLoop() {
  EvDebug log;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (closing_) return;
    }
    bool taken;
    try {
      taken = semaphore_->wait(kTxWaitInfinite);
    } catch (const TxException& e) {
      log.error("Waiting on the idle semaphore failed, idle signals are no longer seen: %s",
                e.getMessage());
      return;
    }
    uint64_t take = taken ? ++takes_ : 0;
    std::lock_guard<std::mutex> guard(mu_);
    if (closing_) return;
    // A further signal during an idle spell is ignored, so idleSince_ stays at the first one and
    // the time-out is not prolonged.
    if (!taken || idle_) continue;
    // If takes_ had reached 5 when StopIdle ran, take 5 is dropped here even though the watcher
    // gets the lock later; take 6 counts.
    if (take <= staleTakes_) {
      log.debug(1, "Idle signal on [%s] overtaken by a stop-idle call; still busy", name_.c_str());
      continue;
    }
    idle_ = true;
    idleSince_ = runtime::GetClock().Now();
    ++idleEpisode_;
    log.debug(0, "Service is idle (semaphore [%s])", name_.c_str());
    cv_.notify_all();
  }
}

void HostIdleMonitor::DrainLocked() {
  try {
    while (semaphore_->wait(0)) {
    }
  } catch (const TxException& e) {
    EvDebug().error("Cannot drain the idle semaphore: %s", e.getMessage());
  }
}

void HostIdleMonitor::StopIdle() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closing_) return;
  // Releases made before this call are void: those still pending are
  // drained here, those the watcher took already are marked stale.
  DrainLocked();
  staleTakes_ = takes_;
  // Called for every message: Wait is woken only when this ends an idle
  // spell, the one change it waits for here.
  if (!idle_) return;
  EvDebug().debug(0, "Service is busy again");
  idle_ = false;
  cv_.notify_all();
}

void HostIdleMonitor::RequestStop() {
  std::lock_guard<std::mutex> guard(mu_);
  stopRequested_ = true;
  cv_.notify_all();
}

bool HostIdleMonitor::IsIdle() const {
  std::lock_guard<std::mutex> guard(mu_);
  return idle_;
}

HostIdleMonitor::StopReason HostIdleMonitor::Wait(runtime::Duration inactivityTimeout) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopRequested_) return StopReason::kRequested;
    if (!idle_) {
      runtime::WaitUntil(lock, cv_, runtime::kNoDeadline,
                         [this] { return stopRequested_ || idle_; });
      continue;
    }
    // The service can turn busy and idle again before this thread wakes. idle_ then looks
    // unchanged, and only the new episode number shows that the deadline must be worked out
    // afresh.
    uint64_t episode = idleEpisode_;
    // With a time-out of 30 s, idle at 100 gives 130; busy at 120 and idle again at 125 gives 155.
    runtime::TimePoint deadline = idleSince_ + inactivityTimeout;
    bool woken = runtime::WaitUntil(lock, cv_, deadline, [this, episode] {
      return stopRequested_ || !idle_ || idleEpisode_ != episode;
    });
    if (!woken) return StopReason::kInactive;
  }
}

}  // namespace lmhost
