/*
 * Gives the site's client name as the focus, and checks that a job's arguments name that same
 * client.
 */
#include "appmgr/focus.h"

#include <cstring>

#include "foundation/site.h"
#include "runtime/logging.h"

std::string TXPI_Focus::getFocusClientName(bool) { return PlatformSite::ClientName(); }

std::string TXPI_Focus::getFocus() { return PlatformSite::ClientName(); }

int TXPI_Focus::setFocusClientNameFromArgs(int argc, char** argv) {
  // Each -cn with an argument after it must match; a trailing -cn is ignored, and a list without
  // one passes.
  for (int i = 1; argv != nullptr && i + 1 < argc; ++i) {
    if (argv[i] == nullptr || std::strcmp(argv[i], "-cn") != 0) continue;
    const char* named = argv[i + 1] != nullptr ? argv[i + 1] : "";
    if (PlatformSite::ClientName() != named) {
      I2::Utils::DbgLogger logger;
      LM_LOG(logger, -1, "The job names client [%s]; this process plays [%s]", named,
             PlatformSite::ClientName().c_str());
      return 22;
    }
  }
  return 0;
}
