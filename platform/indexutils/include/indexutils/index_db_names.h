// Rules on index databases that the log fetch asks. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace I2 {

// A database made fresh by the index server, with no live-update history
// to replay: its name begins with "NEW_".
bool IsNewIndexDbName(const std::string& dbName);

// Whether the index server is to validate a job's extents: never for
// application type 137; else when flags hold 0x8, or 0x40 together with a
// full job (0x1).
bool ShouldPerformExtentValidation(uint32_t appType, uint32_t flags);

}  // namespace I2
