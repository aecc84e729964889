// SweepRoad: log sweeps (application type 81) of SQL instance "SQL1" on
// lm2, one job after another until told to stop, over the sweep paths of
// mount paths sql1 and sql2 (<mount>/TX_APP_DUMPS/SQL1). An SQL agent
// (lm-sim-sqlagent) lays log backups in both before each job: in sql1 with
// their loginfo.db rows, in sql2 without loginfo.db. While a job runs the
// agent now and then adds a log with its row to sql1, and loginfo.db is
// held locked for a while, by the agent's lock (hold-lock) or by a
// connection's BEGIN EXCLUSIVE. The ledger records every log before each
// job and as it is written. A job cut by a fault is submitted again
// (file_job.h). Counts and picks are drawn from the run's seed.
//
// Threads: Prepare and Run on one thread, Run until stop is set (no job
// begins after stop; a job running then is waited for); the results are
// read after Run returned. Failures: Prepare false with the reason (no
// loginfo.db made) leaves the road out; an agent run or a lock that fails
// is counted in AgentFailures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chaos_site.h"
#include "file_job.h"
#include "file_ledger.h"

namespace chaos {

class SweepRoad {
 public:
  // Jobs get ids firstJob, firstJob + 1, ...
  SweepRoad(ChaosSite& site, uint64_t firstJob, uint64_t seed);

  bool Prepare(std::string& why);
  void Run(const std::atomic<bool>& stop);

  // The sweep path of a mount path of the road.
  std::string SweepPath(const std::string& mount) const;
  // The sweep paths every job of the road runs over.
  std::vector<std::string> SweepPaths() const;
  // sql1's loginfo.db.
  std::string LogInfoDb() const { return SweepPath(kSweepMounts[0]) + "/loginfo.db"; }
  const std::vector<FileJobRun>& Jobs() const { return jobs_; }
  const FileLedger& Ledger() const { return ledger_; }
  int LogsLaid() const { return logs_; }
  int Locks() const { return locks_; }
  int AgentFailures() const { return agentFailures_; }

 private:
  // Lays log n of db in mount's sweep path (with its loginfo.db row when
  // withRow) and records it.
  void AddLog(const std::string& mount, bool withRow);
  // Holds loginfo.db locked for hold: by the agent's lock when byAgent,
  // else by BEGIN EXCLUSIVE.
  void Lock(bool byAgent, std::chrono::milliseconds hold);

  ChaosSite& site_;
  uint64_t nextJob_;
  std::mt19937_64 random_;
  FileLedger ledger_;
  std::vector<FileJobRun> jobs_;
  uint64_t lsn_ = 1000000;
  int logs_ = 0;
  int locks_ = 0;
  int agentFailures_ = 0;
};

}  // namespace chaos
