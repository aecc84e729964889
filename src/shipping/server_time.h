// The central management server's clock, for stamping log items: asked once
// and then carried on by the local calendar clock (the clock seam's).
//
// ServerTimeCache holds one such offset; GetCurrentServerTime uses the
// process's cache, which asks the archive manager and never expires.
// Threads: any. The first successful fetch is made under timeFetchLock_;
// the times are written before isFetched_ is published (release) and read
// after it is seen (acquire). Lock order: timeFetchLock_ is a leaf.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/critical_section.h"

namespace I2 {

class ServerTimeCache {
 public:
  // The fetch returns 0 and the server's time in seconds, or a non-zero code.
  using Fetch = int (*)(unsigned long& time);

  explicit ServerTimeCache(Fetch fetch) : fetch_(fetch) {}

  // 0 and the server's time now; or the failed fetch's code with time
  // untouched (the next call asks again).
  int Get(unsigned long& time);

 private:
  const Fetch fetch_;
  TxCriticalSection timeFetchLock_;  // guards the fetch and the writes below
  std::atomic<bool> isFetched_{false};
  unsigned long tsTime_ = 0;  // the server's time as fetched
  int64_t tsTimeFetch_ = 0;   // local calendar seconds at the fetch
};

// The process's cache over the archive manager's time query.
int GetCurrentServerTime(unsigned long& time);

}  // namespace I2
