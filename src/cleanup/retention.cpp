/*
 * Both expiry tests go through RetentionSeconds, whose int64_t parameter widens the day count
 * first: 30000 days gives 2592000000, more than a 32-bit int holds.
 */
#include "cleanup/retention.h"

#include <chrono>

#include "runtime/clock.h"

namespace I2 {

int64_t CleanupNow() {
  // The cast drops fractions of a second.
  return std::chrono::duration_cast<std::chrono::seconds>(
             runtime::GetClock().WallNow().time_since_epoch())
      .count();
}

int64_t RetentionSeconds(int64_t days) { return days * 86400; }

}  // namespace I2

bool HasRetentionDaysExpired(long long time, int days) {
  return I2::CleanupNow() > static_cast<int64_t>(time) + I2::RetentionSeconds(days);
}

bool HasCreationAndAccessTimeExpired(long long first, long long second, int days) {
  return HasRetentionDaysExpired(first, days) && HasRetentionDaysExpired(second, days);
}
