// The service object's construction and its start-up.
#include <mutex>
#include <string>

#include "appmgr/focus.h"
#include "backup/archive.h"
#include "backup/backup_base.h"
#include "backup/stream_allocator.h"
#include "common/config_keys.h"
#include "common/logging.h"
#include "common/quit_flag_checker.h"
#include "fetch/database_fetcher.h"
#include "fetch/log_fetcher.h"
#include "indexclient/idx_analytics.h"
#include "indexutils/command_line.h"
#include "indexutils/config_loader.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/idx_file_lock.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "runtime/ev_debug.h"
#include "service/log_manager_svc_interface.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/pending_playback_retry.h"
#include "shipping/stale_temporaries.h"
#include "shipping/upload_settings.h"
#include "shipping/uploads_handler.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

namespace {

// The index cache's engine type the service works with.
constexpr int kEngineType = 1;
// The host's inactivity time-out when the setting leaves none.
constexpr int kDefaultInactivityTimeoutSecs = 1200;
// Threads of a pool whose setting is absent, 0 or less.
constexpr int kDefaultPoolThreads = 100;

// A pool's thread setting; absent, 0 or less gives the default.
int PoolThreads(Utils::ConfigLoader& config, const char* key) {
  int threads = kDefaultPoolThreads;
  (void)config.GetProperty(key, "", threads);
  return threads > 0 ? threads : kDefaultPoolThreads;
}

// The service name before its last "_" (the whole name without one).
std::string InstanceLockName(const std::string& serviceName) {
  size_t underscore = serviceName.rfind('_');
  return underscore == std::string::npos ? serviceName : serviceName.substr(0, underscore);
}

// What a killed run of this machine left, cleared once the instance lock is
// held: the archive files it was writing (failed, their hidden media
// temporaries removed), the temporaries of its job results and the stream
// reservations it held (released). A step that fails is logged and the
// start goes on.
void ClearWhatAKilledRunLeft(const std::string& clientName) {
  const struct {
    const char* what;
    CZuError (*clear)(const std::string&);
  } steps[] = {{"the archive files of a writer gone", FailAbandonedArchiveFiles},
               {"the job results temporaries of a writer gone",
                RemoveAbandonedJobResultsTemporaries},
               {"the stream reservations of a holder gone", ReleaseAbandonedStreamReservations}};
  for (const auto& step : steps) {
    CZuError err = step.clear(clientName);
    if (!err.IsError()) continue;
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Failed to clear %s [%s]", step.what, err.AsString().c_str());
  }
}

}  // namespace

LogManagerSvcInterface::LogManagerSvcInterface(ServiceWorkQueue* workQueue)
    : m_quitFlag(false),
      m_app(nullptr),
      m_cmdLineFlag(false),
      m_idleTimerArmed(true),
      m_v2BrowseOnly(0),
      m_initialized(false),
      m_workQueue(workQueue != nullptr ? workQueue : this) {}

LogManagerSvcInterface::~LogManagerSvcInterface() = default;

