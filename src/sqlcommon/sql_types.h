// Small types and the logging helper shared by the log-information store.
#pragma once

#include <cstdint>

#include "runtime/log_writer.h"

using sfTime_t = uint64_t;
using longlong_t = long long;

// A line through the platform log writer: level L, the calling function's
// name and line, the job id given. Error lines (L = -1) are always written;
// the others only when the writer's level is at least L.
#define SQL_LOG(L, jobId, ...)                                                      \
  do {                                                                              \
    if ((L) < 0 || g_ptrLogWriter->GetLevel() >= (L))                               \
      g_ptrLogWriter->Write((L), __func__, __LINE__, static_cast<long long>(jobId), 0, \
                            __VA_ARGS__);                                           \
  } while (0)
