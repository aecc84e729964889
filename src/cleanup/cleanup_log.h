// CleanupLog: the cleanup's writer of the "IndexCacheCleanup" log. A line
// of level L is written when the debug level is L or more (-1 always); each
// line is also handed, whatever its level, to the observer when one is set
// (a test reads the decisions that way).
//
// Threads: one owner thread; Route must be destroyed on the thread that
// made it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/ev_debug.h"
#include "runtime/logging.h"

namespace I2 {

class CleanupLog {
 public:
  CleanupLog();
  CleanupLog(const CleanupLog&) = delete;
  CleanupLog& operator=(const CleanupLog&) = delete;

  // While it lives, the thread's log lines go to "IndexCacheCleanup".
  class Route {
   public:
    explicit Route(CleanupLog& log);

   private:
    ThLvlEvDebugFileInstance route_;
  };

  void Line(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  std::function<void(int level, const std::string& text)> observer;

 private:
  EvDebugFileInstance file_;
  Utils::IdxLogger logger_;
};

}  // namespace I2
