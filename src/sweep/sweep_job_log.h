// The sweep's job debug log: lines that carry the job id, written to the
// process log when its debug level is at least the line's level (-1: always).
// A logger per line, so const operations and worker threads can write.
#pragma once

#include "runtime/logging.h"

#define SWEEP_JOB_LOG(level, jobId, ...) \
  I2::Utils::DbgLogger().DebugJob((level), "", static_cast<long long>(jobId), __VA_ARGS__)
