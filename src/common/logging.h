// The logging convention (LM_LOG, LM_LOG_JOB, DbgLogger) is the runtime's
// (runtime/logging.h); the log manager's code reaches it from here.
#pragma once

#include "runtime/logging.h"
