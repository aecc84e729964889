// UploadsHandler: the process-wide owner of the upload queues. Producers (the
// backup-stream handler, the job-commit sender, the resumption of unfinished
// uploads, the fetch-files request) make a queue per target, append files and
// mark the queue complete; the handler delivers the files one per work item
// on its pool "LogManager_UploadHandler", either to the local index server as
// playback requests or to the log manager of another machine, and a retry
// loop on the same pool re-queues the queues whose delivery failed.
//
// Ownership: Instance() makes the service's handler, never destroyed; tests
// may make their own (the destructor ends the workers and drops the queues).
// The handler owns its queues; a queue's given session (session mode) is
// given back through its server once the last queue of its group is gone,
// and a local queue keeps the index-server sessions it was lent until it
// ends or a playback request fails. A local queue ends only once the index
// server answered the close notice of each of its sessions: the files sent
// on a session that fails first are sent again, in order (an index server
// that went down may not have taken them; it may get one twice).
// Threads: every operation may be called from any thread after Initialize
// (Instance and SetIdleCheck before the first use by other threads).
// Work items of one group run one after another, so a queue has at most one
// delivery in progress; no handler lock is held during a network exchange.
// Lock order: retry-list lock, then map lock, then one queue's lock; the
// worker pool's and the connection pool's locks and the sightings' lock are
// leaves.
// Failures: error 22 with the texts below; a failed delivery keeps its file
// first in its queue and sends the queue to the retry list (a queue whose
// given session has ended is dropped: nothing can reach its requester).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/connection_param.h"
#include "common/quit_flag_checker.h"
#include "foundation/error.h"
#include "indexutils/idx_db_engine_type.h"
#include "messages/message_classes.h"
#include "network/ods_net_pop.h"
#include "runtime/clock.h"
#include "runtime/critical_section.h"
#include "runtime/event.h"
#include "runtime/thread_pool.h"
#include "shipping/log_file_type.h"
#include "shipping/upload_entry.h"
#include "shipping/upload_settings.h"

namespace I2 {

class UploadsHandler {
 public:
  // The service's handler, made on the first call (by the service start-up,
  // before other threads use it).
  static UploadsHandler* Instance();

  UploadsHandler();
  // Stops the retry loop and the workers (waiting for running deliveries)
  // and drops every queue.
  ~UploadsHandler();
  UploadsHandler(const UploadsHandler&) = delete;
  UploadsHandler& operator=(const UploadsHandler&) = delete;

  // The service's idle check, called by the retry loop when no queue exists
  // (at most once per "LM_IDLE_CHECK_INTVL_SECS"). Set once, before
  // Initialize; without one the loop asks nobody.
  void SetIdleCheck(std::function<void()> idleCheck);

  // Keeps the quit checker, reads the settings (upload_settings.h), starts
  // the pool "LogManager_UploadHandler" and queues the retry loop on it.
  // A handler that HandleSvcShutDown stopped (or whose start failed) starts
  // again on a fresh pool: a later service object of the same process.
  // Fails when the pool or the retry loop cannot start (the handler then
  // counts as stopped), and with "The upload handler is already running"
  // while an earlier start still runs.
  CZuError Initialize(Utils::QuitFlagChecker_t quitChecker);

  // Makes a queue for (connection, stream) and writes its handle. The queue
  // is its own group when groupHandle is 0. It plays its files back locally
  // when the connection's client name equals its target client and the two
  // directories are equal; otherwise it ships them to the remote log manager.
  CZuError InitializeUploadQ(ConnectionParam connection, Indexing::StreamInfo& streamInfo,
                             const std::string& sourceDir, const std::string& destinationDir,
                             bool sendCompletion, UploadHandle_t groupHandle,
                             UploadHandle_t& handle,
                             std::vector<App::IdxDbEngineType>& engineTypes);
  // Marks the queue as carrying held work (before its first file, or later
  // for a queue whose files become held work, as at a stream's commit): it is
  // never given up at the retry limit but backs off (see Retry; only a
  // shutdown or the handler's end takes it off undelivered), and ended runs
  // once when it goes, on the
  // thread that ends it with no handler lock held: true when every file it
  // was given was delivered. "Failed to find upload entry for handle %llu".
  CZuError WatchQueue(UploadHandle_t handle, std::function<void(bool delivered)> ended);
  // A fresh handle from the queue-handle counter, to tie queues into a group.
  UploadHandle_t GetSerlzHandle();

