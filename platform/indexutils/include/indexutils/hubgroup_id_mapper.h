// HubgroupIdMapper: the installation id this machine belongs to, the
// registry's [Platform] HubgroupId (2 when unset or not a number). One
// object per use; any thread.
#pragma once

#include <cstdint>

namespace I2::Utils {

class HubgroupIdMapper {
 public:
  static constexpr uint32_t kDefaultHubgroupId = 2;
  uint32_t getHubgroupId();
  // The number of installation id: on this platform an installation's
  // number is its id.
  uint32_t idToNumber(uint32_t id) const { return id; }
};

}  // namespace I2::Utils
