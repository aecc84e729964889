// Loggers and the logging convention of the platform and the log manager.
//
// A line has a level L: -1 for errors, 0 for the normal flow, 1..7 for more
// detail. It is written only when the process debug level is at least L, and
// nothing is formatted otherwise. The function text in front of a line is the
// enclosing function's signature when the debug level is above 1, "" else.
//   LM_LOG(logger, L, format, ...)            a line
//   LM_LOG_JOB(logger, L, jobId, format, ...) a line tagged with a job id
// DbgLogger and IdxLogger are cheap: hold one per object or build one per
// call; do not share one between threads.
#pragma once

#include <cstdint>

#include "runtime/ev_debug.h"

// The function text of a line written here (see EvDebug::FunctionText).
#define LM_FN() EvDebug::FunctionText(__PRETTY_FUNCTION__)

#define LM_LOG(logger, L, ...)                                        \
  do {                                                                \
    if (EvDebug::getDebugLevel() >= (L))                              \
      (logger).DebugLvl(LM_FN(), (L), __VA_ARGS__);                   \
  } while (0)

#define LM_LOG_JOB(logger, L, jobId, ...)                                        \
  do {                                                                           \
    if (EvDebug::getDebugLevel() >= (L))                                         \
      (logger).DebugJob((L), LM_FN(), static_cast<long long>(jobId), __VA_ARGS__); \
  } while (0)

namespace I2::Utils {

// A logger on the process log, with a level of its own that batch work may
// set to the debug level in force when it starts.
class DbgLogger : public EvDebug {
 public:
  DbgLogger() : EvDebug(nullptr) {}

  int32_t level = 1;
};

// The index-cache cleanup's logger; the cleanup binds it to its own file.
class IdxLogger : public DbgLogger {};

}  // namespace I2::Utils
