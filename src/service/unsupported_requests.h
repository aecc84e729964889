// Requests this log manager does not take: error 22 with a text saying the
// request is not supported, for the processor's refusal line. Any thread.
#pragma once

#include "foundation/error.h"

class WQMessageBase;

namespace I2 {

// Error 22: "<class> requests are not supported".
CZuError NotSupportedError(const WQMessageBase& request);

}  // namespace I2
