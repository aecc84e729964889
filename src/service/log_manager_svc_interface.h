// LogManagerSvcInterface: the log manager's one service object. The host
// gets it from GetOnDemandSvcLibInstance and drives it through the host
// interface: Initialize once, then jobs (SubmitJob), messages (the two
// callbacks), and at the end KillAllJobs and CleanUp.
//
// Ownership: the library makes the process's object on the first call of
// GetLogManagerSvcLibInstance and never deletes it. Messages handed to the
// callbacks become the service's; jobs and messages are handed on to work
// items that own what they are given.
// Threads: Initialize, SubmitJob, KillAllJobs and CleanUp run on the host's
// thread; the callbacks on the session server's reader threads, one at a
// time, in the order the messages were read, never doing slow work or
// waiting (a log-file request's no-wait road runs under
// UploadsHandler::NoWaitScope); CheckAndRaiseIdleEvent on the
// upload retry loop; everything else from any thread.
// Lock order: m_archiverLock and m_idleLock are leaves (the host's stop-idle
// function and the semaphore release run under m_idleLock and take no lock
// of the service).
//
// Start-up (svc_startup.cpp), in this order: the upload handler and the
// backup-job registry, the index cache, the single-instance lock (a file lock
// under "IdxProcLocks" in the cache's temporary folder) and the process lock,
// the four pools (general "LogManagerSvcInterface_ConfigLoader", commit
// "LogManagerSvcInterface_Commit", reconstruction
// "LogManagerSvcInterface_Recon", "DbLogBackups"); then the
// temporaries a cut-off run left anywhere in the index cache are removed
// (shipping/stale_temporaries.h), the archive files of this machine still
// open whose writer process is gone are failed and their hidden media
// temporaries and published media files removed (FailAbandonedArchiveFiles,
// platform backup), the
// temporaries of its JobResults folder removed
// (RemoveAbandonedJobResultsTemporaries), the stream reservations a process
// of this machine that is gone held released, and those of the job manager
// that an earlier release's pipeline held, once their job has ended
// (ReleaseAbandonedStreamReservations), and the resumption of unfinished
// uploads is queued: first the job-commit sends an earlier run held
// (held_job_commits.h), oldest first, then one upload queue per stream
// component and index server for each running job that reserved this
// machine, rebuilt from its log directory (streams with a live handler
// are left to it); those to this machine's own log manager wait until the
// host's session server listens. Then the session cache, the live-update transactions, the
// central-server helper and the analytics client start, the log fetcher's
// deadline watch of rebuilds starts (ended by KillAllJobs), the delivery of the
// live-update transactions an earlier run stored and did not see applied is
// started, and the retry of pending playbacks starts.
//
// Where requests go (message_dispatch.cpp, by tag): the stream requests
// (begin-stream, log file, log items, end-stream, commit items) and the four
// requests between log managers (valid streams, files, transfer file,
// transfer status) to src/shipping; fetch-and-push and playback-done to the
// log fetcher of src/fetch, the name the session proved read when the request
// arrives (the peer may close its session before the request is processed)
// and checked by requester_trust.h; the cleanup, the five collections and
// send-logs likewise only from a trusted requester; live updates, erases,
// latest-id queries, rollovers and completions are answered on the callback
// by src/transactions; secured browse requests are checked there by the
// secured-message handler (platform indexclient) and, with [Indexing]
// DM_ONLY_ACCEPT_V2_BROWSE on, plain browse requests and live updates
// carrying an erase are dropped (error 22 to the host). The
// check-log-in-cache processor answers from the index caches and the job log
// directory; the session-clearing processor drops the session cache's
// sessions (and, when asked, the index-server information) of one database;
// the anomaly-check, load-metrics and statistics processors call the
// analytics client; the job-commit processor writes a job's job-commit files,
// acknowledges and ships them when asked.
//
// Archive requests: an index archive runs an I2::Archiver
// (archive_job_body.h); a request of kind 1 (database-log backup) becomes an
// I2::BackupFilesInLogManager, or for application type 81 the SQL log sweep
// I2::LogInfoSweep, queued on "DbLogBackups"; its id leaves the
// running-archiver set once queued, and no database-log request is refused.
// The batch archive of a virtual-machine backup's child jobs asks the central
// server which storage server recorded each child's remote file cache, sends
// each one Indexing::RFCBatchBackupReq (the order logged masked), then
// reserves one stream and one pipeline for the batch job and archives each
// machine whose cache was backed up, answering each on the requester's
// session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/error.h"
#include "ondemand/ondemand_svc.h"
#include "runtime/critical_section.h"
#include "runtime/thread_pool.h"
#include "service/service_work_queue.h"
#include "shipping/held_job_logs.h"

