/*
 * Answers whether work should stop, from either of two sources: an atomic flag owned by the
 * caller, or the job manager's askQuit hook. The flag is asked first, and with neither source set
 * the answer is no.
 */
#include "runtime/quit_flag_checker.h"

#include <chrono>

#include "runtime/clock.h"
#include "runtime/job_hooks.h"

namespace I2::Utils {

namespace {

time_t ClockNow() { return std::chrono::system_clock::to_time_t(runtime::GetClock().WallNow()); }

}  // namespace

QuitFlagChecker_t::QuitFlagChecker_t() : created(ClockNow()) {}

QuitFlagChecker_t::QuitFlagChecker_t(std::atomic<bool>* quitFlag)
    : quitFlag(quitFlag), created(ClockNow()) {}

bool QuitFlagChecker_t::ShouldQuit() const {
  if (quitFlag != nullptr && quitFlag->load(std::memory_order_acquire)) return true;
  if (jobControl == nullptr) return false;
  const runtime::JobManagerHooks* hooks = runtime::GetJobManagerHooks();
  // Without installed hooks, a job control alone never asks to quit.
  return hooks != nullptr && hooks->askQuit != nullptr && hooks->askQuit(jobControl);
}

}  // namespace I2::Utils
