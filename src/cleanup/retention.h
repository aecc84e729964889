// Retention arithmetic of the cleanup, against the clock seam's calendar
// time. Day counts are widened to 64 bits before they are multiplied, so
// no setting overflows. Pure apart from the clock; any thread.
#pragma once

#include <cstdint>

namespace I2 {

// Calendar seconds since 1970 of the process clock.
int64_t CleanupNow();
// days × 86,400 in 64 bits.
int64_t RetentionSeconds(int64_t days);

}  // namespace I2

// True when now is later than time + days (a time exactly at the limit is
// not expired).
bool HasRetentionDaysExpired(long long time, int days);
// True when both times have expired.
bool HasCreationAndAccessTimeExpired(long long first, long long second, int days);
