// Peer programs of a benchmark (a log manager host, a simulated index
// server, the benchmark run again as its own peer) and what the benchmark
// reads of a process: its peak resident memory and the CPU time it used;
// and the peer's side, which serves until the benchmark stops it.
//
// Ownership and threads: a Peer owns its process from the benchmark's main
// thread and ends it (SIGTERM, then waits up to a minute) on Stop or when
// destroyed. Reads of /proc give 0 when the process cannot be read.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "runtime/process.h"

namespace benchsupport {

// Polls ready() every poll of real time (5 ms unless a timed figure needs
// a finer step) until it is true (true) or limit passed (false).
template <class Ready>
bool WaitFor(Ready ready, std::chrono::seconds limit,
             std::chrono::microseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// User and system CPU time process pid has used so far (from its stat
// line), in microseconds.
double CpuMicros(int pid);

// The path of this program, to run it again as a peer.
std::string SelfPath();

// Runs argv (argv[0] a path) to its end with stdout and stderr to
// /dev/null; its exit status, 128 when it did not exit, -1 when it could
// not be started or waited for.
int RunQuiet(const std::vector<std::string>& argv);

// Runs each command with RunQuiet, in order; false (the failing command
// named on stderr under bench) at the first that does not exit 0.
bool RunAllQuiet(const std::string& bench, const std::vector<std::vector<std::string>>& commands);

// What "<jobmgr> show <root> --id <job>" prints (the job manager's record
// of the job); empty when it cannot be run.
std::string ShowJob(const std::string& jobmgr, const std::string& root, const std::string& job);

// Polls that record until it says the job completed (1) or failed (2); 2
// also when limit passes first.
int AwaitJobEnd(const std::string& jobmgr, const std::string& root, const std::string& job,
                std::chrono::seconds limit);

// Ends a process this benchmark did not start (a host started on demand):
// SIGTERM, then waits until it is gone; false when it is still there after
// limit.
bool StopProcess(int pid, std::chrono::seconds limit);

// The peer side: blocks SIGTERM (in this thread and every thread it starts
// after) and asks for SIGTERM when the parent ends, so that Wait returns
// when the benchmark stops the peer or goes. Made first thing in main.
class TermWait {
 public:
  TermWait();
  // Blocks until SIGTERM.
  void Wait();

 private:
  sigset_t stop_;
};

class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts argv and waits until it serves service for machine client (its
  // endpoint names its process and answers); false, said on stderr, when
  // it does not within a minute. quiet false keeps the process's stdout
  // and stderr (those of this program).
  bool Start(const std::vector<std::string>& argv, const std::string& client,
             const std::string& service, bool quiet = true);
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
