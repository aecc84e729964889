// The service's command line as the index utilities read it. Pure; safe
// from any thread.
#pragma once

#include "foundation/error.h"

namespace I2::Utils {

// Sets reload to whether the arguments hold "-reload" (the index cache
// folders are then made again by IndexDirManager::Instance(true)); every
// other argument belongs to the host and is skipped. Error 22 for a null
// argument vector or argument.
CZuError ParseLogMgrCommandLineArgs(int argc, char** argv, bool& reload);

}  // namespace I2::Utils
