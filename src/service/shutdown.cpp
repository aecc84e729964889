// Shutdown: KillAllJobs raises the quit flag, stops what starts new work and
// waits, within a bound, for every job to end; CleanUp releases the process
// lock. Each job sees the quit flag at its next step, records where it
// stopped (a file backup's or sweep's restart information and its end at the
// job manager, an archive's held work) and ends; so the general (archives and
// batches), reconstruction, "DbLogBackups" (file backups and sweeps) and
// "TransactionManager" pools are all waited for, and none is cut mid-step
// when the process ends. The bound is one deadline for all of them, 45
// seconds of clock time and never less than 30 seconds of real time under a
// time scale: a job's last step (a write to media, its report to the job
// manager) costs real time. A live-update send to an index server that
// does not answer is not waited for: its transaction stays stored and goes
// again at the next start (TransactionMgr::DeliverStored). The commit pool
// keeps its clock bound.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/logging.h"
#include "fetch/log_fetcher.h"
#include "indexutils/idx_file_lock.h"
#include "runtime/clock.h"
#include "service/log_manager_svc_interface.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/pending_playback_retry.h"
#include "shipping/uploads_handler.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

namespace {

// Clock time KillAllJobs waits for the pools.
constexpr std::chrono::seconds kServicePoolWait{45};
// Real time the wait for the pools that run jobs spans at least.
constexpr std::chrono::seconds kJobPoolRealFloor{30};

// Whole clock seconds left until deadline (0 once it passed).
int SecondsUntil(runtime::TimePoint deadline) {
  const runtime::Duration left = deadline - runtime::GetClock().Now();
  if (left <= runtime::Duration::zero()) return 0;
  return static_cast<int>(std::ceil(std::chrono::duration<double>(left).count()));
}

}  // namespace

CZuError LogManagerSvcInterface::KillAllJobs() {
  m_quitFlag.store(true);
  TransactionMgr::Instance()->StopResendWatch();
  (void)UploadsHandler::Instance()->HandleSvcShutDown();
  PendingPlaybackRetry::Instance().Stop();
  (void)BkpJobsHandler::Instance()->HandleSvcShutDown();
  (void)LogFetcher::Instance()->HandleSvcShutDown();
  LogFetcher::Instance()->StopDeadlineWatch();
  // The jobs of every pool saw the flag at once and end side by side: one
  // deadline for them all.
  const runtime::TimePoint jobsEnd =
      runtime::DeadlineAfterAtLeastReal(kServicePoolWait, kJobPoolRealFloor);
  (void)m_generalPool.waitForAllThreads(false, true, true, SecondsUntil(jobsEnd));
  (void)m_commitPool.waitForAllThreads(false, true, true,
                                       static_cast<int>(kServicePoolWait.count()));
  // A rebuild ends its index-upgrade tool and tells the index server.
  (void)m_reconPool.waitForAllThreads(false, true, true, SecondsUntil(jobsEnd));
  (void)m_dbLogBackupPool.waitForAllThreads(false, true, true, SecondsUntil(jobsEnd));
  (void)TransactionMgr::Instance()->WaitForStepsToEnd(
      std::max(jobsEnd - runtime::GetClock().Now(), runtime::Duration::zero()));
  return CZuError::Success();
}

void LogManagerSvcInterface::CleanUp() {
  if (m_processLock == nullptr) return;
  if (m_processLock->isLocked()) {
    Utils::DbgLogger log;
    LM_LOG(log, 0, "Releasing log manager process mutex [%s]", m_processLock->path().c_str());
    m_processLock->unlock();
  }
  m_processLock.reset();
}

}  // namespace I2
