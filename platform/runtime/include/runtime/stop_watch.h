// CStopWatch: times a piece of work on the clock seam (runtime/clock.h).
// Start, Stop, then the elapsed time; while running the elapsed time is
// read up to now. One owner thread; no locks.
#pragma once

#include "runtime/clock.h"

class CStopWatch {
 public:
  void start();
  void stop();
  // Milliseconds between start and stop (or now, while running); 0 before
  // start.
  double getElapsedTime() const;

 private:
  runtime::TimePoint started_{};
  runtime::TimePoint stopped_{};
  bool running_ = false;
  bool ever_ = false;
};
