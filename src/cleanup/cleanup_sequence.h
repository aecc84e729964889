// The order of a cleanup request's passes: the database (flag 0x8),
// action-log (0x10) and report (0x80) passes when their flags are set, then
// always the maintenance and temporary passes; the first pass that fails
// ends the sequence (logged at level -1 in the cleanup log). Runs on the
// caller's thread.
#pragma once

#include <cstdint>

#include "cleanup/cleanup_log.h"
#include "cleanup/idx_cleanup.h"

namespace I2 {

void RunCleanupPasses(IdxCleanup& worker, CleanupLog& log, int64_t flags);

}  // namespace I2
