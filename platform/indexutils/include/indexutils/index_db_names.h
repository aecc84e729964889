// Rules on index databases that the log fetch asks. Pure; any thread.
#pragma once

#include <string>

namespace I2 {

// A database made fresh by the index server, with no live-update history
// to replay: its name begins with "NEW_".
bool IsNewIndexDbName(const std::string& dbName);

}  // namespace I2
