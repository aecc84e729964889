// QuitFlagChecker_t: tells long-running work when to stop. It points at the
// service's quit flag (written once by the kill-all call, read lock-free from
// any number of threads) and, for a registered job, at its job-control
// client (asked through the job manager's hook, runtime/job_hooks.h, which
// reads the job manager at most once a second per client). A plain value
// copied into every worker; copies all see the flag.
// The flag and the client are not owned and outlive every copy.
#pragma once

#include <atomic>
#include <ctime>

class TXJobCtrlClient;

namespace I2::Utils {

struct QuitFlagChecker_t {
  // No flag, no job control: never asks to stop.
  QuitFlagChecker_t();
  explicit QuitFlagChecker_t(std::atomic<bool>* quitFlag);

  void SetJobCtrlClient(TXJobCtrlClient* client) { jobControl = client; }

  // True once the bound quit flag is set or the job manager asked the
  // job-control client's job to stop.
  bool ShouldQuit() const;

  std::atomic<bool>* quitFlag = nullptr;
  TXJobCtrlClient* jobControl = nullptr;
  time_t created;  // calendar time of the process clock when made
};

}  // namespace I2::Utils
