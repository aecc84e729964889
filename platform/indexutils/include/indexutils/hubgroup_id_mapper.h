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
};

}  // namespace I2::Utils
