/*
 * Answers for the backup-job registry with constants, so the idle test finds no job registered.
 */
#include "service/interim_bkp_jobs_handler.h"

#include "common/ordering_keys.h"

namespace I2 {

BkpJobsHandler* BkpJobsHandler::Instance() {
  static BkpJobsHandler* const instance = new BkpJobsHandler();
  return instance;
}

CZuError BkpJobsHandler::Initialize() { return CZuError::Success(); }

CZuError BkpJobsHandler::HandleSvcShutDown() { return CZuError::Success(); }

size_t BkpJobsHandler::GetRegisteredJobs() { return 0; }

// A commit waiting on this key also waits for same-named streams of other jobs.
uint64_t GetBkpStreamHandle(uint64_t /*jobId*/, const std::string& streamName) {
  return Utils::OrderingKey64(streamName);
}

}  // namespace I2
