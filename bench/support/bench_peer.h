// Peer programs of a benchmark (a log manager host, a simulated index
// server) and what the benchmark reads of a process: its peak resident
// memory and the CPU time it used.
//
// Ownership and threads: a Peer owns its process from the benchmark's main
// thread and ends it (SIGTERM, then waits up to a minute) on Stop or when
// destroyed. Reads of /proc give 0 when the process cannot be read.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "runtime/process.h"

namespace benchsupport {

// Polls ready() every 5 ms of real time until it is true (true) or limit
// passed (false).
template <class Ready>
bool WaitFor(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// User and system CPU time process pid has used so far (from its stat
// line), in microseconds.
double CpuMicros(int pid);

class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts argv and waits until it serves service for machine client (its
  // endpoint names its process and answers); false, said on stderr, when
  // it does not within a minute.
  bool Start(const std::vector<std::string>& argv, const std::string& client,
             const std::string& service);
  // Ends the process (SIGTERM) and waits for it; nothing when not running.
  void Stop();

  int Pid() const { return pid_; }
  double PeakRssMib() const { return benchsupport::PeakRssMib(pid_); }
  double CpuMicros() const { return benchsupport::CpuMicros(pid_); }

 private:
  TxProcess process_;
  int pid_ = 0;
};

}  // namespace benchsupport
