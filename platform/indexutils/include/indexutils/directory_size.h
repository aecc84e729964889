// The bytes a file or a folder tree takes: the sizes of its regular files
// (a symbolic link counts its own size and is never followed). Through the
// OS seam. Any thread. Failures: the first entry that cannot be read ends
// the walk with its errno (2 for a missing path); total keeps what was
// added before.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace I2::Utils {

// Adds the size of everything under path (or of the file path) to total.
[[nodiscard]] CZuError GetDirectorySize(const std::string& path, uint64_t& total);

}  // namespace I2::Utils
