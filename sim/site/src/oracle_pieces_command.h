// lm-site oracle-pieces DIR: prints the Oracle backup pieces the site's
// central server was given, one a line in the order stored:
// "<archive file> <installation> <instance> <offset> <item name>". Run on the
// program's one thread; error 22 for a bad command line.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

CZuError ListOraclePieces(const Words& words);

}  // namespace lmsite
