// Reading numbers from command-line values the way atoi does, in 64 bits.
#pragma once

#include <cstdint>

namespace I2 {

// Leading blanks, an optional sign, then decimal digits up to the first
// other character; no digits gives 0; values past the 64-bit range stop at
// its ends.
int64_t ParseDecimal64(const char* text);

}  // namespace I2
