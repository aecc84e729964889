/*
 * Reads the hubgroup id from the platform settings, using kDefaultHubgroupId when getNumber
 * returns 0.
 */
#include "indexutils/hubgroup_id_mapper.h"

#include "appmgr/platform_info.h"

namespace I2::Utils {

uint32_t HubgroupIdMapper::getHubgroupId() {
  TXPlatformInfo info;
  unsigned long id = kDefaultHubgroupId;
  if (info.getNumber("Platform", "HubgroupId", &id) == 0) return kDefaultHubgroupId;
  return static_cast<uint32_t>(id);
}

}  // namespace I2::Utils