  // While one lives on a thread (a session callback's), the deliveries that
  // thread runs (items it claimed) do only what needs no wait: a local
  // queue's next file, sent over the sessions the queue holds for each of
  // its engine types when their sockets take it at once and no
  // confirmation falls due after it. Anything else (a first file, a remote
  // target, a close, a failed send and its handling) goes to the pool as the
  // queue's next item, so the queue's order is kept. Made and ended on the
  // thread's stack, around the ClaimScope.
  class NoWaitScope {
   public:
    NoWaitScope();
    ~NoWaitScope();
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;
    static bool Active();

   private:
    bool outer_;
  };

  // Appends a file; it gets a work item unless the queue is suspended or
  // waits for a retry. Inside a TxThreadPool::ClaimScope the item of a queue
  // with no delivery queued or running is delivered by the calling thread
  // when the scope ends. "Failed to find upload entry for handle %llu".
  CZuError UploadFile(UploadHandle_t handle, Indexing::LogFileType type, const std::string& name);
  // No more files: an empty queue is removed at once, any other ends after
  // its last file is delivered.
  CZuError MarkComplete(UploadHandle_t handle);
  // MarkComplete for a queue whose requester counts its completion: a remote
  // queue that ends with a completion sends it even when it holds no file
  // (in its turn, once resumed), and then ends.
  CZuError MarkCompleteAnnounced(UploadHandle_t handle);
  // Drops a queue that will not be completed, with its listed files and
  // queued work; a given session goes back when it was its group's last.
  CZuError DiscardUploadQ(UploadHandle_t handle);
  CZuError SuspendUpload(UploadHandle_t handle);
  // Resumes a suspended queue: one work item per listed file.
  // "Trying to resume upload for handle %llu which is not suspended".
  CZuError ResumeUpload(UploadHandle_t handle);
  // Resumes the queues in order; the first failure ends the call and the
  // queues before it stay resumed.
  CZuError ResumeUpload(const std::vector<UploadHandle_t>& handles);
  // Enter and leave a queue's lock across calls (same thread, paired).
  CZuError LockUploadQ(UploadHandle_t handle);
  CZuError UnLockUploadQ(UploadHandle_t handle);
  // The unfinished work items of the group, or when there are none, the
  // listed files (with those sent and not yet confirmed) of the first queue
  // of the group (in handle order) that has any; 0 when the group has
  // neither.
  size_t GetPendingWork(UploadHandle_t groupHandle);

  // Body of an upload work item; arg is the handler's record of the item.
  // An item whose queue is gone, or waits for a retry, does nothing.
  static void* DoUpload(void* arg);
  // One delivery attempt for the queue's oldest file. "Null Entry".
  CZuError Upload(UploadEntry* entry);
  // Takes the queue off the map and the retry list and drops it; discard
  // also drops the queued work items of the queue (those of the other queues
  // of its group are queued again). "Null Parameter passed".
  CZuError DestroyQueue(UploadEntry* entry, bool discard);
  // Hands a queue whose delivery failed to the retry loop.
  CZuError SubmitForRetry(UploadEntry* entry);

  // Delivery of the oldest file to a remote log manager.
  CZuError UploadToRemoteLM(UploadEntry* entry);
  // Playback of one file by the index server of the stream's database (the
  // name streamInfo carries: UploadLocal puts the alternate name in where
  // the central server asks for it), one request per engine type. May change
  // the engine types (1 when empty), as the queue then keeps them.
  // Requests go over the sessions in held (lent by the index-server session
  // cache when missing, and added to held); on failure every held session
  // is given back and held is emptied.
  CZuError UploadForPlayback(Indexing::StreamInfo* streamInfo, const std::string& logFilePath,
                             Indexing::LogFileType type,
                             std::vector<App::IdxDbEngineType>& engineTypes,
                             std::vector<PlaybackSession>& held);
  // Gives sessions back to the index-server session cache. No lock held.
  static void ReleasePlaybackSessions(std::vector<PlaybackSession>& held);