CZuError LogManagerSvcInterface::Initialize(int argc, char** argv, std::string& idleEventName,
                                            int& inactivityTimeoutSecs, IOnDemandSvcApp* app) {
  EvDebug().setDefaultMaxVersion(5);
  m_eventName = idleEventName;
  m_app = app;
  (void)Utils::ParseLogMgrCommandLineArgs(argc, argv, m_cmdLineFlag);

  // The upload retry loop asks the process's service whether it is idle;
  // wired once, before the loop first runs.
  UploadsHandler* uploads = UploadsHandler::Instance();
  static std::once_flag idleCheckWired;
  std::call_once(idleCheckWired, [uploads] {
    uploads->SetIdleCheck([] { GetLogManagerSvcLibInstance()->CheckAndRaiseIdleEvent(); });
  });
  // Without its upload pool the service could not deliver a single log.
  CZuError step = uploads->Initialize(Utils::QuitFlagChecker_t(&m_quitFlag));
  if (step.IsError()) return step.Push(FX_HERE);
  (void)BkpJobsHandler::Instance()->Initialize();

  Utils::ConfigLoader config;
  (void)config.GetProperty(CONFIGID_LM_INACTIVITY_TIMEOUT_SECS, "", inactivityTimeoutSecs);
  if (inactivityTimeoutSecs <= 0) inactivityTimeoutSecs = kDefaultInactivityTimeoutSecs;

  std::string clientName = TXPI_Focus::getFocusClientName(false);
  (void)IndexDirManager::Instance(m_cmdLineFlag)->Initialize(clientName, kEngineType);

  DatabaseFetcher::Instance().SetQuitFlagChecker(Utils::QuitFlagChecker_t(&m_quitFlag));

  step = TakeInstanceLock();
  if (!step.IsError()) step = TakeProcessLock(clientName);
  if (!step.IsError()) step = StartPools(config);
  if (step.IsError()) return step.Push(FX_HERE);
  RemoveStaleCacheTemporaries(kEngineType);
  ClearWhatAKilledRunLeft(clientName);

  if (WorkQueue().Queue(SvcPool::kGeneral, std::nullopt, ResumeUploadsStatic, this).IsError()) {
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Failed to queue the resumption of unfinished uploads");
  }

  step = Utils::DbToIdxSrvrSessionCache::Instance(m_cmdLineFlag)->Initialize(clientName);
  std::string liveLogsDirectory;
  if (!step.IsError()) step = IndexDirManager::Instance()->GetLiveLogsDir(clientName, liveLogsDirectory);
  if (!step.IsError()) step = TransactionMgr::Instance()->Initialize(liveLogsDirectory, clientName);
  if (!step.IsError()) step = Utils::HubvaneCallHelper::Instance(m_cmdLineFlag)->Initialize(clientName);
  if (!step.IsError())
    step = IdxAnalytics::Instance().Initialize(Utils::QuitFlagChecker_t(&m_quitFlag));
  if (step.IsError()) return step.Push(FX_HERE);
  // Rebuilds are given up at their deadlines whatever else runs.
  LogFetcher::Instance()->StartDeadlineWatch(Utils::QuitFlagChecker_t(&m_quitFlag));
  // What the previous run stored and did not see applied goes now (the
  // handlers ask the central-server helper for the committed ids).
  TransactionMgr::Instance()->DeliverStored();

  int v2BrowseOnly = 0;
  (void)config.GetProperty(CONFIGID_DM_ONLY_ACCEPT_V2_BROWSE, "", v2BrowseOnly);
  m_v2BrowseOnly = v2BrowseOnly;
  // Files received from other log managers and not yet played back, also
  // those an earlier run left, are retried from here on.
  step = PendingPlaybackRetry::Instance().Start(Utils::QuitFlagChecker_t(&m_quitFlag),
                                                UploadSettings::Read().retryIntervalSecs);
  if (step.IsError()) return step.Push(FX_HERE);
  m_initialized.store(true);
  return CZuError::Success();
}

CZuError LogManagerSvcInterface::TakeInstanceLock() {
  std::string lockName = InstanceLockName(m_app != nullptr ? m_app->serviceName : "");
  std::string cacheLocation;
  // Without the cache's location the lock would land outside the cache.
  CZuError located =
      IndexDirManager::Instance(m_cmdLineFlag)->GetIndexCacheLocation(kEngineType, cacheLocation);
  if (located.IsError()) return located.Push(FX_HERE);
  std::string lockDirectory = cacheLocation + "/" + TEMP_DIR + "/" + "IdxProcLocks";
  auto lock = std::make_unique<Utils::IdxFileLock>(lockName, lockDirectory);
  if (!lock->lock())
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 1001, "Failed to acquire [%s] ownership mutex. LogManager is alreagy running.",
        lockName.c_str());
  m_instanceLock = std::move(lock);
  return CZuError::Success();
}

