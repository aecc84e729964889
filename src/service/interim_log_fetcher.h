// Interim log fetcher: the part of I2::LogFetcher that the idle test asks,
// until log fetch and playback are built. No reconstruction is ever
// registered here.
//
// Threads: any; Instance is safe against simultaneous first calls.
#pragma once

#include <cstddef>

namespace I2 {

class LogFetcher {
 public:
  // The process's fetcher, made on the first call; never deleted.
  static LogFetcher* Instance();

  // Reconstruction tasks registered.
  size_t GetReconCount();

 private:
  LogFetcher() = default;
};

}  // namespace I2
