// The site's platform settings that every process of the site applies at
// start (host, simulated peers): [Platform] TimeScale (a positive number)
// sets the process clock's scale, [Platform] DebugLevel the log level; the
// process log gets the given name. A malformed value is logged and skipped.
// Call after PlatformSite::Set and before other threads start.
#pragma once

#include <string>

void ApplyPlatformSettings(const std::string& processLogName);
