/*
 * Answers the reconstruction queries with constant zero or false, through one heap object made
 * once and never destroyed.
 */
#include "service/interim_log_fetcher.h"

namespace I2 {

LogFetcher* LogFetcher::Instance() {
  static LogFetcher* const instance = new LogFetcher();
  return instance;
}

size_t LogFetcher::GetReconCount() { return 0; }

unsigned LogFetcher::DoesReconTaskExistForDb(const std::string&) { return 0; }

bool LogFetcher::IsJobInReconTaskForDb(uint64_t, const std::string&) { return false; }

}  // namespace I2
