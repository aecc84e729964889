// BackupRoad: backup jobs streaming into one log manager, one after
// another until told to stop, each played by lm-sim-backup on the log
// manager's own machine over two databases, with a stream count and log
// count drawn from the run's seed. What each producer was told was taken
// (its "took" lines) is kept for the invariants.
//
// Threads: Run blocks on the caller's thread; the jobs are read only after
// Run returned. Failures: a producer that cannot be started or does not
// end within its limit is counted in Unrun (it is killed then).
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chaos_site.h"

namespace chaos {

struct TakenLog {
  std::string stream;
  std::string path;
};

struct BackupJobRun {
  std::string machine;  // the log manager's (and the producer's) machine
  uint64_t jobId = 0;
  int exitStatus = -1;
  std::vector<TakenLog> taken;
};

class BackupRoad {
 public:
  // Jobs get ids firstJob, firstJob + 1, ...
  BackupRoad(const ChaosSite& site, int machine, uint64_t firstJob, uint64_t seed);

  void Run(const std::atomic<bool>& stop);

  const std::vector<BackupJobRun>& Jobs() const { return jobs_; }
  int Unrun() const { return unrun_; }
  // Jobs whose producer did not exit 0 (a stream cut by a fault).
  int Failed() const;

 private:
  bool RunJob(BackupJobRun& run);

  const ChaosSite& site_;
  int machine_;
  uint64_t nextJob_;
  std::mt19937_64 random_;
  std::vector<BackupJobRun> jobs_;
  int unrun_ = 0;
};

}  // namespace chaos
