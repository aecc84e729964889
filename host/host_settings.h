// The site's registry values the host itself applies at start.
// Call after PlatformSite::Set and before other threads start.
#pragma once

#include <string>

namespace lmhost {

// The site's platform settings (appmgr/platform_settings.h), with the
// process log named after serviceName cut before its last "_".
void ApplyPlatformSettings(const std::string& serviceName);

// [OnDemand] ServiceLibrary, or "" when not set.
std::string ConfiguredServiceLibrary();

}  // namespace lmhost