  // The retry loop: runs until the quit checker says quit (or shutdown).
  // A complete queue whose retry count passes the retry limit (10) is given
  // up, unless it carries held work: then the limit is logged once
  // ("Maximum retry limit reached ...", naming its index server and job,
  // its logs staying held) and the queue is sent again only at growing
  // intervals of clock time, the first twice the retry interval
  // ("UPLOAD_RETRY_INTERVAL"), each next one twice the last, at most
  // kBackOffCeiling (an hour); and at once when its index server is seen
  // again: a new listener of it (a restart), or a request from its machine
  // (Sighted; once per interval, so a server that keeps asking but never
  // confirms still thins the sends out). A delivery ends the back-off; the next
  // start of the host rebuilds held queues afresh.
  CZuError Retry();
  static constexpr runtime::Duration kBackOffCeiling = std::chrono::hours(1);
  // An index server's machine (its proven client name) sent this service a
  // request: a queue backing off towards it is sent again by a pass this
  // wakes, which looks at no other queue. Only takes a leaf lock: safe on a
  // session callback.
  void Sighted(const std::string& client);
  // Some queue backs off and waits for a sighting (a cheap look first).
  bool AwaitsSight() const { return awaitingSight_.load(std::memory_order_acquire); }
  // Pool body of the retry loop; arg is the handler.
  static void* DoRetry(void* arg);
  // Wakes the retry loop and waits (20 s of clock time at most) for the
  // workers. Always success.
  CZuError HandleSvcShutDown();

  // Observation for tests and diagnostics --------------------------------
  // Passes the retry loop has finished.
  uint64_t RetryPasses() const { return retryPasses_.load(std::memory_order_acquire); }
  // Queues in the map; queues on the retry list.
  size_t QueueCount();
  size_t RetryListSize();
  // Whether a queue still to end takes its files from dir or a folder
  // under it (paths compared as given).
  bool HoldsFilesUnder(const std::string& dir);
  // Copies of the queue's retry count, connection status and number of
  // listed files; false when the handle names no queue.
  bool PeekQueue(UploadHandle_t handle, uint32_t& retryCount,
                 NetworkUtils::NET_POOL_STATUS& status, size_t& files);

 private:
  struct WorkRef;
  class PooledSession;
  struct ProbeTarget;

