#include "service/interim_log_fetcher.h"

namespace I2 {

LogFetcher* LogFetcher::Instance() {
  static LogFetcher* const instance = new LogFetcher();
  return instance;
}

size_t LogFetcher::GetReconCount() { return 0; }

}  // namespace I2
