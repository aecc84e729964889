// HostIdleMonitor: the host's side of the idle handshake, and the wait that
// decides when the host ends.
//
// The service releases the host's named semaphore once when it becomes idle
// and calls the stop-idle function (StopIdle) when it is busy again. Wait
// returns once the service has stayed idle for the inactivity time-out
// (process clock) or once a stop was requested (a signal). A release made
// before a StopIdle but noticed after it counts as busy: the service re-arms
// on stop-idle and signals again when it is idle.
//
// Ownership: owns the semaphore handle and the watcher thread; the
// destructor ends the thread, closes the handle and removes the name.
// Threads: StopIdle and RequestStop from any thread; Start, Wait and the
// destructor from the owner's thread.
// Lock order: mu_, then the logger's locks (lines are written under it);
// StopIdle also drains the semaphore, a non-blocking OS call, under mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/error.h"
#include "runtime/clock.h"

class TxNamedSemaphore;

namespace lmhost {

class HostIdleMonitor {
 public:
  enum class StopReason { kRequested, kInactive };

  // Opens the semaphore called name, creating it with count 0 when missing;
  // counts a former owner left behind are taken away. Error 5 with the
  // semaphore's failure text when it cannot be opened.
  static CZuError Create(const std::string& name, std::unique_ptr<HostIdleMonitor>& monitor);
  ~HostIdleMonitor();
  HostIdleMonitor(const HostIdleMonitor&) = delete;
  HostIdleMonitor& operator=(const HostIdleMonitor&) = delete;

  const std::string& SemaphoreName() const { return name_; }

  // Starts the thread that waits for the service's releases.
  void Start();
  // The service is busy again: forget any idle signal given so far.
  void StopIdle();
  // Makes Wait return kRequested (a signal came).
  void RequestStop();
  // Blocks until a stop is requested or the service has been idle for
  // inactivityTimeout without a StopIdle.
  StopReason Wait(runtime::Duration inactivityTimeout);
  // Whether an idle signal is in force (for logs and tests).
  bool IsIdle() const;

 private:
  HostIdleMonitor(std::string name, std::unique_ptr<TxNamedSemaphore> semaphore);
  void WatchLoop();
  void DrainLocked();

  const std::string name_;
  std::unique_ptr<TxNamedSemaphore> semaphore_;
  std::thread watcher_;

  // Counts the watcher has taken from the semaphore; bumped as soon as a
  // wait returns, before mu_ is taken.
  std::atomic<uint64_t> takes_{0};

  mutable std::mutex mu_;       // guards every field below
  std::condition_variable cv_;  // signalled on each change of them
  bool idle_ = false;           // an idle signal is in force
  runtime::TimePoint idleSince_{};
  uint64_t idleEpisode_ = 0;  // counts idle signals taken
  // Takes up to this number happened before the last StopIdle's drain.
  uint64_t staleTakes_ = 0;
  bool stopRequested_ = false;
  bool closing_ = false;  // the destructor is ending the watcher
};

}  // namespace lmhost
