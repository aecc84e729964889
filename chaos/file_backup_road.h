// FileBackupRoad: file backup jobs of lm1 over what a dump agent
// (lm-sim-dbagent) leaves on the storage mount paths, one job after another
// until told to stop: either a private MariaDB server's dumps and binary
// logs in timestamp folders (application type 104, mount paths m1 and m2)
// or plain files (type 3, mount path f1). The agent writes before each job
// and, now and then, while one runs; the ledger records every dump before
// each job and as it is written. A job cut by a fault is submitted again
// (file_job.h). Counts and picks are drawn from the run's seed.
//
// The MariaDB server is the road's own (testsupport::MariaDbServer: its
// own data folder and socket, never a server of the system), started by
// Prepare and ended with the road.
//
// Threads: Prepare and Run on one thread, Run until stop is set (no job
// begins after stop; a job running then is waited for); Jobs, Ledger and
// AgentRuns are read after Run returned. Failures: Prepare false with the
// reason (the MariaDB programs missing, the server not starting) leaves the
// road out; an agent run that fails is counted in AgentFailures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chaos_site.h"
#include "file_job.h"
#include "file_ledger.h"
#include "testsupport/mariadb_server.h"

namespace chaos {

enum class DumpKind { kMySql, kPlainFiles };

class FileBackupRoad {
 public:
  // Jobs get ids firstJob, firstJob + 1, ...
  FileBackupRoad(ChaosSite& site, DumpKind kind, uint64_t firstJob, uint64_t seed);

  bool Prepare(std::string& why);
  void Run(const std::atomic<bool>& stop);

  // "filebackup-mysql" or "filebackup-files".
  std::string Name() const;
  // The sweep paths every job of the road runs over.
  std::vector<std::string> SweepPaths() const;
  const std::vector<FileJobRun>& Jobs() const { return jobs_; }
  const FileLedger& Ledger() const { return ledger_; }
  int AgentRuns() const { return agentRuns_; }
  int AgentFailures() const { return agentFailures_; }

 private:
  // One agent run on a mount path of the road; records what it wrote.
  void Agent();
  // The dump folder of mount (<mount>/TX_APP_DUMPS/<backup set>).
  std::string DumpFolder(const std::string& mount) const;

  ChaosSite& site_;
  DumpKind kind_;
  uint64_t nextJob_;
  std::mt19937_64 random_;
  std::vector<std::string> mounts_;
  std::unique_ptr<testsupport::MariaDbServer> server_;
  FileLedger ledger_;
  long long firstNow_ = 0;
  long long step_ = 0;
  std::set<long long> usedEpochs_;  // folder and file epochs the agent was given
  int rows_ = 0;
  std::vector<FileJobRun> jobs_;
  int agentRuns_ = 0;
  int agentFailures_ = 0;
};

}  // namespace chaos
