// CTimeStamp: 100-nanosecond ticks since 1601-01-01 00:00 UTC.
// CTimeInterval: a count of 100-nanosecond ticks. Plain values.
#pragma once

#include <cstdint>

class CTimeInterval {
 public:
  explicit CTimeInterval(int64_t ticks = 0) : ticks_(ticks) {}
  int64_t Ticks() const { return ticks_; }
  double AsSeconds() const { return static_cast<double>(ticks_) / 10000000.0; }

 private:
  int64_t ticks_;
};

class CTimeStamp {
 public:
  // Ticks between 1601-01-01 and 1970-01-01.
  static constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
  static constexpr int64_t kTicksPerSecond = 10000000LL;

  explicit CTimeStamp(int64_t ticks = 0) : ticks_(ticks) {}
  // Seconds since 1970 as a stamp; 0 stays 0 (no time).
  static CTimeStamp FromUnixTime(int64_t seconds) {
    return CTimeStamp(seconds == 0 ? 0 : seconds * kTicksPerSecond + kUnixEpochTicks);
  }
  int64_t Ticks() const { return ticks_; }
  CTimeInterval operator-(const CTimeStamp& other) const {
    return CTimeInterval(ticks_ - other.ticks_);
  }

 private:
  int64_t ticks_;
};
