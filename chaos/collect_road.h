// CollectRoad: collections of every kind from one log manager's cache, as
// the site's servers ask for them (lm-sim-requester on the log manager's
// own machine, which runs an index server): the live logs of the live
// road's database, an index database (now and then locked at the index
// server around the archive), and the action logs of a database of a few
// archived jobs the backup road ran (a job no longer in the cache restored
// from media first, from the index-log archive files site.db records). Each 7z archive
// received is kept in the site's "collected" folder for the invariants;
// the kinds and picks are drawn from the run's seed.
//
// Threads: Run blocks on the caller's thread until stop is set and the
// collection under way has ended; Collections is read only after Run
// returned. Failures: a request that could not be sent or was not
// answered with an archive (a fault cut it, or nothing to collect yet) is
// kept with no archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backup_road.h"
#include "chaos_site.h"

namespace chaos {

struct CollectRun {
  std::string machine;
  std::string kind;     // "live logs", "index database" or "action logs"
  std::string archive;  // the archive received; empty when none came
};

class CollectRoad {
 public:
  CollectRoad(const ChaosSite& site, int machine, const BackupRoad& backups, uint64_t seed);

  void Run(const std::atomic<bool>& stop);

  const std::string& Machine() const { return machine_; }
  const std::vector<CollectRun>& Collections() const { return collections_; }

 private:
  // The request of kind (0 live logs, 1 index database, 2 action logs);
  // empty when there is nothing of that kind to ask for yet.
  std::string Request(int kind, bool secondDb, bool lock, size_t jobPick);
  void Collect(CollectRun& run, const std::string& xml);

  const ChaosSite& site_;
  int index_;
  std::string machine_;
  const BackupRoad& backups_;
  std::mt19937_64 random_;
  std::vector<CollectRun> collections_;
};

}  // namespace chaos
