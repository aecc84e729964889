/*
 * Decides whether extent validation applies: the setting must be non-zero, flag 0x40 set and the
 * application type outside the listed file system types.
 */
#include "indexutils/app_types.h"

#include "indexutils/config_loader.h"

bool isFileSystemAppType(int appType) {
  switch (appType) {
    case 29:
    case 33:
    case 64:
    case 89:
    case 106:
      return true;
    default:
      return false;
  }
}

namespace I2 {

bool ShouldPerformExtentValidation(int idxAppType, uint32_t flags) {
  // Starts as off; failing to read the setting is not an error here.
  int enabled = 0;
  (void)Utils::ConfigLoader().GetProperty("ENABLE_BL_EXTENT_VALIDATION", "", enabled);
  return enabled != 0 && (flags & 0x40u) != 0 && !isFileSystemAppType(idxAppType);
}

}  // namespace I2