CZuError LogManagerSvcInterface::TakeProcessLock(const std::string& clientName) {
  if (!Utils::ShouldRegisterIndexingActivity()) return CZuError::Success();
  m_processLock.reset(Utils::GetProcessLock("LogManager", clientName));
  if (m_processLock == nullptr)
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 1001,
        "Failed to acquire [%s] ownership mutex. Machine shutdown might be in progress",
        m_app != nullptr ? m_app->serviceName.c_str() : "");
  return CZuError::Success();
}

CZuError LogManagerSvcInterface::StartPools(Utils::ConfigLoader& config) {
  CZuError err = m_generalPool.initThreadPool(
      "LogManagerSvcInterface_ConfigLoader", 200, 1,
      PoolThreads(config, CONFIGID_LOGMANAGER_MAX_WORKER_THREADS), 1);
  if (!err.IsError())
    err = m_commitPool.initThreadPool("LogManagerSvcInterface_Commit", 200, 0, kDefaultPoolThreads, 1);
  if (!err.IsError())
    err = m_reconPool.initThreadPool("LogManagerSvcInterface_Recon", 200, 0,
                                     PoolThreads(config, CONFIGID_LOGMANAGER_MAX_RECON_THREADS), 1);
  if (!err.IsError())
    err = m_dbLogBackupPool.initThreadPool("DbLogBackups", 200, 0, kDefaultPoolThreads, 0);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

size_t LogManagerSvcInterface::getPendingWork(uint64_t key) const {
  return m_workQueue->PendingCount(SvcPool::kGeneral, key);
}

bool LogManagerSvcInterface::awaitNoPendingWork(uint64_t key,
                                                std::chrono::milliseconds limit) const {
  return m_workQueue->AwaitNoPending(SvcPool::kGeneral, key, limit);
}

size_t LogManagerSvcInterface::GetArchiversRunning() {
  TxCriticalSectionLock guard(&m_archiverLock);
  return m_runningArchivers.size();
}

bool LogManagerSvcInterface::IsArchiverRunning(uint64_t jobId) {
  TxCriticalSectionLock guard(&m_archiverLock);
  return m_runningArchivers.count(jobId) != 0;
}

TxThreadPool& LogManagerSvcInterface::Pool(SvcPool p) {
  switch (p) {
    case SvcPool::kCommit:
      return m_commitPool;
    case SvcPool::kRecon:
      return m_reconPool;
    case SvcPool::kDbLogBackup:
      return m_dbLogBackupPool;
    case SvcPool::kGeneral:
      break;
  }
  return m_generalPool;
}

CZuError LogManagerSvcInterface::Queue(SvcPool pool, std::optional<uint64_t> key,
                                       TxThreadPool::WorkBody body, void* arg) {
  TxThreadPool& target = Pool(pool);
  CZuError queued = key.has_value() ? target.doWork(*key, body, arg, nullptr)
                                    : target.doWork(body, arg);
  if (queued.IsError()) queued.Push(FX_HERE);
  return queued;
}

size_t LogManagerSvcInterface::PendingCount(SvcPool pool, uint64_t key) const {
  switch (pool) {
    case SvcPool::kCommit:
      return m_commitPool.getPendingWorkCount(key);
    case SvcPool::kRecon:
      return m_reconPool.getPendingWorkCount(key);
    case SvcPool::kDbLogBackup:
      return m_dbLogBackupPool.getPendingWorkCount(key);
    case SvcPool::kGeneral:
      break;
  }
  return m_generalPool.getPendingWorkCount(key);
}

bool LogManagerSvcInterface::AwaitNoPending(SvcPool pool, uint64_t key,
                                            std::chrono::milliseconds limit) {
  return Pool(pool).waitForKeyDrain(key, limit);
}

}  // namespace I2
