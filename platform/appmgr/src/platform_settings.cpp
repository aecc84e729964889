/*
 * Copies process-wide settings from the registry's Platform section into the debug log and the
 * runtime clock. The debug level and the process log name are set before the local EvDebug object
 * is made, so the messages about later settings follow both. A value that is absent or does not
 * parse leaves its setting untouched.
 */
#include "appmgr/platform_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "appmgr/platform_info.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"

void ApplyPlatformSettings(const std::string& processLogName) {
  TXPlatformInfo registry;
  int level = 0;
  bool badLevel = false;
  if (registry.getRegInt("Platform", "DebugLevel", &level) != 0)
    EvDebug::SetDebugLevel(level);
  else
    badLevel = registry.getLastError() == 13;
  EvDebug::SetProcessLogName(processLogName);

  EvDebug log;
  if (badLevel) log.error("[Platform] DebugLevel is not an integer; left at its default");
  std::string text;
  if (registry.getString("Platform", "TimeScale", &text) != 0) {
    char* end = nullptr;
    errno = 0;
    double scale = std::strtod(text.c_str(), &end);
    // The whole text must convert: "2.5" passes, "2x" stops at the x, an empty text converts
    // nothing, and "1e999" sets errno.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(scale) || scale <= 0) {
      log.error("[Platform] TimeScale [%s] is not a positive number; real time kept", text.c_str());
    } else {
      runtime::SetTimeScale(scale);
      log.debug(1, "Time scale %g", scale);
    }
  }
  int offsetSecs = 0;
  if (registry.getRegInt("Platform", "WallClockOffsetSecs", &offsetSecs) != 0) {
    runtime::SetWallClockOffset(std::chrono::seconds(offsetSecs));
    log.debug(1, "Calendar time offset %d s", offsetSecs);
  }
}
