/*
 * Builds a bit mask from the snapshot flag and backup level; with neither bit the result is 0.
 */
#include "indexutils/idx_backup_type.h"

namespace I2::Utils {

uint32_t ConvertoIdxBkpType(TXBkpLevel level, bool snapshot, unsigned long long) {
  uint32_t type = 0;
  if (snapshot) type |= kIdxBkpTypeSnapshot;
  if (level == kTXBkpLevelSynthFull) type |= kIdxBkpTypeSynthFull;
  return type;
}

}  // namespace I2::Utils
