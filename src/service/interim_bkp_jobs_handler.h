// Interim backup-job registry: the part of I2::BkpJobsHandler that the
// service's start-up, idle test and shutdown ask for, until the stream
// intake is built. No stream is ever registered here, so the registry
// always reports no job.
//
// Threads: any. Instance is safe against simultaneous first calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace I2 {

class BkpJobsHandler {
 public:
  // The process's registry, made on the first call; never deleted.
  static BkpJobsHandler* Instance();

  // Success; nothing to prepare.
  CZuError Initialize();
  // Success; open streams are left as they are at shutdown.
  CZuError HandleSvcShutDown();
  // Jobs with registered streams.
  size_t GetRegisteredJobs();

 private:
  BkpJobsHandler() = default;
};

// The ordering key of a backup stream: the stream name's key; the job id
// plays no part, so a stream keeps its key across jobs.
uint64_t GetBkpStreamHandle(uint64_t jobId, const std::string& streamName);

}  // namespace I2
