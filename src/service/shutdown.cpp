// Shutdown: KillAllJobs raises the quit flag and waits, within limits, for
// the work that must end before the process does; CleanUp releases the
// process lock. The general, commit and reconstruction pools are waited
// for; the "DbLogBackups" and "TransactionManager" pools are not: what
// still runs there when the process ends is cut (a file backup or sweep job
// is then run again or ended by the job manager).
#include "common/logging.h"
#include "fetch/log_fetcher.h"
#include "indexutils/idx_file_lock.h"
#include "service/log_manager_svc_interface.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/pending_playback_retry.h"
#include "shipping/uploads_handler.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

namespace {

// Seconds KillAllJobs waits for each of the general and commit pools.
constexpr int kServicePoolWaitSecs = 45;

}  // namespace

CZuError LogManagerSvcInterface::KillAllJobs() {
  m_quitFlag.store(true);
  TransactionMgr::Instance()->StopResendWatch();
  (void)UploadsHandler::Instance()->HandleSvcShutDown();
  PendingPlaybackRetry::Instance().Stop();
  (void)BkpJobsHandler::Instance()->HandleSvcShutDown();
  (void)LogFetcher::Instance()->HandleSvcShutDown();
  (void)m_generalPool.waitForAllThreads(false, true, true, kServicePoolWaitSecs);
  (void)m_commitPool.waitForAllThreads(false, true, true, kServicePoolWaitSecs);
  // A rebuild ends its index-upgrade tool and tells the index server.
  (void)m_reconPool.waitForAllThreads(false, true, true, kServicePoolWaitSecs);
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
