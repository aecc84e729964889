// Splitting the index cache's item paths back into their names (shared by
// the layouts' readers). Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace I2::PathComponents {

// The last n components of path, in order; none when it has fewer.
std::vector<std::string> Last(const std::string& path, size_t n);

// The last n components of an item path whose first of them is a decimal
// id: none unless that one is digits and every one a safe path name.
std::vector<std::string> LastUnderNumber(const std::string& path, size_t n);

}  // namespace I2::PathComponents
