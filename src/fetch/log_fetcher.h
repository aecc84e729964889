// LogFetcher: the process's reconstruction tasks, one per database key
// ("<group>:<name>"), and the road that rebuilds an index database: the
// fetch-and-push request brings each job's action logs into the index cache
// (already there, copied from the storage server, restored from media or
// made by the index-upgrade tool) and pushes one job at a time to the
// database's index server; each playback-done notice pushes the next ready
// job and, after the last, hands the database to the transaction replay.
//
// Ownership: Instance() is made on first use (under logFetcherInstanceLock)
// and never deleted; tests may make their own. A task belongs to the request
// thread that registered it and to the index-server service then in charge;
// a newer request or another service takes it over and the older thread
// then changes nothing and reports nothing.
// Threads: fetch requests on the reconstruction pool (one per database at a
// time), playback-done notices on the general pool, the idle check and the
// cleanup from anywhere.
// Lock order: tasksLock_ is a leaf; it is never held across a restore, a
// copy, a send or file work. waitMutex_ only pairs with waitCv_ for the
// shutdown-aware sleeps. A send-logs request takes only its archive path's
// lock (DatabaseFetcher's), from packing until its archive is deleted.
// Failures: CZuError results; a failed request removes its task (while it
// is still its own) and tells the index server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fetch/fetch_records.h"
#include "foundation/error.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "runtime/critical_section.h"

class CTxNetwork;
class TXRestoreFiles;

// Guards only the creation of LogFetcher's single object.
extern TxCriticalSection logFetcherInstanceLock;

namespace I2 {

// What the task table says to do next after a change: push a job, end the
// task (it was erased), or wait.
struct FetchNextStep {
  JobInfo_t push;                 // jobId != 0: push this job now
  bool complete = false;          // the task was erased: every job is done
  LogFetchAndPushTask_t task;     // the task's fields (queues left out)
};

class LogFetcher {
 public:
  LogFetcher() = default;
  LogFetcher(const LogFetcher&) = delete;
  LogFetcher& operator=(const LogFetcher&) = delete;

  static LogFetcher* Instance();

  // ---- task table (all under tasksLock_) ----
  [[nodiscard]] CZuError AddNewFetchLogsTask(const std::string& key,
                                             const LogFetchAndPushTask_t& task);
  // Moves (jobId, jobFlags) from the fetch queue to the ready queue, ready
  // or failed, and hands out in jobToPush the job to push now: the first
  // ready one when nothing of the task is in playback. Error 22 (and
  // taskStillOurs false) when the task is gone or not this thread's and
  // serverGuid's.
  [[nodiscard]] CZuError AddReadyToPushJobToTask(const std::string& key, JobInfo_t& jobToPush,
                                                 const std::string& serverGuid, uint64_t jobId,
                                                 uint32_t jobFlags, bool& taskStillOurs,
                                                 bool failed);
  // A failed job whose notice was sent leaves the ready queue; then as
  // Advance. Nothing changes for a task that is not this thread's.
  [[nodiscard]] CZuError DropFailedJob(const std::string& key, const std::string& serverGuid,
                                       uint64_t jobId, uint32_t jobFlags, FetchNextStep& next);
  // The request that made the task ends: when nothing is left to fetch,
  // ready or play, the task is erased (next.complete).
  [[nodiscard]] CZuError EndRequest(const std::string& key, const std::string& serverGuid,
                                    FetchNextStep& next);
  // Erases key's task when its serverGuid matches and (checkOwner) it is
  // the calling thread's. Always success.
  [[nodiscard]] CZuError RemoveTaskForDb(const std::string& key, const std::string& serverGuid,
                                         bool checkOwner);
  // Logs both queues; the caller holds tasksLock_.
  [[nodiscard]] CZuError PrintFetchLogsTask(const LogFetchAndPushTask_t& task);
  size_t GetReconCount();
  unsigned DoesReconTaskExistForDb(const std::string& key);
  bool IsJobInReconTaskForDb(uint64_t jobId, const std::string& key);
  // As IsJobInReconTaskForDb for any database of backupSet (keys "<backupSet>:...").
  bool IsJobInReconTaskForBackupSet(uint64_t jobId, const std::string& backupSet);
  int getReadyToPushSize(std::string key);
  // The task-table step of a playback-done notice: the job in playback
  // with (jobId, flags) leaves the ready queue and the next step follows.
  // unexpected: the notice was for another job.
  [[nodiscard]] CZuError TakePlaybackDone(const std::string& key, uint64_t jobId, uint32_t flags,
                                          bool succeeded, FetchNextStep& next, bool& found,
                                          bool& unexpected);
  // A copy of key's task; found false when none.
  bool PeekTask(const std::string& key, LogFetchAndPushTask_t& task);

  // The outcome word of the send-logs request on the calling thread (4: no
  // action log could be packed); the send-logs processor reads it after a
  // failure and clears it.
  uint64_t GetFlags() const;
  void ClearFlags();
  // Sets the shutdown flag and wakes every shutdown-aware wait.
  [[nodiscard]] CZuError HandleSvcShutDown();
  bool IsShuttingDown() const { return shutdown_.load(); }
  // Sleeps d of clock time unless the shutdown flag is set first; false
  // when it was.
  bool SleepUnlessShutdown(runtime::Duration d);

