/*
 * Heap-allocates the sweep workers behind virtual calls, so a subclass can substitute its own.
 */
#include "sweep/sweep_worker_factory.h"

#include <new>

#include "sweep/log_info_sweep.h"
#include "sweep/sql_log_sweep_thread.h"

namespace I2 {

SqlLogSweepThread* SweepWorkerFactory::NewSqlLogSweepThread(
    const JobManager::ArchiveIndexParam& request, std::atomic<bool>* sweepFailed) {
  // Nothrow covers the allocation only: an exception from the constructor would still reach the
  // caller.
  return new (std::nothrow) SqlLogSweepThread(request, sweepFailed);
}

LogInfoSweep* SweepWorkerFactory::NewLogInfoSweep(const JobManager::ArchiveIndexParam& request,
                                                  std::atomic<bool>* sweepFailed) {
  return new (std::nothrow) LogInfoSweep(request, sweepFailed);
}

SweepWorkerFactory& SweepWorkerFactory::Default() {
  // Built on the first call, which the language makes thread-safe, then shared.
  static SweepWorkerFactory factory;
  return factory;
}

}  // namespace I2
