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
// time), playback-done notices on the general pool, the deadline watch on
// its own thread, the idle check and the cleanup from anywhere.
// Lock order: tasksLock_ is a leaf; it is never held across a restore, a
// copy, a send or file work. waitMutex_ only pairs with waitCv_ for the
// shutdown-aware sleeps and the deadline watch's wait, and is taken with
// no other lock held. A send-logs request takes only its archive path's
// lock (DatabaseFetcher's), from packing until its archive is deleted.
// Failures: CZuError results; a failed request removes its task (while it
// is still its own) and tells the index server.
//
// A task keeps a fetch queue of jobs still being brought into the cache and a
// ready queue of jobs whose logs are there (or whose fetch failed); the
// cleanup keeps every job at least the smallest job id left in either queue
// (a request lists its jobs in playback order, not always ascending).
//
// The fetch-and-push request refuses any group, name or client that is not a
// safe path name (1001), works out once the name the logs lie under (cut at
// its last '-' when asked, and checked again after the cut; the group when
// the backup set's databases go by their application GUID), and brings each
// job's logs into the cache in request order: already consistent there,
// copied from the storage server that holds them (its log manager launched on
// demand), made by the index-upgrade tool
// <site>/install/DataMover/createIndex (started with an argument vector; a
// service shutdown ends it), or restored from media by one restore job per
// request. A job in two archive files is fetched into its own directory and
// into the sibling <job id>_2 of its second part, where the parts are merged
// (merge_log_dirs.cpp): every stream of the first part that the second part's
// job-commit file does not list yet is copied in, then the job-commit file is
// rewritten under a temporary name, so a merge cut off is taken up again by
// the next request whatever the second part's own consistency, and a finished
// merge finds nothing to add.
//
// Push (playback_push.cpp): whenever nothing of the task is in playback and a
// job is ready, that job is pushed: one playback request per log, streams and
// logs in order, the job-commit file last with bit 0 of the stream flags set
// but for the last job (a job with log ranges is pushed by range, its names
// read before anything is sent; one pushed from its job-commit file sends
// only the logs its stream folders hold within the file's counts,
// push_streams.h). Each playback-done notice
// (playback_done.cpp) takes the job in playback off the task and pushes the
// next ready job; a notice for another job while one is in playback drops
// that job and ends there (" Unexpected job received ... Exiting"), and a
// notice while no job is ready or in playback keeps every job (the task waits
// for the job still fetched). A failed job is reported to the index server
// and never waits for a notice. The task ends when nothing is left to fetch,
// ready or play, and whichever road finds it so (the last playback-done, the
// last job failing in the request thread, the request's end) goes through
// CompleteTask: " Reconstruction of jobs for DB [%s] complete" and, unless
// the name is a new index database's, the transaction replay from the task's
// id (from 1 when it is 0); a request without jobs ends its task without a
// replay. A failed playback, a failed request or a push the index server no
// longer owns (another service in charge: no notice) removes the task. The
// wait for a job's notice has a limit (kPlaybackNoticeWait of clock time
// from its push's end) and sees the shutdown flag: the deadline watch (and
// the idle check's count) drops a task whose notice is overdue, and the
// count any task in playback once the shutdown flag is set, so that a dead
// server's rebuild does not keep the host busy; one given up at its
// deadline sends its failure notice to the server now serving the
// database. A request merged into a task whose job
// in playback went on a session that has since ended (its server process
// died) pushes that job again.
// Application type 137 stops fetching while the ready queue holds the
// high-water mark ([Indexing] LOGMANAGER_ACTION_LOG_RESTORE_HIGH_WATERMARK),
// in shutdown-aware 10-second steps. The idle check asks the fetcher for its
// task count; the service shutdown sets its shutdown flag.
//
// Deadlines (given_up_tasks.cpp): the service runs the deadline watch, a
// thread of the fetcher's own that wakes at the next task's notice
// deadline whatever else the service does (upload queues held or not),
// gives overdue tasks up and sends their failure notices. A notice that
// cannot be sent (no index server serves the database, or it cannot be
// reached) is kept in memory, like the task it ends, and sent once a
// server of the database is seen: another listener than the one the
// failed send met, found by a look every kServerLookInterval, or at once
// after the service was told the database's server may have changed. A
// kept notice does not keep the service from going idle; a new request
// for the database drops it.
//
// Send-logs (send_logs.cpp): the job log directories of the listed jobs of
// one database are packed into <JobLogs>/<group>.7z, each job brought into
// the cache first by the rebuild's restore when the fetch switch is 1 (a job
// in two archive files from its second part's directory, where both parts
// were merged); the archive is announced with Indexing::IdxLogsStatus status
// 0, transferred and deleted. It waits for the archive path's lock like the
// legacy collections, as requests for two databases of one group share the
// path. Its processor (service send_logs_processor.cpp) answers a failure
// with status 1 and the flags word.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/quit_flag_checker.h"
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
  // Ends the deadline watch if it runs.
  ~LogFetcher();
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
  // The push of job (in playback in key's task of serverGuid) ended on
  // the session of sessionId: the wait for its notice starts.
  void PushEnded(const std::string& key, const std::string& serverGuid, const JobInfo_t& job,
                 uint64_t sessionId);
  // After a request merged into key's task: a job in playback whose push
  // ended on a session that has since ended (its index server process is
  // gone) is ready again and handed out in jobToPush to this thread, the
  // task's owner, to push to the server now serving the database.
  void TakeBackLostPush(const std::string& key, const std::string& serverGuid,
                        JobInfo_t& jobToPush);
  // Erases key's task when its serverGuid matches and (checkOwner) it is
  // the calling thread's. Always success.
  [[nodiscard]] CZuError RemoveTaskForDb(const std::string& key, const std::string& serverGuid,
                                         bool checkOwner);
  // Logs both queues; the caller holds tasksLock_.
  [[nodiscard]] CZuError PrintFetchLogsTask(const LogFetchAndPushTask_t& task);
  // The tasks there are, once those whose playback notice is overdue (or,
  // after the shutdown flag, any task in playback) were dropped and logged;
  // a task given up at its deadline counts until its failure notice was
  // first tried (SendGivenUpNotices), not while it is kept.
  size_t GetReconCount();
  // A failure notice of a task given up at its deadline is still to send
  // (or kept).
  bool HasGivenUpNotices();
  // Sends the failure notices that are due: of each task given up at its
  // deadline, the notice of its job in playback, to the index server that
  // now serves its database, unless the database was asked for again
  // since. One that fails is kept; a kept one is due again once a server
  // of the database is seen (see above). Network work, no lock held
  // across it: the deadline watch runs it.
  void SendGivenUpNotices();
  // Starts the deadline watch on a thread of its own, until the shutdown
  // flag, quit or StopDeadlineWatch. A second start while it runs changes
  // nothing.
  void StartDeadlineWatch(Utils::QuitFlagChecker_t quit);
  // Ends the deadline watch (after the notice it may be sending) and waits
  // for its thread.
  void StopDeadlineWatch();
  // The index server that serves key's database may have changed (the
  // service was told to look it up again): a failure notice kept for key
  // is tried at once; nothing else is looked at.
  void ServerMayHaveChanged(const std::string& key);
  // Clock time a job in playback waits for its playback-done notice, from
  // the end of its push.
  static constexpr runtime::Duration kPlaybackNoticeWait = std::chrono::hours(2);
  // Clock time between two looks for a server of a kept notice's database.
  static constexpr runtime::Duration kServerLookInterval = std::chrono::minutes(1);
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
  // A task given up at its deadline whose index server is still to be told.
  struct GivenUp {
    std::string key;
    LogFetchAndPushTask_t task;  // its fields, queues left out
    uint64_t jobId = 0;          // the job that was in playback
    // Once a send failed: kept, with the server listener that send met
    // ("" none) and the clock time of the next look for another.
    bool kept = false;
    std::string listener;
    runtime::TimePoint nextLook = runtime::kNoDeadline;
    bool lookNow = false;   // ServerMayHaveChanged named its database
    bool sending = false;   // SendGivenUpNotices works on it, lock left
    uint64_t pass = 0;      // the last pass of SendGivenUpNotices that took it
  };

  // Gives up every task whose playback notice is overdue at now (any task
  // in playback when quitting), logged; those given up in time join
  // givenUp_. Returns the next notice deadline still ahead. tasksLock_ held.
  runtime::TimePoint GiveUpOverdueLocked(runtime::TimePoint now, bool quitting);
  // Drops the notices of key not being sent: it was asked for again.
  // tasksLock_ held.
  void DropGivenUpLocked(const std::string& key);
  // Tries one notice taken by SendGivenUpNotices, no lock held: true when
  // it is done with (sent, or no longer to be sent), false to keep it.
  // listener: the server listener met.
  bool TryGivenUp(const GivenUp& given, bool lookNow, std::string& listener);
  // Wakes the deadline watch to look at the table again.
  void WakeDeadlineWatch();
  // The deadline watch's loop.
  void WatchDeadlines(Utils::QuitFlagChecker_t quit);

  // Sends the failure notice of jobId to the index server that now serves
  // dbGroup:dbName, named in server; when expectedGuid is given and another
  // server serves it, nothing is sent.
  [[nodiscard]] CZuError SendFailureNotice(const std::string& dbGroup, const std::string& dbName,
                                           int engineType, const std::string* expectedGuid,
                                           uint64_t jobId, bool failureTolerated,
                                           std::string& server);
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

  TxCriticalSection tasksLock_;  // guards m_tasks, every task held in it, givenUp_ and passes_
  std::map<std::string, LogFetchAndPushTask_t> m_tasks;
  std::list<GivenUp> givenUp_;
  uint64_t passes_ = 0;
  std::atomic<bool> shutdown_{false};
  std::atomic<int> highWaterMark_{-1};
  // Guards the shutdown flag's changes for waitCv_, watchWoken_ and
  // watchStop_.
  std::mutex waitMutex_;
  // Woken by HandleSvcShutDown, StopDeadlineWatch and WakeDeadlineWatch.
  std::condition_variable waitCv_;
  bool watchWoken_ = false;
  bool watchStop_ = false;
  std::thread watch_;  // StartDeadlineWatch and StopDeadlineWatch only
};

}  // namespace I2
