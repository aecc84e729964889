/*
 * Blocks the calling thread while a Testing value in the registry is "1", checking it again after
 * each one-second sleep.
 */
#include "appmgr/testing_hold.h"

#include <chrono>
#include <string>

#include "appmgr/platform_info.h"
#include "runtime/clock.h"

namespace {

// Counts sleeps, so a hold that is never lifted ends after 100000 rounds.
constexpr int kHoldLimitSecs = 100000;

}  // namespace

void WaitWhileTestingHolds(const char* key, const std::function<void()>& onFirstWait,
                           const std::function<bool()>& quit) {
  for (int waited = 0; waited < kHoldLimitSecs && !(quit && quit()); ++waited) {
    TXPlatformInfo registry;
    std::string held;
    if (registry.getString("Testing", key, &held) == 0 || held != "1") return;
    if (waited == 0) onFirstWait();
    runtime::GetClock().SleepFor(std::chrono::seconds(1));
  }
}