class CTxNetwork;
class IdxBackupStreamAllocator;

namespace App {
class RFCDMConnectionInfo;
}  // namespace App

namespace Indexing {
class RFCBatchBackupReq;
class RFCBatchBackupResp;
}  // namespace Indexing

namespace JobManager {
class ArchiveIndexParam;
class ArchiveIndexParamList;
class RunningJobInfo;
}  // namespace JobManager

namespace I2::Utils {
class ConfigLoader;
class IdxFileLock;
struct PipelineInitResp;
}  // namespace I2::Utils

namespace I2 {

class ProcessReqParam;

class LogManagerSvcInterface : public IOnDemandSvcInterface, private ServiceWorkQueue {
 public:
  // workQueue: where dispatched requests and jobs are queued; null queues
  // them on the service's own pools. Not owned.
  explicit LogManagerSvcInterface(ServiceWorkQueue* workQueue = nullptr);
  // Neither waits for the pools nor releases the process lock first.
  ~LogManagerSvcInterface() override;

  // Host interface ---------------------------------------------------------
  // Start-up in its fixed order. Error 1001 when another service holds the
  // single-instance lock of this index cache or no process lock can be
  // taken; the errors of the session cache, live-logs lookup, transaction
  // manager, central-server helper and analytics client as they come.
  CZuError Initialize(int argc, char** argv, std::string& idleEventName,
                      int& inactivityTimeoutSecs, IOnDemandSvcApp* app) override;
  // A job or a configuration notice; status 0 accepted or nothing to do, 1
  // empty notice, 2 refused (undecodable, or the job id already running).
  CZuError SubmitJob(std::string& jobText, WQSession::OnDemandServiceStatusType& status,
                     WQSession::OnDemandServiceMode mode) override;
  // Takes the message when kind is 3 and a server is given (else leaves it).
  CZuError IncomingMsgXMLCallback(int kind, CTxNetworkServer* server, int64_t handle,
                                  WQMessageBase* message) override;
  // Answers a session close; frees the buffer of kind 3.
  CZuError IncomingMsgXDRCallback(int kind, CTxNetworkServer* server, int64_t handle,
                                  uint64_t messageId, txsDatabuf_v2* buffer) override;
  // Sets the quit flag, stops the pending-playback retry and waits, within
  // their limits, for the upload workers and for the jobs of every pool to
  // end at a step they recorded (shutdown.cpp).
  CZuError KillAllJobs() override;
  // Releases the process lock.
  void CleanUp() override;

  // Queries -----------------------------------------------------------------
  bool isQuitFLagSet() const { return m_quitFlag.load(); }
  // Unfinished work items of key on the general pool (or of the given
  // work queue's general pool).
  size_t getPendingWork(uint64_t key) const;
  // Waits up to limit (clock time) until key has no unfinished work item on
  // the general pool; true when it has none, as soon as its last item ends.
  bool awaitNoPendingWork(uint64_t key, std::chrono::milliseconds limit) const;
  // Job ids of archive requests accepted and not finished.
  size_t GetArchiversRunning();
  // Whether an archive request of jobId is accepted and not finished.
  bool IsArchiverRunning(uint64_t jobId);

  // Idle handshake ------------------------------------------------------------
  // Signals the host once when nothing runs (idle_handshake.cpp says what
  // keeps the service busy, the reconstruction pool's requests included);
  // refused (nothing happens) until Initialize has succeeded.
  void CheckAndRaiseIdleEvent();
  // Releases the host's semaphore once if armed.
  void StartIdleTimer();
  // Calls the host's stop-idle function and re-arms.
  void StopIdleTimer();

  // Archive requests ------------------------------------------------------------
  // Runs one archive request on the calling thread (an index archive) or
  // starts its database-log backup job. The request stays the caller's.
  // An error the job throws is caught and logged; the job id leaves the
  // running-archiver set however the run ends.
  CZuError HandleArchiveMessage(JobManager::ArchiveIndexParam* request);
  // Work item of SubmitJob: takes and deletes an ArchiverParam.
  static void* HandleArchiveMessageStatic(void* arg);
  // Batch archive of virtual-machine jobs (batch_archive.cpp) -----------------
  // Runs the batch on the calling thread under the per-thread log
  // "archiveIndex", answering each archived machine on session
  // (JobManager::ArchiveIndexParamListResp); logs and returns the batch's
  // error (what it threw included, so that the requester is always
  // acknowledged). The list and the session stay the caller's.
  CZuError HandleArchiveListMessage(JobManager::ArchiveIndexParamList* list, CTxNetwork& session);
  // The batch without the log: central server name, the batch job's
  // client registered with the parent's token (error 22 and nothing done
  // when refused), each child's token proven and the child entered in the
  // running-archive set (one left out when not), the remote file caches of
  // the children taking part, then BackupAllIndexTransactionLogs; the
  // stream and the pipeline are released on every way out.
  CZuError DoBatchArchive(JobManager::ArchiveIndexParamList* list, CTxNetwork& session);
  // One stream and one pipeline, then each machine of the list whose cache
  // is in backedUp, archived and answered; a machine of leftOut is answered
  // as failed in its place; done hears each child's job id once the batch
  // is through with it. Error 22 when the stream is not granted or the
  // quit flag is seen before a machine; a machine's failure (a throw of its
  // job included) is only answered.
  CZuError BackupAllIndexTransactionLogs(JobManager::ArchiveIndexParamList* list,
                                         CTxNetwork& session, IdxBackupStreamAllocator& allocator,
                                         Utils::PipelineInitResp& pipeline,
                                         const std::vector<std::string>& backedUp,
                                         const std::set<uint64_t>& leftOut = {},
                                         const std::function<void(uint64_t)>& done = {});

