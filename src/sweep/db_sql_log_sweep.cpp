// DbSqlLogSweep: the threaded post-backup driver shared by both sweep jobs,
// its "DbSqlLogSweep" form and thread body.
#include "sweep/db_sql_log_sweep.h"

#include <exception>
#include <memory>

#include "common/logging.h"
#include "filebackup/job_log.h"
#include "sweep/sql_log_sweep_thread.h"
#include "sweep/sweep_codes.h"
#include "sweep/sweep_worker_factory.h"

namespace I2 {
namespace {

constexpr int kOutOfMemory = static_cast<int>(0x80000002u);
// The wait for the workers is cut into slices so that a long post-backup
// shows in the log.
constexpr int kWorkerWaitSliceSecs = 60;

}  // namespace

DbSqlLogSweep::DbSqlLogSweep(const JobManager::ArchiveIndexParam& request)
    : SqlLogSweep(request), m_workerFactory(&SweepWorkerFactory::Default()) {}

DbSqlLogSweep::~DbSqlLogSweep() = default;

CZuError DbSqlLogSweep::DoPostBackup() {
  CZuError err = DoMultiThreadedPostBackup();
  if (!err.IsError()) return CZuError::Success();
  err.Push(FX_HERE, "DoMultiThreadedPostBackup() failed");
  FB_LOG(-1, m_jobId, "%s: %s", err.AsString(kErrorFormatShort).c_str(),
         err.AsString(kErrorFormatMessages).c_str());
  return err;
}

void DbSqlLogSweep::FailSweep(const CZuError& error) {
  if (error.IsError()) m_sweepFailed.store(true);
}

CZuError DbSqlLogSweep::DoMultiThreadedPostBackup() {
  SweepWorkerFactory* factory = m_workerFactory;
  std::atomic<bool>* flag = &m_sweepFailed;
  CZuError err = RunCollectFileWorkers(
      "DbSqlLogSweep",
      [&](const DbLogsBkpCollectFileInfo& record) -> SqlLogSweep* {
        SqlLogSweepThread* worker = factory->NewSqlLogSweepThread(m_param, flag);
        if (worker != nullptr) worker->m_collectFileInfo = record;
        return worker;
      },
      &DbSqlLogSweep::OnCollectFileThread);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void* DbSqlLogSweep::OnCollectFileThread(void* arg) {
  if (arg == nullptr) return nullptr;
  std::unique_ptr<SqlLogSweepThread> worker(static_cast<SqlLogSweepThread*>(arg));
  const DbLogsBkpCollectFileInfo& record = worker->m_collectFileInfo;
  if (record.collectFile.empty()) {
    Utils::DbgLogger log;
    LM_LOG_JOB(log, -1, worker->m_jobId, "CollectFile is empty");
    return nullptr;
  }
  CZuError err = OnCollectFileGuarded(*worker, record);
  if (err.IsError()) {
    FB_LOG(-1, worker->m_jobId, "OnCollectFile(%s) failed with %s", record.collectFile.c_str(),
           err.AsString().c_str());
    worker->FailSweep(err);
  }
  return nullptr;
}

CZuError OnCollectFileGuarded(SqlLogSweep& worker, const DbLogsBkpCollectFileInfo& record) {
  // A worker that ends by an exception processed nothing for sure: its
  // collect file failed, and nothing more of it leaves the disk.
  try {
    return worker.OnCollectFile(record);
  } catch (const std::exception& e) {
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed, "The worker ended by an exception [%s]",
                                     e.what());
  } catch (...) {
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed, "The worker ended by an exception");
  }
}

CZuError DbSqlLogSweep::RunCollectFileWorkers(const char* poolName, const NewWorker& newWorker,
                                              TxThreadPool::WorkBody body) {
  if (m_backupObj == nullptr)
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "backupObj is null");
  if (m_collectFileInfoList.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "m_collectFileInfoList is empty");
  const plfsBackupArgs* args = m_backupObj->GetBackupArgs();
  if (args == nullptr)
    return FXErrorUtil::ErrorHResult(FX_HERE, kInvalidArgument, "GetBackupArgs is null");
  const unsigned long appId = static_cast<uint32_t>(args->appId);
  const unsigned long hubgroupId = static_cast<uint32_t>(args->hubGroupId);

  CZuError pool = m_threadPool.initThreadPool(
      poolName, 200, 0, static_cast<int>(m_collectFileInfoList.size()), 0);
  if (pool.IsError())
    FB_LOG(-1, m_jobId, "Failed to prepare the thread pool [%s]: %s", poolName,
           pool.AsString().c_str());

  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    if (!record.backupDone) {
      LeaveUnbackedCollectFile(record);
      continue;
    }
    SqlLogSweep* worker = newWorker(record);
    if (worker == nullptr) {
      WaitForWorkers();
      return FXErrorUtil::ErrorHResult(FX_HERE, kOutOfMemory,
                                       "Unable to get memory for collect file handler");
    }
    worker->SetAppID(appId);
    // Without its SQL Server instance no log may be reported (a row filed
    // under no instance is lost to a restore): the collect file fails and
    // its logs stay for the next sweep.
    unsigned long instanceId = 0;
    CZuError err = GetInstanceID(appId, hubgroupId, instanceId);
    if (err.IsError()) {
      delete worker;
      FB_LOG(-1, m_jobId,
             "Error-: No SQL Server instance for application [%lu] installation [%lu]; collect "
             "file [%s] is not processed and its logs stay: %s",
             appId, hubgroupId, record.collectFile.c_str(), err.AsString().c_str());
      m_sweepFailed.store(true);
      continue;
    }
    worker->SetInstanceID(instanceId);
    err = worker->Initialize(m_quitFlagChecker);
    if (err.IsError()) {
      delete worker;
      WaitForWorkers();
      return err.Push(FX_HERE, "Initialize failed for collect file %s", record.collectFile.c_str());
    }
    err = m_threadPool.doWork(body, worker);
    if (err.IsError()) {
      // Nobody will run it: it is a collect file that failed.
      delete worker;
      FB_LOG(-1, m_jobId, "OnCollectFile(%s) failed with %s", record.collectFile.c_str(),
             err.AsString().c_str());
      m_sweepFailed.store(true);
    }
  }
  WaitForWorkers();
  if (m_sweepFailed.load())
    return FXErrorUtil::ErrorHResult(FX_HERE, kFailed, "At least one thread failed");
  return CZuError::Success();
}

void DbSqlLogSweep::WaitForWorkers() {
  // A stop request reaches the workers through their own quit checkers; the
  // wait still lasts until they have ended, as they use this job's flag.
  while (!m_threadPool.waitForAllThreads(true, true, true, kWorkerWaitSliceSecs)) {
    FB_LOG(0, m_jobId, "Waiting for %zu post-backup workers of pool [%s]%s",
           m_threadPool.getCurrentBusyThreadCount() + m_threadPool.getTotalWorkerListCount(),
           m_threadPool.getName().c_str(),
           m_quitFlagChecker.ShouldQuit() ? ", asked to stop" : "");
  }
}

}  // namespace I2
