// Interim log fetcher: the part of I2::LogFetcher that the idle test asks,
// until log fetch and playback are built. No reconstruction is ever
// registered here.
//
// Threads: any; Instance is safe against simultaneous first calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace I2 {

class LogFetcher {
 public:
  // The process's fetcher, made on the first call; never deleted.
  static LogFetcher* Instance();

  // Reconstruction tasks registered.
  size_t GetReconCount();
  // 1 when a task is registered under the database key, else 0.
  unsigned DoesReconTaskExistForDb(const std::string& dbKey);
  // True when the database's task still has to push this job or a later
  // one.
  bool IsJobInReconTaskForDb(uint64_t jobId, const std::string& dbKey);

 private:
  LogFetcher() = default;
};

}  // namespace I2
