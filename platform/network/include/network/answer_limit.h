// Limits on a peer's answer. A peer process answers a request (a valid
// streams list, the next file it pushes, a resolve, an open of a cache) only
// after real work of its own, which a sped-up clock does not speed up: on a
// loaded machine a limit the time scale squeezed to a second of real time
// runs out before a healthy peer answers. These give such a limit its clock
// time and never less than kAnswerRealFloor of real time (on the real clock
// at scale 1 and on a manual clock they are the limit itself).
// Only for a limit whose end fails the exchange: the slices of a wait that
// looks at a quit flag between them stay as they are.
// Threads: any thread (they read the process clock).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "runtime/clock.h"

namespace netlimits {

inline constexpr std::chrono::seconds kAnswerRealFloor{10};

// The clock seconds to give a call that takes a limit in seconds.
inline int AnswerLimitSecs(int clockSecs) {
  const runtime::Duration limit =
      runtime::AtLeastReal(std::chrono::seconds(clockSecs), kAnswerRealFloor);
  const int64_t secs = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return static_cast<int>(std::min<int64_t>(secs, std::numeric_limits<int>::max()));
}

// The deadline of a wait for an answer that starts now.
inline runtime::TimePoint AnswerDeadlineAfter(int clockSecs) {
  return runtime::DeadlineAfterAtLeastReal(std::chrono::seconds(clockSecs), kAnswerRealFloor);
}

}  // namespace netlimits
