#include "indexutils/index_db_names.h"

namespace I2 {

bool IsNewIndexDbName(const std::string& dbName) { return dbName.rfind("NEW_", 0) == 0; }

bool ShouldPerformExtentValidation(uint32_t appType, uint32_t flags) {
  if (appType == 137) return false;
  return (flags & 0x8) != 0 || ((flags & 0x40) != 0 && (flags & 0x1) != 0);
}

}  // namespace I2
