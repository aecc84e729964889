/*
 * Answers from one stored pair, the server's time and the local second it was fetched at, to which
 * each later call adds the local seconds passed.
 */
#include "shipping/server_time.h"

#include <chrono>

#include "armgr/armgr_client_api.h"
#include "runtime/clock.h"

namespace I2 {

namespace {

int64_t LocalSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             runtime::GetClock().WallNow().time_since_epoch())
      .count();
}

}  // namespace

int ServerTimeCache::Get(unsigned long& time) {
  if (!isFetched_.load(std::memory_order_acquire)) {
    TxCriticalSectionLock guard(&timeFetchLock_);
    // Looked at again under the lock: a thread that waited here while another fetched must not
    // fetch a second time.
    if (!isFetched_.load(std::memory_order_relaxed)) {
      unsigned long fetched = 0;
      const int code = fetch_(fetched);
      if (code != 0) return code;
      tsTime_ = fetched;
      tsTimeFetch_ = LocalSeconds();
      isFetched_.store(true, std::memory_order_release);
    }
  }
  // With 1000 fetched at local second 400, a call at 460 gives 1060.
  time = static_cast<unsigned long>(static_cast<int64_t>(tsTime_) + (LocalSeconds() - tsTimeFetch_));
  return 0;
}

int GetCurrentServerTime(unsigned long& time) {
  static ServerTimeCache cache(&ArMgrClientAPI::getHubvaneTime);
  return cache.Get(time);
}

}  // namespace I2
