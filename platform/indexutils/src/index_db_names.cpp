/*
 * Tests whether a database name begins with NEW_, case included.
 */
#include "indexutils/index_db_names.h"

namespace I2 {

// A backward search from position 0 can match only at the start, so aNEW_ fails.
bool IsNewIndexDbName(const std::string& dbName) { return dbName.rfind("NEW_", 0) == 0; }

}  // namespace I2