  // Remote file caches of a batch (batch_rfc_backup.cpp) ----------------------
  // Asks the central server which storage server recorded each child's
  // cache and has each back its machines up in one batch order; backedUp
  // gets the database groups answered with 0. Fails only when the query
  // fails or the quit flag is set before the first server.
  CZuError BatchBackupRFCForAllVMs(JobManager::ArchiveIndexParamList* list,
                                   std::vector<std::string>& backedUp);
  // The storage servers that recorded the caches of jobIds (error 22 when
  // the count of listed ids differs from jobIds', servers left filled).
  CZuError GetRFCRecordedDMsForVMS(const std::vector<uint64_t>& jobIds,
                                   std::vector<App::RFCDMConnectionInfo>& servers);
  // Fills order for the machines of jobIds (every machine when empty).
  void FormRFCBatchBackupReq(JobManager::ArchiveIndexParamList* list,
                             Indexing::RFCBatchBackupReq& order, const std::set<uint64_t>& jobIds);
  // One storage server's exchange: launch, attach, send, then its answers
  // until the acknowledgement, each wait in one-second slices that see the
  // quit flag. answers keeps what arrived also when it fails.
  CZuError SendBatchBackupRFCPerDM(Indexing::RFCBatchBackupReq& order, const std::string& hostName,
                                   std::vector<Indexing::RFCBatchBackupResp>& answers);

  // Resumption of unfinished uploads (upload_resumption.cpp) --------------
  // Work item queued by Initialize; arg is the service (not owned). Queues
  // the held job-commit sends again, then rebuilds the upload queues of the
  // jobs whose logs an earlier run held (held_job_logs.h) and of those that
  // reserved this machine and still run at the job manager; failures are
  // logged.
  static void* ResumeUploadsStatic(void* arg);
  // Appends the running jobs that reserved clientName (JobManager::
  // RunningJobInfo), in the job manager's order. Error 22 when it cannot be
  // asked.
  CZuError GetRunningJobsFromTS(std::string& clientName,
                                std::vector<JobManager::RunningJobInfo>& jobs);
  // Walks each job's log directory in this machine's index cache and
  // rebuilds the queues of its database folders: the running jobs, then the
  // held jobs not among them (HeldJobLogs::TakeOver listed them). Every
  // running job not held gets its record first, before any queue is rebuilt
  // (HeldJobLogs::HoldForRebuild); the queues of every job so held are
  // watched and each is settled. Stops between jobs once the quit flag is
  // set (error 22; the jobs not reached keep their records).
  CZuError ResumeUnfinishedUploads(std::string& clientName,
                                   std::vector<JobManager::RunningJobInfo>& jobs,
                                   const std::vector<HeldJob>& held = {});
  // The queues of one job (held: a job ended at the job manager whose record
  // an earlier run left, so its streams should all be committed; watched:
  // its queues are watched for its record); false when some could not be
  // rebuilt.
  bool ResumeJob(const HeldJob& job, bool held, bool watched);
  // One queue per stream component and index server of the database, with
  // every log of the component, marked complete (watched when asked).
  // Streams with a live handler in this process are left to it. complete is
  // cleared when a queue of the database could not be rebuilt, or a stream
  // of a held job is not committed.
  CZuError ResumeUploadForDb(const HeldJob& job, const std::string& dbDir,
                             const std::string& dbName, bool held, bool watched,
                             bool& complete);
  // Before the resumption's first send or queue to clientName's own log
  // manager: waits, once, until this process listens as it (bounded, sees
  // the quit flag).
  void AwaitOwnListener(const std::string& clientName);

  // Where dispatched work goes (the service's pools unless a queue was given).
  ServiceWorkQueue& WorkQueue() { return *m_workQueue; }
  // The service's own pool p (whatever work queue was given).
  TxThreadPool& Pool(SvcPool p);

