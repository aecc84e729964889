// ArchiveRoad: archive-index jobs of the backup jobs one log manager has
// run, asked of that log manager by the job manager (lm-sim-jobmgr
// archive) while the backups go on; a job whose request did not complete
// (its host killed meanwhile, or it failed without ending) is run again as
// the job manager runs it again (lm-sim-jobmgr archive --again: the restart
// form once its logs are on media, else the whole job; nothing once its
// last run ended its registration), three runs at most. A job that
// completed its archive ended there; one that never completed stays
// running, as one the road does not archive does: the job manager keeps a
// job whose archive phase has not ended, and each host started again
// resumes the delivery of its logs (ending it would leave the logs a
// host's kill cut off from their index server for good). Now and then, after an archive, the machine's index
// server records a checkpoint of both databases. The picks are drawn from
// the run's seed.
//
// Threads: Run blocks on the caller's thread until stop is set and the
// backup road has ended (no archive begins after stop); Archives is read only
// after Run returned. Failures: a program that cannot be started or does
// not end within its limit counts as an attempt that did not complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backup_road.h"
#include "chaos_site.h"

namespace chaos {

struct ArchiveRun {
  std::string machine;
  uint64_t jobId = 0;
  int attempts = 0;
  bool completed = false;  // "archive completed" and a completion outcome
  std::string lastAnswer;  // the last attempt's last line
};

class ArchiveRoad {
 public:
  ArchiveRoad(const ChaosSite& site, int machine, const BackupRoad& backups, uint64_t seed);

  void Run(const std::atomic<bool>& stop);

  const std::vector<ArchiveRun>& Archives() const { return archives_; }
  int Checkpoints() const { return checkpoints_; }

 private:
  void Archive(ArchiveRun& run);
  void Checkpoint();

  const ChaosSite& site_;
  int machine_;
  const BackupRoad& backups_;
  std::mt19937_64 random_;
  std::vector<ArchiveRun> archives_;
  int checkpoints_ = 0;
};

}  // namespace chaos
