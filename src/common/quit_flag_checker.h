// The quit-flag checker (QuitFlagChecker_t) is the runtime's
// (runtime/quit_flag_checker.h); the log manager's code reaches it from here.
#pragma once

#include "runtime/quit_flag_checker.h"