  std::shared_ptr<UploadEntry> FindQueue(UploadHandle_t handle);
  CZuError Complete(UploadHandle_t handle, bool announceEmpty);
  // A queue that, once complete, sends its completion even without files.
  static bool CompletionOnly(const UploadEntry& entry);
  // Queues one work item for the queue; claimable lets a claim scope of the
  // calling thread take it. Queue lock held.
  CZuError SubmitWork(UploadEntry* entry, bool claimable = false);
  // Drops the queued items of the queue's group; those of other queues are
  // queued again. Queue lock held.
  void DiscardGroupWork(UploadEntry* entry);
  // Takes the queue off the retry list and the map. Retry-list and map locks
  // held. True when it was there; lastOfGroup tells whether it was the last
  // queue of its group.
  bool UnlinkLocked(UploadEntry* entry, bool& lastOfGroup);
  // What is left of a queue once it is off the map: the playback sessions
  // it held and its end hook, for Finish to run without any lock.
  struct QueueEnd {
    std::vector<PlaybackSession> sessions;
    std::function<void(bool)> onEnd;
    bool delivered = false;
    void Finish();
  };
  // The end of a queue after UnlinkLocked. Queue lock held.
  QueueEnd FinishDestroyLocked(UploadEntry* entry, bool discard, bool lastOfGroup);
  // The queue's work items again, one per listed file (one for a complete
  // queue's completion or close when none is listed). Queue lock held.
  void RequeueLocked(UploadEntry* entry);
  // A queue leaves the retry list for its work items. Retry-list lock and
  // queue lock held.
  void RequeueWaiting(UploadEntry* entry);
  CZuError ResumeLocked(UploadEntry* entry);
  CZuError UploadLocal(UploadEntry* entry);
  // The delivery of a NoWaitScope: the queue's next file when it needs no
  // wait (delivered set), else nothing. A failed send leaves the file first
  // in the queue, and the queue's sessions with it, for the pool's next
  // item to fail over. No lock held.
  CZuError UploadLocalWithoutWait(UploadEntry* entry, bool& delivered);
  // Queues the queue's next work item on the pool, unless the queue is
  // gone. No lock held.
  CZuError HandToPool(UploadEntry* entry);
  // The confirmation of what a local queue sent over held (at its end, every
  // kConfirmEvery (512) files, and after the first file a queue sends once
  // its delivery failed): each session closed with its close notice
  // answered, then the sent files count as delivered (the run of failed
  // deliveries the retry limit counts ends there, not at a send, so a server
  // that never confirms reaches the limit as one that is down does) and a
  // complete queue with nothing listed goes; otherwise (also when the
  // handler stops or the quit flag is set while an answer is awaited: the
  // wait looks once a second) the sent files are listed again and the queue
  // waits for the retry loop. No lock held.
  CZuError ConfirmPlayback(UploadEntry* entry, std::vector<PlaybackSession>& held);
  // The queue's sent files go back ahead of its listed ones. Queue lock held.
  static void ResendLocked(UploadEntry* entry);
  // The failure rule of a remote exchange (see upload_remote.cpp).
  CZuError OnExchangeFailure(UploadEntry* entry, CTxNetwork* session, PooledSession& pooled,
                             const CZuError& stepError);
  // One pass over the retry list: full, every queue on it (the pass of the
  // retry interval); otherwise (a wake before the interval is over) only the
  // backing-off queues, sent when a sighting of their server or its restart
  // made them due, so every other queue keeps its interval and its count.
  void RetryPass(bool full);
  // Whether a queue on the retry list is looked at by a pass. Queue lock held.
  static bool InPass(const UploadEntry& entry, bool full);
  // Whether a backing-off queue (past the retry limit, held work) is sent in
  // this pass; starts its back-off at the limit. Queue lock held.
  bool BackOffDue(UploadEntry& entry, runtime::TimePoint now,
                  const std::set<std::string>& sighted) const;
  // For the backing-off queues of a pass, with no lock held: finds each
  // one's index server, logs the limit once, and marks the queues whose
  // server has a new listener restarted (waking the loop for them).
  void LookAtServers(const std::vector<std::shared_ptr<UploadEntry>>& backingOff);
  void IdleCheck(runtime::Duration interval);
  bool Stopping() const;
  // The pool of the handler's current start.
  TxThreadPool& Pool() const { return *pool_.load(std::memory_order_acquire); }

  UploadSettings settings_;
  Utils::QuitFlagChecker_t quitChecker_;
  std::function<void()> idleCheck_;
  // Set by shutdown, the destructor and a failed start; cleared by a new start.
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> retryPasses_{0};
  runtime::TimePoint lastIdleCheck_;  // used by the retry loop only
  size_t lastPendingQueues_ = 0;      // at the last idle check; the retry loop only

  TxCriticalSection mapLock_;  // guards handleCounter_, queues_, groupQueues_
  UploadHandle_t handleCounter_ = 0;
  std::map<UploadHandle_t, std::shared_ptr<UploadEntry>> queues_;
  std::map<UploadHandle_t, size_t> groupQueues_;  // queues in the map per group

  TxCriticalSection retryLock_;  // guards retryList_ and each queue's onRetryList
  std::list<std::shared_ptr<UploadEntry>> retryList_;

  // Set by shutdown, the destructor and a sighting: ends the loop's wait.
  TxEvent wakeEvent_{false};
  std::mutex seenLock_;             // guards sighted_; a leaf
  std::set<std::string> sighted_;   // clients seen since the last pass
  std::atomic<bool> awaitingSight_{false};  // written by the retry loop
  NetworkUtils::OdsNetPoP connectionPool_;
  bool started_ = false;  // Initialize has run; touched by Initialize only
  // The pool of each start, the current one last; a stopped pool stays until
  // the handler goes, so a late caller finds it refusing work. Grown by
  // Initialize only. Last: the workers end before the members above go.
  std::vector<std::unique_ptr<TxThreadPool>> pools_;
  std::atomic<TxThreadPool*> pool_{nullptr};  // pools_.back()
};

}  // namespace I2
