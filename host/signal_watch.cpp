#include "signal_watch.h"

#include <pthread.h>
#include <signal.h>

namespace lmhost {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

CZuError SignalWatch::Start(std::function<void(int signal)> onSignal) {
  sigset_t set = StopSignals();
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, rc, "Cannot block the stop signals");
  thread_ = std::thread([this, set, onSignal = std::move(onSignal)] {
    int signal = 0;
    int waited = sigwait(&set, &signal);
    done_ = true;
    if (waited == 0 && !stopping_) onSignal(signal);
  });
  return CZuError::Success();
}

void SignalWatch::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // The signal is blocked everywhere, so this one reaches only the
  // thread's sigwait (or stays pending and dies with the thread).
  if (!done_) pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace lmhost
