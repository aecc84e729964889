/*
 * Publishes one process-wide hook table by pointer, so the table must stay valid, and keeps a
 * per-thread job number that nested scopes save and restore in reverse order.
 */
#include "runtime/job_hooks.h"

#include <atomic>

namespace runtime {

namespace {

std::atomic<const JobManagerHooks*> g_hooks{nullptr};
thread_local long long t_workingJob = 0;

}  // namespace

void SetJobManagerHooks(const JobManagerHooks* hooks) {
  g_hooks.store(hooks, std::memory_order_release);
}

const JobManagerHooks* GetJobManagerHooks() { return g_hooks.load(std::memory_order_acquire); }

long long WorkingJobId() { return t_workingJob; }

WorkingJobScope::WorkingJobScope(long long jobId) : previous_(t_workingJob) {
  t_workingJob = jobId;
}

WorkingJobScope::~WorkingJobScope() { t_workingJob = previous_; }

}  // namespace runtime
