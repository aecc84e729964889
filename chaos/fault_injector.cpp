/*
 * Plays one fault at a time against the site until stop is set. Each round of Run draws a wait, a
 * machine, a fault and a length, sleeps, then hands over to the fault's method, which tries to
 * undo the fault before it returns. Peers that fail to start stay down until a later StartMissing,
 * which looks at the whole site. The counters are plain ints without a lock, so they belong to one
 * thread at a time.
 */
#include "fault_injector.h"

#include <chrono>
#include <string>
#include <thread>

#include "site_db.h"

namespace chaos {

namespace {

// Seconds between faults and how long each lasts.
constexpr double kMinGap = 1.0;
constexpr double kMaxGap = 6.0;
constexpr double kMinLast = 0.1;
constexpr double kMaxLast = 5.0;

// The values index the weights in Run, so both must change together.
enum Fault { kKillHost, kKillIndexServer, kFullMedia, kLockedSiteDb };

}  // namespace

FaultInjector::FaultInjector(ChaosSite& site, uint64_t seed, std::FILE* log)
    : site_(site), random_(seed), log_(log) {}

bool FaultInjector::Pause(double seconds, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stop) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !stop;
}

void FaultInjector::Log(const std::string& line) {
  std::fprintf(log_, "%s\n", line.c_str());
  std::fflush(log_);
}

int FaultInjector::StartMissing() {
  int started = 0;
  for (int m = 0; m < kLogManagers; ++m) {
    for (Role role : {Role::kIndexServer, Role::kHost}) {
      if (site_.Running(m, role)) continue;
      std::string error;
      if (site_.Start(m, role, error)) {
        ++started;
        Log("started " + PeerName(m, role));
      } else {
        ++startFailures_;
        Log("could not start " + PeerName(m, role) + ": " + error);
      }
    }
  }
  return started;
}

void FaultInjector::Kill(int machine, Role role, double downFor, const std::atomic<bool>& stop) {
  site_.Kill(machine, role);
  ++kills_;
  Log("killed " + PeerName(machine, role) + " (SIGKILL), down " + std::to_string(downFor) + " s");
  // A stop cuts the wait short, but the peer is still started again.
  Pause(downFor, stop);
  static_cast<void>(StartMissing());
}

void FaultInjector::FillMedia(double forSeconds, const std::atomic<bool>& stop) {
  std::string error;
  if (!site_.Media().Fill(error)) {
    Log("could not fill media: " + error);
    return;
  }
  ++mediaFull_;
  Log("media full for " + std::to_string(forSeconds) + " s");
  Pause(forSeconds, stop);
  // Runs after a stop too, or media would stay full.
  if (!site_.Media().Free(error)) Log("could not give media its room back: " + error);
}

void FaultInjector::LockSiteDb(double forSeconds) {
  std::string error;
  // Cut to whole milliseconds: 0.1234 s holds for 123 ms.
  const auto hold = std::chrono::milliseconds(static_cast<int64_t>(forSeconds * 1000));
  if (HoldLocked(site_.SiteDb(), hold, error)) {
    ++siteDbLocks_;
    Log("site.db held locked for " + std::to_string(forSeconds) + " s");
  } else {
    Log("could not lock site.db: " + error);
  }
}

void FaultInjector::Run(const std::atomic<bool>& stop) {
  std::uniform_real_distribution<double> gap(kMinGap, kMaxGap);
  std::uniform_real_distribution<double> last(kMinLast, kMaxLast);
  std::uniform_int_distribution<int> machine(0, kLogManagers - 1);
  // Weights in Fault's order, ten in sum: each kill 30%, full media and the lock 20% each.
  std::discrete_distribution<int> fault({3, 3, 2, 2});
  for (;;) {
    // Every draw is made before the pause, so a seed gives one sequence.
    const double wait = gap(random_);
    const int m = machine(random_);
    const int kind = fault(random_);
    const double lasting = last(random_);
    if (!Pause(wait, stop)) break;
    switch (kind) {
      case kKillHost: Kill(m, Role::kHost, lasting, stop); break;
      case kKillIndexServer: Kill(m, Role::kIndexServer, lasting, stop); break;
      case kFullMedia:
        // With media not mounted the round passes with no fault, its draws already spent.
        if (site_.Media().Mounted()) FillMedia(lasting, stop);
        break;
      default: LockSiteDb(lasting); break;
    }
  }
  // A peer whose last start failed gets one more try before Run returns.
  static_cast<void>(StartMissing());
}

}  // namespace chaos
