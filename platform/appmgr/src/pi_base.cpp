/*
 * Gives the registry's home directory, else this machine's site folder, else an empty text.
 */
#include "appmgr/pi_base.h"

#include "appmgr/platform_info.h"
#include "foundation/site.h"

const char* TXPI_Base::getHomeDirectory() {
  TXPlatformInfo info;
  std::string home;
  if (info.getString("Platform", "HomeDirectory", &home) == 0 || home.empty()) {
    home = PlatformSite::Root().empty() || PlatformSite::ClientName().empty()
               ? std::string()
               : PlatformSite::MachineDir(PlatformSite::ClientName());
  }
  // home_ backs the returned pointer, which a later call can invalidate.
  home_ = home;
  return home_.c_str();
}
