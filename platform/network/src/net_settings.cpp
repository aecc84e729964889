/*
 * Reads the frame size limit from the registry; a failed lookup or a zero keeps the default, and
 * Load reports success either way.
 */
#include "net_settings.h"

#include <algorithm>

#include "appmgr/platform_info.h"

namespace netimpl {

CZuError NetSettings::Load(NetSettings& out) {
  TXPlatformInfo registry;
  unsigned long frameBytes = 0;
  out.maxFrameBytes = kDefaultMaxFrameBytes;
  if (registry.getNumber("Network", "MaxFrameBytes", &frameBytes) != 0 && frameBytes > 0) {
    out.maxFrameBytes = std::clamp<size_t>(frameBytes, kMinMaxFrameBytes, kMaxMaxFrameBytes);
  }
  return CZuError::Success();
}

}  // namespace netimpl
