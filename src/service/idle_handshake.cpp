// The idle handshake with the host: the service releases the host's named
// semaphore once when nothing runs (no archive job, fetch task, registered
// backup job, work running or waiting in the general, commit or
// reconstruction pool, or running file backup or sweep), and calls the
// host's stop-idle function (re-arming the handshake) when it is used again.
// A rebuild given up at its deadline counts as running until its failure
// notice was tried (the log fetcher's deadline watch sends it).
#include <mutex>
#include <string>

#include "common/logging.h"
#include "fetch/log_fetcher.h"
#include "runtime/named_semaphore.h"
#include "service/log_manager_svc_interface.h"
#include "shipping/bkp_jobs_handler.h"

CZuError IOnDemandSvcInterface::StartIdleTimer(const std::string& semaphoreName) {
  try {
    TxNamedSemaphore semaphore(semaphoreName, 0, nullptr, false);
    semaphore.release(1);
    semaphore.close();
  } catch (const TxException& failure) {
    I2::Utils::DbgLogger log;
    LM_LOG(log, -1, "Error while releasing semaphore(%s):(%s) ", semaphoreName.c_str(),
           failure.getMessage());
    return FXErrorUtil::ErrorInt(FX_HERE, 1, "Failed to release semaphore");
  }
  return CZuError::Success();
}

namespace I2 {

void LogManagerSvcInterface::CheckAndRaiseIdleEvent() {
  // A service whose start-up failed never signals the host.
  if (!m_initialized.load()) return;
  LogFetcher* fetcher = LogFetcher::Instance();
  const char* busy = nullptr;
  if (GetArchiversRunning() != 0) busy = "archive jobs run";
  else if (fetcher->GetReconCount() != 0) busy = "log fetches run";
  // A send-logs request registers no fetch task: its packing and transfer
  // run on the reconstruction pool alone, and a host ended meanwhile would
  // cut its requester off.
  else if (m_reconPool.getCurrentBusyThreadCount() != 0 ||
           m_reconPool.getTotalWorkerListCount() != 0)
    busy = "reconstruction requests run or wait";
  else if (BkpJobsHandler::Instance()->GetRegisteredJobs() != 0) busy = "backup jobs are registered";
  else if (m_generalPool.getCurrentBusyThreadCount() != 0 ||
           m_generalPool.getTotalWorkerListCount() != 0)
    busy = "general requests run or wait";
  else if (m_commitPool.getCurrentBusyThreadCount() != 0 ||
           m_commitPool.getTotalWorkerListCount() != 0)
    busy = "job commits run or wait";
  else if (m_dbLogBackupPool.getCurrentBusyThreadCount() != 0)
    busy = "file backups or sweeps run";
  {
    // Said once per change, for an operator asking why the service stays.
    std::lock_guard<std::mutex> guard(m_idleLock);
    const std::string reason = busy == nullptr ? "" : busy;
    if (busy != nullptr && reason != m_lastBusyReason) {
      Utils::DbgLogger log;
      LM_LOG(log, 1, "LogManager is not idle: %s", busy);
    }
    m_lastBusyReason = reason;
  }
  if (busy == nullptr) StartIdleTimer();
}

void LogManagerSvcInterface::StartIdleTimer() {
  std::lock_guard<std::mutex> guard(m_idleLock);
  if (!m_idleTimerArmed.load()) return;
  Utils::DbgLogger log;
  LM_LOG(log, 0, "LogManager is idle. Creating a Job complete event [%s]", m_eventName.c_str());
  CZuError released = IOnDemandSvcInterface::StartIdleTimer(m_eventName);
  if (released.IsError()) {
    // Left armed: the next idle test tries again.
    LM_LOG(log, -1, "Failed to start idle timer. Error:[%s]", released.AsString().c_str());
    return;
  }
  m_idleTimerArmed.store(false);
}

void LogManagerSvcInterface::StopIdleTimer() {
  std::lock_guard<std::mutex> guard(m_idleLock);
  if (m_app != nullptr && m_app->stopIdle) m_app->stopIdle();
  m_idleTimerArmed.store(true);
}

}  // namespace I2
