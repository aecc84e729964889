// The bound on a database agent's ".xml" metadata file that the log manager
// reads into memory (the file backup scan and the log sweep): a larger file
// is not read and counts as unreadable.
#pragma once

#include <cstdint>

namespace I2 {

inline constexpr int64_t kAgentMetadataMaxBytes = 16ll << 20;

}  // namespace I2
