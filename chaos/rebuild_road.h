// RebuildRoad: now and then a rebuild of database db1 of one log manager's
// backup set, as an index server that lost it asks for one: first a few
// live updates of db1 are stored (lm-sim-live-client from the storage
// server's machine), then the machine's index server is started again
// asking for the rebuild (lm-sim-index-server --rebuild-db): the log
// manager sends back every job's logs of db1 that the site has archive
// files of (from its cache, or from media) and then replays db1's stored
// transactions from the first. Each rebuild notes where the index
// server's journals stood when it began, which jobs it asked for and
// whether it was answered as complete (read from the index server's
// rebuild record through testsupport/rebuild_record.h); the counts and
// pauses are drawn from the run's seed.
//
// Each also notes whether its host and index server both lived through its
// wait, and where the playback journal stood at the wait's end.
//
// Threads: Run blocks on the caller's thread until stop is set; Rebuilds
// is read only after Run returned. Failures: a rebuild whose index server
// could not start or ended, whose host was started again (the rebuild's
// task lived in it), or that was not answered within its wait (a fault cut
// it) is kept as not complete; the machine's index server is then started
// as usual.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chaos_site.h"
#include "rebuild_run.h"

namespace chaos {

// The database the rebuild road rebuilds and updates live.
inline constexpr char kRebuiltDb[] = "db1";


class RebuildRoad {
 public:
  RebuildRoad(ChaosSite& site, int machine, uint64_t seed);

  void Run(const std::atomic<bool>& stop);

  const std::string& Machine() const { return machine_; }
  const std::vector<RebuildRun>& Rebuilds() const { return rebuilds_; }
  // Rebuilds not answered as complete (cut by a fault, or nothing archived yet).
  int Cut() const { return cut_; }

 private:
  // Stores count live updates of the database; their ids join stored_.
  void Update(int count);
  void Rebuild(RebuildRun& run);
  // Waits for every stored update to arrive again after run began, while
  // the host that answered it (host) runs; notes replayed or replayCut.
  void AwaitReplay(RebuildRun& run, pid_t host) const;
  std::string IndexServerDir() const;

  ChaosSite& site_;
  int index_;
  std::string machine_;
  std::mt19937_64 random_;
  std::vector<long long> stored_;
  std::vector<RebuildRun> rebuilds_;
  int cut_ = 0;
  int runs_ = 0;
};

}  // namespace chaos
