// The file backup job's lines on the process log writer: a level (-1 errors,
// always written), the writing function, the source line and a job id (0
// when the line concerns no job). Formatting happens only when written.
#pragma once

#include "runtime/log_writer.h"

#define FB_LOG(level, jobId, ...)                                                      \
  do {                                                                                 \
    if ((level) < 0 || g_ptrLogWriter->GetLevel() >= (level))                         \
      g_ptrLogWriter->Write((level), __func__, __LINE__, static_cast<long long>(jobId), 0, \
                            __VA_ARGS__);                                              \
  } while (0)
