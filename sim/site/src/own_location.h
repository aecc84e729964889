// Where the running lm-site lies, to default the paths of its sibling
// programs and libraries (bin/ and lib/ of one build or installation).
#pragma once

#include <string>

#include "foundation/error.h"

namespace lmsite {

// The folder that holds this program.
CZuError OwnProgramDir(std::string& dir);

}  // namespace lmsite
