// PendingPlaybackRetry: the retry of pending playbacks (pending_playbacks.h)
// while the service runs. Start reads the records an earlier run left and
// starts a timer thread that, at once and then every upload retry interval,
// takes the turn of each stream directory with records no receipt holds and
// hands its files off in log order (playback_handoff.h).
//
// Ownership and threads: one process-wide instance (Instance), never
// destroyed; Start and Stop from the service's start-up and shutdown
// thread, Quit from any thread after Start. Lock order: lock_ is taken
// alone (no other lock is held while the thread waits or a pass runs).
// Failures: Start fails (error 22) only when the thread cannot start;
// what a pass meets is logged.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "runtime/clock.h"

namespace I2 {

class PendingPlaybackRetry {
 public:
  static PendingPlaybackRetry& Instance();

  // Keeps quit (the service's), loads the records and starts the thread,
  // which passes every intervalSecs of clock time until Stop or quit.
  [[nodiscard]] CZuError Start(Utils::QuitFlagChecker_t quit, int intervalSecs);
  // Ends the thread (after its current hand-off) and waits for it.
  void Stop();
  // The checker given to Start (a never-quitting one before).
  Utils::QuitFlagChecker_t Quit();

  // One pass over the directories with due records.
  void Pass(const Utils::QuitFlagChecker_t& quit);

 private:
  void Run(Utils::QuitFlagChecker_t quit, runtime::Duration interval);

  std::mutex lock_;  // guards stopping_ and quit_
  std::condition_variable wake_;
  bool stopping_ = false;
  Utils::QuitFlagChecker_t quit_;
  std::thread thread_;  // Start and Stop only
};

}  // namespace I2