 private:
  CZuError Queue(SvcPool pool, std::optional<uint64_t> key, TxThreadPool::WorkBody body,
                 void* arg) override;
  size_t PendingCount(SvcPool pool, uint64_t key) const override;
  bool AwaitNoPending(SvcPool pool, uint64_t key, std::chrono::milliseconds limit) override;

  // Startup steps that take the two locks and start the four pools.
  CZuError TakeInstanceLock();
  CZuError TakeProcessLock(const std::string& clientName);
  CZuError StartPools(Utils::ConfigLoader& config);

  // Dispatch branches (the message has a record by then, except the filter).
  CZuError checkAndFilterSecuredMessage(CTxNetworkServer* server, int64_t handle,
                                        WQMessageBase*& message);
  CZuError HandleSessionClose(ProcessReqParam* record);
  CZuError HandleStreamRequest(ProcessReqParam* record, TxThreadPool::WorkBody processor);
  CZuError HandleCommitItemsRequest(ProcessReqParam* record);
  CZuError HandleReconRequest(ProcessReqParam* record, TxThreadPool::WorkBody processor);
  CZuError HandlePlaybackDone(ProcessReqParam* record);
  CZuError HandleArchiveRequest(ProcessReqParam* record);
  CZuError RefuseArchiveRequest(ProcessReqParam* record, uint32_t code, const char* sentText);
  CZuError HandleCollectRequest(ProcessReqParam* record);
  CZuError QueuePlain(ProcessReqParam* record, TxThreadPool::WorkBody processor);
  CZuError QueueRecord(SvcPool pool, std::optional<uint64_t> key, TxThreadPool::WorkBody body,
                       ProcessReqParam* record);
  // Requests handled on the callback thread.
  CZuError HandleCallbackThreadRequest(ProcessReqParam* record);
  // A secured browse request: verified, then handled as its browse request.
  CZuError HandleSecuredBrowseRequest(ProcessReqParam* record);

  TxThreadPool m_generalPool;  // "LogManagerSvcInterface_ConfigLoader"
  TxThreadPool m_reconPool;    // "LogManagerSvcInterface_Recon"
  TxThreadPool m_commitPool;   // "LogManagerSvcInterface_Commit"
  std::unordered_set<uint64_t> m_runningArchivers;  // guarded by m_archiverLock
  TxCriticalSection m_archiverLock;                 // guards m_runningArchivers
  std::string m_eventName;        // the host's idle semaphore; set by Initialize
  std::atomic<bool> m_quitFlag;   // set once by KillAllJobs; read lock-free
  IOnDemandSvcApp* m_app;         // the host's record; set by Initialize
  bool m_cmdLineFlag;             // from the service command line
  // Armed: the next idle test may signal. Read without a lock; its test,
  // the release and the clearing happen under m_idleLock, and so does the
  // re-arm, so a re-arm can never be overwritten by a release in flight.
  std::atomic<bool> m_idleTimerArmed;
  std::mutex m_idleLock;  // guards the transitions of m_idleTimerArmed and m_lastBusyReason
  std::string m_lastBusyReason;  // what kept the last idle test busy; guarded by m_idleLock
  std::unique_ptr<Utils::IdxFileLock> m_processLock;  // "LogManager"; host thread only
  TxThreadPool m_dbLogBackupPool;  // "DbLogBackups"
  int32_t m_v2BrowseOnly;          // "DM_ONLY_ACCEPT_V2_BROWSE"; read-only after start-up
  bool m_ownListenerAwaited = false;  // AwaitOwnListener ran; the resumption's thread only

  // The single-instance lock: held from start-up's lock step for the
  // object's life (in the host, for the process's).
  std::unique_ptr<Utils::IdxFileLock> m_instanceLock;
  // True once Initialize has succeeded; the idle test refuses before.
  std::atomic<bool> m_initialized;
  ServiceWorkQueue* m_workQueue;  // not owned
};

// ArchiverParam: the argument of HandleArchiveMessageStatic; owns the request.
struct ArchiverParam {
  ArchiverParam(LogManagerSvcInterface* service, JobManager::ArchiveIndexParam* request);
  ~ArchiverParam();
  ArchiverParam(const ArchiverParam&) = delete;
  ArchiverParam& operator=(const ArchiverParam&) = delete;

  LogManagerSvcInterface* service;
  JobManager::ArchiveIndexParam* request;     // owned
  JobManager::ArchiveIndexParamList* list;    // owned; always null here
};

}  // namespace I2

// The process's service object, made on the first call (which must come
// before any service thread exists). Never deleted.
I2::LogManagerSvcInterface* GetLogManagerSvcLibInstance();
