/*
 * Connects the host to the platform settings and to the registry value naming its service library.
 */
#include "host_settings.h"

#include "appmgr/platform_info.h"
#include "appmgr/platform_settings.h"
#include "host_options.h"

namespace lmhost {

// The leading :: in the body matters: without it this function would call itself.
void ApplyPlatformSettings(const std::string& serviceName) {
  ::ApplyPlatformSettings(BaseServiceName(serviceName));
}

std::string ConfiguredServiceLibrary() {
  TXPlatformInfo registry;
  std::string path;
  registry.getString("OnDemand", "ServiceLibrary", &path);
  return path;
}

}  // namespace lmhost
