// SignalWatch: turns SIGTERM and SIGINT into a call on an ordinary thread.
//
// Start blocks both signals in the calling thread, so it must run on the
// main thread before any other thread exists (threads inherit the mask and
// the signals then only reach the watch thread's sigwait). The callback runs
// once, for the first signal, on the watch thread; later signals stay
// pending. Stop (or the destructor) ends the thread when no signal came.
// Threads: Start and Stop from the owner's thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "foundation/error.h"

namespace lmhost {

class SignalWatch {
 public:
  SignalWatch() = default;
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  CZuError Start(std::function<void(int signal)> onSignal);
  void Stop();

 private:
  std::thread thread_;
  std::atomic<bool> stopping_{false};  // Stop is waking the thread
  std::atomic<bool> done_{false};      // the thread has left sigwait
};

}  // namespace lmhost
