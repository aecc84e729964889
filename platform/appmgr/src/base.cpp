/*
 * Gives the install folder under the site root, or empty without a root.
 */
#include "appmgr/base.h"

#include "foundation/site.h"

std::string TXPI_Base::getVelmorDirectory() {
  const std::string root = PlatformSite::Root();
  return root.empty() ? std::string() : root + "/install";
}
