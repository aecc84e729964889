#include "fault_injector.h"

#include <chrono>
#include <string>
#include <thread>

namespace chaos {

namespace {

// Seconds between faults and how long a killed peer stays down.
constexpr double kMinGap = 2.0;
constexpr double kMaxGap = 9.0;
constexpr double kMinDown = 0.1;
constexpr double kMaxDown = 4.0;

}  // namespace

FaultInjector::FaultInjector(ChaosSite& site, uint64_t seed, std::FILE* log)
    : site_(site), random_(seed), log_(log) {}

bool FaultInjector::Pause(double seconds, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stop) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return !stop;
}

void FaultInjector::StartMissing() {
  for (int m = 0; m < kLogManagers; ++m) {
    for (Role role : {Role::kIndexServer, Role::kHost}) {
      if (site_.Running(m, role)) continue;
      std::string error;
      if (site_.Start(m, role, error)) {
        std::fprintf(log_, "started %s\n", PeerName(m, role).c_str());
      } else {
        ++startFailures_;
        std::fprintf(log_, "could not start %s: %s\n", PeerName(m, role).c_str(), error.c_str());
      }
      std::fflush(log_);
    }
  }
}

void FaultInjector::Run(const std::atomic<bool>& stop) {
  std::uniform_real_distribution<double> gap(kMinGap, kMaxGap);
  std::uniform_real_distribution<double> down(kMinDown, kMaxDown);
  std::uniform_int_distribution<int> machine(0, kLogManagers - 1);
  std::bernoulli_distribution host(0.5);
  for (;;) {
    // Every draw is made before the pause, so a seed gives one sequence.
    const double wait = gap(random_);
    const int m = machine(random_);
    const Role role = host(random_) ? Role::kHost : Role::kIndexServer;
    const double downFor = down(random_);
    if (!Pause(wait, stop)) break;
    site_.Kill(m, role);
    ++kills_;
    std::fprintf(log_, "killed %s (SIGKILL), down %.1f s\n", PeerName(m, role).c_str(), downFor);
    std::fflush(log_);
    const bool go = Pause(downFor, stop);
    StartMissing();
    if (!go) break;
  }
  StartMissing();
}

}  // namespace chaos