  // ---- requests ----
  [[nodiscard]] CZuError HandleFetchLogsReq(Indexing::FetchLogsAndPushReq& request);
  [[nodiscard]] CZuError HandlePlayBackComplete(Indexing::JobPlaybackDone& message);
  // Sends the listed jobs' action logs to the requester on session (the
  // caller's, never released here) as <group>.7z (send_logs.cpp).
  [[nodiscard]] CZuError HandleSendIdxLogsReq(Indexing::SendIdxLogsReq& request,
                                              CTxNetwork* session);
  // The throttle mark of application type 137: the configured value, or
  // kDefaultHighWaterMark when it is absent, 0 or negative.
  int getHighWaterMarkForActionLogRestore();
  static constexpr int kDefaultHighWaterMark = 10;

  // A session from the index-server session cache to key's server for
  // engineType, and that server's GUID; a failure is logged and returned as
  // error 22.
  [[nodiscard]] static CZuError IndexServerSession(const std::string& key, int engineType,
                                                   CTxNetwork*& session, std::string& serverGuid);

  // ---- restore ----
  [[nodiscard]] CZuError RestoreActionLogs(RestoreJobsInfo_t& context, TXRestoreFiles& restore,
                                           size_t index, bool& restoreOpen, bool& jobFailed,
                                           int& finalizeResult, std::string& jobLogDir,
                                           uint32_t preferRestoreId);
  // Records with restore's job the archive files of context's jobs from
  // index from on, which a failed restore left behind.
  static void RecordUnrestoredJobs(const RestoreJobsInfo_t& context,
                                   const TXRestoreFiles& restore, size_t from);
  // Ends the restore opened for context's jobs: a finalize that fails is
  // logged and, unless context tolerates restore failures, turns a result
  // that was a success into error 22.
  static void FinishRestore(const RestoreJobsInfo_t& context, TXRestoreFiles& restore,
                            CZuError& result);
  [[nodiscard]] CZuError RestoreActionLogsInternal(RestoreJobsInfo_t& context,
                                                   TXRestoreFiles& restore, size_t index,
                                                   bool& restoreOpen, bool& jobFailed,
                                                   int& finalizeResult, std::string& jobLogDir,
                                                   uint32_t preferRestoreId, bool secondPart,
                                                   bool& consistent);
  [[nodiscard]] CZuError FetchLogsFromRemoteDataMover(const std::string& dataMover,
                                                      const std::string& clientName,
                                                      const std::string& jobLogDir,
                                                      uint32_t hubgroupId, uint64_t jobId,
                                                      uint32_t jobFlags,
                                                      const std::string& dbGroup,
                                                      const std::string& dbName);
  [[nodiscard]] CZuError MergeLogsDirectories(const std::string& source,
                                              const std::string& target);

  // ---- push ----
  [[nodiscard]] CZuError PushLogsForPlayback(const std::string& key, const std::string& clientName,
                                             uint32_t appType, const std::string& dbGroup,
                                             const std::string& dbName, int engineType,
                                             JobInfo_t job, const std::string& serverGuid,
                                             bool& taskStillOurs, uint32_t reconTaskId,
                                             bool fromFetch);
  [[nodiscard]] CZuError NotifyIndexServerOnFailure(const std::string& dbGroup,
                                                    const std::string& dbName, int engineType,
                                                    const std::string& serverGuid, uint64_t jobId,
                                                    bool failureTolerated);

 private:
  // Hands out the next job when nothing is in playback, else marks the task
  // as waiting, else (nothing left, mayComplete) erases it. tasksLock_
  // held.
  void AdvanceLocked(std::map<std::string, LogFetchAndPushTask_t>::iterator it,
                     FetchNextStep& next, bool mayComplete = true);
  // Runs the index-upgrade tool for one archive file; waits for it while
  // the shutdown flag is clear, else ends it.
  [[nodiscard]] CZuError RunIndexUpgrade(RestoreJobsInfo_t& context,
                                         const WQMessageBase& job);
  [[nodiscard]] CZuError RestoreFromMedia(RestoreJobsInfo_t& context, TXRestoreFiles& restore,
                                          const WQMessageBase& job, const std::string& jobDir,
                                          bool secondPart, bool& restoreOpen, bool& jobFailed,
                                          uint32_t preferRestoreId);
  // Every road on which a task ends with all its jobs done (the last
  // playback, the last job failing in the request, the request's end)
  // comes here: logs the completion and, unless the database has a new
  // index database's name, queues the replay of its live-update
  // transactions from the task's transaction id (from 1 when it is 0).
  [[nodiscard]] CZuError CompleteTask(const LogFetchAndPushTask_t& task);
  // Queues the replay of key's live-update transactions.
  [[nodiscard]] CZuError QueueReplay(const std::string& dbGroup, const std::string& dbName,
                                     int64_t transactionId, uint32_t restoreArg, int engineType);

  static std::atomic<LogFetcher*> m_Instance;

  TxCriticalSection tasksLock_;  // guards m_tasks and every task held in it
  std::map<std::string, LogFetchAndPushTask_t> m_tasks;
  std::atomic<bool> shutdown_{false};
  std::atomic<int> highWaterMark_{-1};
  std::mutex waitMutex_;             // guards the shutdown flag's changes for waitCv_
  std::condition_variable waitCv_;  // woken by HandleSvcShutDown
};

}  // namespace I2
