// LiveRoad: live updates and erases of one database of a log manager's
// backup set, sent by lm-sim-live-client from the storage server's
// machine, with a rollover of the database's transaction folder now and
// then; the counts and picks are drawn from the run's seed. Every id the
// log manager answered as stored (status 5) is kept for the invariants.
//
// Threads: Run blocks on the caller's thread until stop is set; Answered
// is read only after Run returned. Failures: a client run that cannot be
// started, does not end within its limit or exits non-zero (its session
// cut by a fault) is counted in Cut; the ids it printed still count.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chaos_site.h"

namespace chaos {

// The database the live road updates.
inline constexpr char kLiveDb[] = "live1";

class LiveRoad {
 public:
  LiveRoad(const ChaosSite& site, int machine, uint64_t seed);

  void Run(const std::atomic<bool>& stop);

  const std::string& Machine() const { return machine_; }
  // Every id answered as stored, in the order answered.
  const std::vector<long long>& Answered() const { return answered_; }
  int Rollovers() const { return rollovers_; }
  int Cut() const { return cut_; }

 private:
  // Runs the client with words after "--lm <machine>"; its stdout lines.
  bool Client(const std::vector<std::string>& words, std::vector<std::string>& lines);

  const ChaosSite& site_;
  int index_;
  std::string machine_;
  std::mt19937_64 random_;
  std::vector<long long> answered_;
  int rollovers_ = 0;
  int cut_ = 0;
  int runs_ = 0;
};

}  // namespace chaos
