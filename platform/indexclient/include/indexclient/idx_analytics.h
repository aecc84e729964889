// IdxAnalytics: the index analytics client, computed from what this
// machine's index cache and the site store hold.
//   - StatCollectForIndex: the files of one index database in the index
//     directory (<cache>/IdxDb/1/<backup set>/<database>), the jobs whose log
//     directories in the cache hold a folder of it, and the index servers the
//     site assigns to it.
//   - CalculateLoadMetrics: the index databases and job log directories of
//     the cache with their bytes, and the running jobs that reserved this
//     machine; kept as the last metrics and logged.
//   - JobStatsAnomalyDetection: per backup set, the jobs whose log
//     directories hold far more or far fewer action logs than the median of
//     the set's finished jobs (running jobs are left out); kept and logged.
//
// Ownership and threads: one process-wide instance (Instance), built on the
// first call and destroyed at exit; every call may come from any thread.
// The walks run with no lock held; the kept results are guarded by lock_,
// a leaf. Long walks stop with error 4 once the service's quit flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "runtime/critical_section.h"

namespace Indexing {
class IdxDbStatistics;
}
namespace I2::Utils {
struct QuitFlagChecker_t;
}

namespace I2 {

struct IdxLoadMetrics {
  uint64_t indexDatabases = 0;
  uint64_t indexBytes = 0;
  uint64_t jobLogDirs = 0;
  uint64_t jobLogBytes = 0;
  uint64_t runningJobs = 0;
};

// A job whose log count stands out in its backup set.
struct JobLogAnomaly {
  std::string backupSet;
  uint64_t jobId = 0;
  uint64_t logs = 0;
  uint64_t median = 0;  // of the backup set's finished jobs
};

class IdxAnalytics {
 public:
  static IdxAnalytics& Instance();

  // Follows the service's quit flag from now on. Success always.
  CZuError Initialize(const Utils::QuitFlagChecker_t& quitChecker);

  // Error 22 for a backup set or database that is not a safe folder name,
  // 2 when the database is not in the index directory, else the file
  // system's or the site store's error; stats is filled only on success.
  CZuError StatCollectForIndex(const std::string& backupSet, const std::string& dbName,
                               Indexing::IdxDbStatistics& stats);
  // A missing folder counts as empty; an unreadable one fails.
  CZuError CalculateLoadMetrics();
  CZuError JobStatsAnomalyDetection();

  IdxLoadMetrics LastLoadMetrics();
  std::vector<JobLogAnomaly> LastAnomalies();

  // A job's log count stands out when it is more than this many times the
  // median, or the median is more than this many times the count. Sets of
  // fewer than kMinJobsForMedian finished jobs are not judged.
  static constexpr uint64_t kAnomalyFactor = 4;
  static constexpr size_t kMinJobsForMedian = 3;

 private:
  IdxAnalytics() = default;

  std::atomic<const std::atomic<bool>*> quitFlag_{nullptr};
  TxCriticalSection lock_;  // guards metrics_ and anomalies_
  IdxLoadMetrics metrics_;
  std::vector<JobLogAnomaly> anomalies_;
};

}  // namespace I2
