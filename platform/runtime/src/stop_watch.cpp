/*
 * Measures elapsed milliseconds on the runtime clock: live while running, frozen after stop, and 0
 * before the first start. Starting again discards the earlier span.
 */
#include "runtime/stop_watch.h"

#include <chrono>

void CStopWatch::start() {
  started_ = runtime::GetClock().Now();
  running_ = true;
  ever_ = true;
}

void CStopWatch::stop() {
  if (!running_) return;
  stopped_ = runtime::GetClock().Now();
  running_ = false;
}

double CStopWatch::getElapsedTime() const {
  if (!ever_) return 0.0;
  const runtime::TimePoint end = running_ ? runtime::GetClock().Now() : stopped_;
  return std::chrono::duration<double, std::milli>(end - started_).count();
}
