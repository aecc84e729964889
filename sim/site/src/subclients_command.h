// lm-site subclients DIR --backupset B [--app-ids A,B,...] NAME...: sets the
// subclients (their remote-file-cache folder names, with their application
// ids when given) of a backup set in the site store. Run on the program's
// one thread; error 22 for a bad command line.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

CZuError SetSubclients(const Words& words);

}  // namespace lmsite
