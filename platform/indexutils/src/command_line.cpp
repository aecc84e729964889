/*
 * Looks for "-reload" anywhere among the arguments and ignores the others.
 */
#include "indexutils/command_line.h"

#include <cstring>

namespace I2::Utils {

CZuError ParseLogMgrCommandLineArgs(int argc, char** argv, bool& reload) {
  reload = false;
  if (argc > 0 && argv == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No argument vector for %d arguments", argc);
  for (int i = 0; i < argc; ++i) {
    // A null entry within argc is an error, as strcmp must not be given one.
    if (argv[i] == nullptr)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Argument %d is missing", i);
    if (std::strcmp(argv[i], "-reload") == 0) reload = true;
  }
  return CZuError::Success();
}

}  // namespace I2::Utils
