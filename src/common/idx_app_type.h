// The index application type of a job or stream, as the job manager and the
// stream descriptions carry it (a signed 32-bit value on the wire).
#pragma once

#include <cstdint>

namespace I2 {

using IdxAppType = int32_t;

}  // namespace I2
