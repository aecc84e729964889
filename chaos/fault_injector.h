// FaultInjector: the run's faults, drawn from the run's seed so that a run
// can be repeated: after a pause it SIGKILLs one peer of the site (a host
// or an index server), leaves it down a while and starts it again; or
// makes media full (ENOSPC) for a while; or holds site.db locked for a
// while; until told to stop. Each fault is written to the run's fault log.
//
// Threads: Run blocks on the caller's thread (the run gives it one of its
// own) until stop is set; each wait is at most a quarter second between
// looks at stop. Failures: a peer that does not start again is retried at
// the next step and counted in StartFailures; after the last step the
// run's settle retries it (StartMissing), on the settle's thread once Run
// has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

#include "chaos_site.h"

namespace chaos {

class FaultInjector {
 public:
  FaultInjector(ChaosSite& site, uint64_t seed, std::FILE* log);

  void Run(const std::atomic<bool>& stop);
  // Starts every peer that is down, each start and failure logged (the
  // failures counted); returns how many it started.
  int StartMissing();

  int Kills() const { return kills_; }
  int MediaFull() const { return mediaFull_; }
  int SiteDbLocks() const { return siteDbLocks_; }
  int StartFailures() const { return startFailures_; }

 private:
  // Sleeps about seconds of real time; false when stop was set meanwhile.
  static bool Pause(double seconds, const std::atomic<bool>& stop);
  void Kill(int machine, Role role, double downFor, const std::atomic<bool>& stop);
  void FillMedia(double forSeconds, const std::atomic<bool>& stop);
  void LockSiteDb(double forSeconds);
  void Log(const std::string& line);

  ChaosSite& site_;
  std::mt19937_64 random_;
  std::FILE* log_;
  int kills_ = 0;
  int mediaFull_ = 0;
  int siteDbLocks_ = 0;
  int startFailures_ = 0;
};

}  // namespace chaos
