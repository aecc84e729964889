// DbSqlLogSweep: the sweep job whose post-backup runs one worker object per
// collect file this job backed up, side by side on a pool of its own, the
// workers' failures gathered in one flag. The driver returns only once every worker it
// queued has ended, on every path out, so the flag and the pool outlive
// them; a worker the pool refuses, or ends by an exception, counts as
// failed (it is deleted either way). A collect file whose SQL Server
// instance the site cannot give (lookup failed or none recorded) gets no
// worker and fails: its logs stay for the next sweep.
// Ownership: as SqlLogSweep; it owns its pool; workers belong to the thread
// body that runs them. Threads: the job's thread drives; workers run on the
// pool and write only the flag (atomic). Lock order: none of its own (the
// pool's lock is a leaf).
#pragma once

#include <atomic>
#include <functional>

#include "runtime/thread_pool.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {

class SweepWorkerFactory;

class DbSqlLogSweep : public SqlLogSweep {
 public:
  explicit DbSqlLogSweep(const JobManager::ArchiveIndexParam& request);
  ~DbSqlLogSweep() override;

  // DoMultiThreadedPostBackup; its failure logged and returned.
  CZuError DoPostBackup() override;
  // Sets the failure flag when error is a failure; it is never cleared.
  virtual void FailSweep(const CZuError& error);
  // The "DbSqlLogSweep" driver: a SqlLogSweepThread per collect file.
  virtual CZuError DoMultiThreadedPostBackup();
  // Thread body: runs the worker (a SqlLogSweepThread*) and deletes it; null.
  static void* OnCollectFileThread(void* worker);

  // Workers come from factory from now on (not owned; outlives the job).
  void SetWorkerFactory(SweepWorkerFactory* factory) { m_workerFactory = factory; }

 protected:
  // A new worker holding its collect file, or null when memory is short.
  using NewWorker = std::function<SqlLogSweep*(const DbLogsBkpCollectFileInfo&)>;
  // The driver of both forms: checks the job, prepares the pool poolName
  // with a thread per collect file, queues body with one worker per collect
  // file, waits for all queued workers and reports the failure flag.
  CZuError RunCollectFileWorkers(const char* poolName, const NewWorker& newWorker,
                                 TxThreadPool::WorkBody body);

  std::atomic<bool> m_sweepFailed{false};
  TxThreadPool m_threadPool;
  SweepWorkerFactory* m_workerFactory;

 private:
  // Waits, in slices, until every worker queued on the pool has ended.
  void WaitForWorkers();
};

// The thread bodies' run of one worker: worker.OnCollectFile(record), an
// exception out of it being its failure.
CZuError OnCollectFileGuarded(SqlLogSweep& worker, const DbLogsBkpCollectFileInfo& record);

}  // namespace I2
