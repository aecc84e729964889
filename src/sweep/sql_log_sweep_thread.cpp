/*
 * Hands the request to the base sweep and keeps a borrowed failure flag that this code only ever
 * raises, so a success cannot hide another worker's failure.
 */
#include "sweep/sql_log_sweep_thread.h"

namespace I2 {

SqlLogSweepThread::SqlLogSweepThread(const JobManager::ArchiveIndexParam& request,
                                     std::atomic<bool>* sweepFailed)
    : SqlLogSweep(request), m_pSweepFailed(sweepFailed) {}

SqlLogSweepThread::~SqlLogSweepThread() = default;

void SqlLogSweepThread::FailSweep(const CZuError& error) {
  if (m_pSweepFailed != nullptr && error.IsError()) m_pSweepFailed->store(true);
}

}  // namespace I2
