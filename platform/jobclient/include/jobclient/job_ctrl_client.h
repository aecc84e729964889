// TXJobCtrlClient: the job-control side of a job's client: whether the job
// manager asked the job to quit, and the end of the job's work. Same contract
// as TXJobClient. checkQuitFlag reads the job manager at most once a second
// (clock seam) and then keeps answering true; the quit-flag checker asks it
// through the runtime's job hooks, installed when this library loads.
#pragma once

#include <chrono>
#include <mutex>

#include "jobclient/job_client.h"
#include "runtime/clock.h"

class TXJobCtrlClient : public TXJobClient {
 public:
  explicit TXJobCtrlClient(int verbose = 0) : verbose_(verbose) {}

  // Registers for jobId with the job's token; the other values are recorded.
  bool Init(long long jobId, const char* hostName, int controlFlags, int platformType,
            bool flagA, bool flagB, const char* token, const char* clientName, bool flagC);
  // True when the job manager asked the registered job to quit.
  bool checkQuitFlag();
  // Ends the registered job's work at the job manager. Refused (false) for
  // an unregistered client and after the first success.
  bool finishedWorkWithoutExit(int timeoutMs);

 private:
  int verbose_;
  // guards lastRead_, readOnce_, quit_; taken after the client's mu_ is
  // released, before the site store's lock.
  std::mutex quitMu_;
  runtime::TimePoint lastRead_{};
  bool readOnce_ = false;
  bool quit_ = false;
};
