// BackupRoad: backup jobs streaming into one log manager, one after
// another until told to stop, each played by lm-sim-backup on the log
// manager's own machine over two databases, with a stream count and log
// count drawn from the run's seed. What each producer was told was taken
// (its "took" lines) is kept for the invariants.
//
// Each job is first made at the job manager (lm-sim-jobmgr create) with
// the token JobToken gives, so that its logs can be archived.
//
// Threads: Run blocks on the caller's thread; EndedJobs may be called from
// any thread meanwhile (jobs_ is guarded by jobsLock_, the only lock of
// this file); Jobs is read only after Run returned. Failures: a producer
// that cannot be started or does not end within its limit is counted in
// Unrun (it is killed then).
#pragma once

#include <atomic>
#include <mutex>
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

// The job manager's token of a job of the run.
std::string JobToken(uint64_t jobId);
// The logs lm-sim-backup --print-taken said were taken, from its lines.
std::vector<TakenLog> TakenLogs(const std::vector<std::string>& lines);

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
  // The ids of the jobs that ended, from the from-th on; ended tells
  // whether Run has returned (no more will come).
  std::vector<uint64_t> EndedJobs(size_t from, bool& ended) const;
  int Unrun() const { return unrun_; }
  // Jobs whose producer did not exit 0 (a stream cut by a fault).
  int Failed() const;

 private:
  bool RunJob(BackupJobRun& run);

  const ChaosSite& site_;
  int machine_;
  uint64_t nextJob_;
  std::mt19937_64 random_;
  mutable std::mutex jobsLock_;
  std::vector<BackupJobRun> jobs_;  // guarded by jobsLock_
  bool ended_ = false;              // guarded by jobsLock_
  int unrun_ = 0;
};

}  // namespace chaos
