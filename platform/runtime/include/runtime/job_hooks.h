// The job manager's hooks into the runtime: the quit-flag checker asks a
// job-control client whether its job must stop, and EvEvent records raised
// events with the job manager, without the runtime depending on the job
// client library. That library installs the hooks when it is loaded; with
// none installed the checker sees only the quit flag and events are logged
// only.
//
// Threads: the hooks are set once (static storage, published atomically) and
// called from any thread. The working job is per thread.
#pragma once

#include <string>

class TXJobCtrlClient;

namespace runtime {

struct JobManagerHooks {
  // True when the job manager asked the client's job to stop.
  bool (*askQuit)(TXJobCtrlClient* client);
  // Records an event against jobId; failures are the hook's to log.
  void (*recordEvent)(long long jobId, int eventCode, int detail, const std::string& arguments);
};

// hooks must outlive every caller (static storage); null removes them.
void SetJobManagerHooks(const JobManagerHooks* hooks);
const JobManagerHooks* GetJobManagerHooks();

// The job the calling thread works for, 0 when none.
long long WorkingJobId();

// Marks the calling thread as working for jobId while it lives; scopes nest.
class WorkingJobScope {
 public:
  explicit WorkingJobScope(long long jobId);
  ~WorkingJobScope();
  WorkingJobScope(const WorkingJobScope&) = delete;
  WorkingJobScope& operator=(const WorkingJobScope&) = delete;

 private:
  long long previous_;
};

}  // namespace runtime
