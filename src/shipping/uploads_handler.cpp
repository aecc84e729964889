/*
 * Keeps the upload queues and feeds their files to a thread pool. A queue is found by its handle
 * in queues_; UploadFile lists a file and submits a work item, and DoUpload later looks the queue
 * up again and passes it to Upload, which takes the local or the remote path. SubmitForRetry parks
 * a failing queue, after which the retry loop submits its items. Complete and DestroyQueue end a
 * queue in the same steps: unlink it, mark it removed, release their own locks, then run its end
 * callback. A method that nests locks takes retryLock_, then mapLock_, then the queue's own lock.
 */
#include "shipping/uploads_handler.h"

#include <new>
#include <utility>

#include "common/logging.h"
#include "network/tx_network_server.h"
#include "shipping/upload_messages.h"

namespace I2 {

// What a work item carries: its handler and the handle of its queue, never
// the queue itself, so an item whose queue is gone finds nothing to do.
struct UploadsHandler::WorkRef {
  UploadsHandler* handler;
  // Handles come from a counter that is only incremented, so an old item cannot hit a newer queue
  // by accident.
  UploadHandle_t handle;
};

namespace {

constexpr char kHandlerPoolName[] = "LogManager_UploadHandler";

unsigned long long HandlerHandleUll(UploadHandle_t handle) { return static_cast<unsigned long long>(handle); }

// Gives one error both for a handle that is not in the map and for a queue marked removed between
// the lookup and the taking of its lock.
CZuError NotFound(UploadHandle_t handle) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to find upload entry for handle %llu",
                                 HandlerHandleUll(handle));
}

}  // namespace

// The instance is not deleted, so its destructor does not run at process exit while workers may
// still use it.
UploadsHandler* UploadsHandler::Instance() {
  static UploadsHandler* const instance = new UploadsHandler();
  return instance;
}

// Starting lastIdleCheck_ at the present time puts the first idle check more than a full interval
// after construction. The pool object exists from here on, but it gets its workers only in
// Initialize.
UploadsHandler::UploadsHandler() : lastIdleCheck_(runtime::GetClock().Now()) {
  pools_.push_back(std::make_unique<TxThreadPool>());
  pool_.store(pools_.back().get(), std::memory_order_release);
}

UploadsHandler::~UploadsHandler() {
  // Queued items become no-ops and the retry loop ends; running deliveries
  // finish before the queues (and their given sessions) go.
  stopping_.store(true, std::memory_order_release);
  wakeEvent_.set();
  Pool().waitForAllThreads(true, true, true, -1);

  // The queues are copied out first: DestroyQueue erases from queues_, which would break a loop
  // over the map, and it takes retryLock_ before mapLock_, so it must not be called with mapLock_
  // held.
  std::vector<std::shared_ptr<UploadEntry>> all;
  {
    TxCriticalSectionLock mapGuard(&mapLock_);
    for (const auto& queue : queues_) all.push_back(queue.second);
  }
  for (const auto& entry : all) static_cast<void>(DestroyQueue(entry.get(), false));
}

// The retry loop reads idleCheck_ without a lock, so it has to be set before Initialize starts
// that loop.
void UploadsHandler::SetIdleCheck(std::function<void()> idleCheck) {
  idleCheck_ = std::move(idleCheck);
}

// Starts the pool and the retry loop. It may be called again once HandleSvcShutDown has run and no
// worker is busy any more; queues still in the map are kept across such a restart.
CZuError UploadsHandler::Initialize(Utils::QuitFlagChecker_t quitChecker) {
  if (started_) {
    // The earlier start must be over, its retry loop and workers ended. Its
    // quit checker may point into a service object that is gone: not read.
    if (!stopping_.load(std::memory_order_acquire) || Pool().getCurrentBusyThreadCount() != 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The upload handler is already running");
    }
    // A restart gets a fresh pool. The earlier one stays owned by pools_, so a pointer to it taken
    // before the switch remains valid.
    pools_.push_back(std::make_unique<TxThreadPool>());
    pool_.store(pools_.back().get(), std::memory_order_release);
    // The shutdown set this event to end the old loop; left set, it could cut short the first wait
    // of the new one.
    wakeEvent_.reset();
    stopping_.store(false, std::memory_order_release);
  }
  started_ = true;
  // The quit checker and the settings are stored before the pool starts, because the retry loop
  // reads both without a lock.
  quitChecker_ = quitChecker;
  settings_ = UploadSettings::Read();
  connectionPool_.SetConnectionParams(settings_.maxConnections, 1, 1, 1800,
                                      settings_.connTimeoutSecs, settings_.connTimeoutSecs);
  // One worker more than the uploaders: the retry loop keeps one for good.
  CZuError err = Pool().initThreadPool(kHandlerPoolName, 100, 1, settings_.uploaders + 1, 1);
  if (!err.IsError()) err = Pool().doWork(&UploadsHandler::DoRetry, this);
  if (err.IsError()) {
    // Marks the failed start as over. started_ is already true, so without this the next call
    // would be refused as already running instead of being taken as a restart.
    stopping_.store(true, std::memory_order_release);
    return err.Push(FX_HERE, "Failed to start the pool [%s]", kHandlerPoolName);
  }
  return CZuError::Success();
}

// Creates an empty queue and returns its handle. The entry is filled without its lock because no
// other thread can reach it before it is in the map.
CZuError UploadsHandler::InitializeUploadQ(ConnectionParam connection,
                                           Indexing::StreamInfo& streamInfo,
                                           const std::string& sourceDir,
                                           const std::string& destinationDir,
                                           bool sendCompletion, UploadHandle_t groupHandle,
                                           UploadHandle_t& handle,
                                           std::vector<App::IdxDbEngineType>& engineTypes) {
  std::shared_ptr<UploadEntry> entry;
  try {
    entry = std::make_shared<UploadEntry>();
  } catch (const std::bad_alloc&) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to allocate memory for upload entry");
  }
  entry->connection = connection;
  entry->streamInfo = streamInfo;
  entry->sourceDir = sourceDir;
  entry->destinationDir = destinationDir;
  entry->sendCompletion = sendCompletion;
  entry->engineTypes = engineTypes;
  // The files already lie where they should go when client and directory both match. The
  // directories are compared as text: "/logs" and "/logs/" count as different.
  entry->localTarget =
      connection.clientName == connection.targetClient && sourceDir == destinationDir;

  TxCriticalSectionLock mapGuard(&mapLock_);
  handle = ++handleCounter_;
  entry->ownHandle = handle;
  // A group handle of 0 makes the queue its own group. If queue 7 is opened with 0, its group is
  // 7; a queue 8 opened with group 7 raises that group's count to 2, and the group ends when both
  // are unlinked.
  entry->groupHandle = groupHandle != 0 ? groupHandle : handle;
  ++groupQueues_[entry->groupHandle];
  queues_.emplace(handle, std::move(entry));
  return CZuError::Success();
}

// Draws from the counter of the queue handles, so the number returned can name a group without
// being the handle of a queue.
UploadHandle_t UploadsHandler::GetSerlzHandle() {
  TxCriticalSectionLock mapGuard(&mapLock_);
  return ++handleCounter_;
}

// The returned reference keeps the entry alive after mapLock_ is released, but the queue may be
// ended meanwhile. Callers that go on to change it therefore check removed under its lock.
std::shared_ptr<UploadEntry> UploadsHandler::FindQueue(UploadHandle_t handle) {
  TxCriticalSectionLock mapGuard(&mapLock_);
  auto it = queues_.find(handle);
  return it == queues_.end() ? nullptr : it->second;
}

CZuError UploadsHandler::UploadFile(UploadHandle_t handle, Indexing::LogFileType type,
                                    const std::string& name) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return NotFound(handle);
  TxCriticalSectionLock entryGuard(&entry->lock);
  if (entry->removed) return NotFound(handle);
  entry->files.emplace_back(type, name);
  // A file of a suspended or waiting queue is only listed here; ResumeLocked or the retry loop
  // submits its item later.
  if (!entry->suspended && entry->connectionStatus == NetworkUtils::NET_POOL_STATUS_USABLE) {
    CZuError err = SubmitWork(entry.get(), true);
    if (err.IsError()) {
      // The queue's lock has been held since the file was added, so the last element is still this
      // file. The caller gets an error and the file is not left listed.
      entry->files.pop_back();
      return err.Push(FX_HERE);
    }
  }
  return CZuError::Success();
}

CZuError UploadsHandler::MarkComplete(UploadHandle_t handle) { return Complete(handle, false); }

CZuError UploadsHandler::MarkCompleteAnnounced(UploadHandle_t handle) {
  return Complete(handle, true);
}

CZuError UploadsHandler::Complete(UploadHandle_t handle, bool announceEmpty) {
  // An empty queue ends here, so it also comes off the retry list: take the
  // locks in their order.
  TxCriticalSectionLock retryGuard(&retryLock_);
  TxCriticalSectionLock mapGuard(&mapLock_);
  auto it = queues_.find(handle);
  if (it == queues_.end()) return NotFound(handle);
  // No check of removed is needed: a queue is taken out of the map before it is marked, and
  // mapLock_ is held here.
  std::shared_ptr<UploadEntry> entry = it->second;
  QueueEnd end;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    // Once set, this stays set: a later plain MarkComplete does not withdraw the announcement.
    entry->completionAlways = entry->completionAlways || announceEmpty;
    if (!entry->files.empty()) {
      // No item is submitted, since the listed files have theirs already or get them on resume or
      // from the retry loop.
      entry->complete = true;
      return CZuError::Success();
    }
    if (!entry->sent.empty()) {
      // Every file was sent: the queue ends once the index server confirms
      // them, in its turn.
      entry->complete = true;
      // The items of the sent files may all have run, so one more is needed to bring a worker back
      // to this queue. If it is suspended or waiting, RequeueLocked supplies that item.
      if (!entry->suspended && entry->connectionStatus == NetworkUtils::NET_POOL_STATUS_USABLE)
        return SubmitWork(entry.get());
      return CZuError::Success();
    }
    if (CompletionOnly(*entry)) {
      // Nothing to send but the completion: it still goes out, in its turn.
      entry->complete = true;
      if (!entry->suspended && entry->connectionStatus == NetworkUtils::NET_POOL_STATUS_USABLE)
        return SubmitWork(entry.get());
      return CZuError::Success();
    }
    bool lastOfGroup = false;
    UnlinkLocked(entry.get(), lastOfGroup);
    end = FinishDestroyLocked(entry.get(), false, lastOfGroup);
  }
  // The outer locks are released before Finish, so releasing sessions and running the callback
  // does not hold up the other queues.
  mapGuard.resetCriticalSection(nullptr);
  retryGuard.resetCriticalSection(nullptr);
  end.Finish();
  return CZuError::Success();
}

// Drops the queue with whatever it still lists; a watcher is told delivered = false. If another
// thread ends the queue first, after the lookup, this still succeeds.
CZuError UploadsHandler::DiscardUploadQ(UploadHandle_t handle) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return NotFound(handle);
  CZuError err = DestroyQueue(entry.get(), true);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Replaces any earlier callback. Setting one also changes the retry policy: past the retry limit a
// complete queue with a callback backs off, while one without is destroyed.
CZuError UploadsHandler::WatchQueue(UploadHandle_t handle,
                                    std::function<void(bool delivered)> ended) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return NotFound(handle);
  TxCriticalSectionLock entryGuard(&entry->lock);
  if (entry->removed) return NotFound(handle);
  entry->onEnd = std::move(ended);
  return CZuError::Success();
}

CZuError UploadsHandler::SuspendUpload(UploadHandle_t handle) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return NotFound(handle);
  TxCriticalSectionLock entryGuard(&entry->lock);
  if (entry->removed) return NotFound(handle);
  // Keeps UploadFile from submitting items. Those already in the pool are not pulled back, and
  // DoUpload does not look at this flag.
  entry->suspended = true;
  return CZuError::Success();
}

CZuError UploadsHandler::ResumeLocked(UploadEntry* entry) {
  if (!entry->suspended) {
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Trying to resume upload for handle %llu which is not suspended",
        HandlerHandleUll(entry->ownHandle));
  }
  entry->suspended = false;
  // A queue waiting for the retry loop gets its items from the loop.
  if (entry->connectionStatus == NetworkUtils::NET_POOL_STATUS_USABLE) RequeueLocked(entry);
  return CZuError::Success();
}

CZuError UploadsHandler::ResumeUpload(UploadHandle_t handle) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return NotFound(handle);
  TxCriticalSectionLock entryGuard(&entry->lock);
  if (entry->removed) return NotFound(handle);
  CZuError err = ResumeLocked(entry.get());
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Stops at the first handle that is unknown or not suspended; the queues before it stay resumed.
// Holding mapLock_ throughout keeps the queues from being unlinked, so removed is not checked.
CZuError UploadsHandler::ResumeUpload(const std::vector<UploadHandle_t>& handles) {
  TxCriticalSectionLock mapGuard(&mapLock_);
  for (UploadHandle_t handle : handles) {
    auto it = queues_.find(handle);
    if (it == queues_.end()) return NotFound(handle);
    UploadEntry* entry = it->second.get();
    TxCriticalSectionLock entryGuard(&entry->lock);
    CZuError err = ResumeLocked(entry);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

// Returns with the queue's lock held, so UnLockUploadQ must follow. Until then other threads wait
// in UploadFile, and workers wait in DoUpload before they start a delivery.
CZuError UploadsHandler::LockUploadQ(UploadHandle_t handle) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return NotFound(handle);
  entry->lock.enter(true);
  Utils::DbgLogger log;
  LM_LOG(log, 3, "Locked Upload queue %llu", HandlerHandleUll(handle));
  return CZuError::Success();
}

CZuError UploadsHandler::UnLockUploadQ(UploadHandle_t handle) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return NotFound(handle);
  entry->lock.leave();
  Utils::DbgLogger log;
  LM_LOG(log, 3, "Unlocked Upload queue %llu", HandlerHandleUll(handle));
  return CZuError::Success();
}

// Tells whether a group has work left; a result above 0 is not a total. With nothing pooled and
// two queues of the group listing 3 and 2 files, it returns the figure of whichever comes first in
// the map, not 5. The second look is needed because suspended and waiting queues can hold files
// with no item in the pool.
size_t UploadsHandler::GetPendingWork(UploadHandle_t groupHandle) {
  Utils::DbgLogger log;
  const size_t pooled = Pool().getPendingWorkCount(groupHandle);
  if (pooled != 0) {
    LM_LOG(log, 3, "Got Pending work [%zd] from thread pool for handle [%llu]", pooled,
           HandlerHandleUll(groupHandle));
    return pooled;
  }
  TxCriticalSectionLock mapGuard(&mapLock_);
  size_t listed = 0;
  for (const auto& queue : queues_) {
    UploadEntry* entry = queue.second.get();
    TxCriticalSectionLock entryGuard(&entry->lock);
    if (entry->groupHandle == groupHandle) listed += entry->files.size() + entry->sent.size();
    if (listed != 0) {
      LM_LOG(log, 3, "Got Pending work [%zd] from uploadQ for handle [%llu]", listed,
             HandlerHandleUll(groupHandle));
      return listed;
    }
  }
  return 0;
}

bool UploadsHandler::Stopping() const {
  // The order matters: once stopping_ is set the quit checker is not called, and it may refer to a
  // service object that no longer exists.
  return stopping_.load(std::memory_order_acquire) || quitChecker_.ShouldQuit();
}

void* UploadsHandler::DoUpload(void* arg) {
  // Takes over the reference made by SubmitWork, so it is freed on every return below.
  std::unique_ptr<WorkRef> ref(static_cast<WorkRef*>(arg));
  UploadsHandler* self = ref->handler;
  // At shutdown queued items start nothing new; the files stay listed.
  if (self->Stopping()) return nullptr;
  std::shared_ptr<UploadEntry> entry = self->FindQueue(ref->handle);
  if (entry == nullptr) return nullptr;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    // An item submitted before its queue went to the retry list ends here; the retry loop submits
    // new ones. The lock is dropped before Upload because SubmitForRetry takes retryLock_ ahead of
    // the queue's lock.
    if (entry->removed || entry->connectionStatus != NetworkUtils::NET_POOL_STATUS_USABLE) {
      return nullptr;
    }
  }
  CZuError err = self->Upload(entry.get());
  if (err.IsError()) {
    Utils::DbgLogger log;
    LM_LOG(log, 0, "Upload attempt failed with error %s", err.AsString().c_str());
  }
  return nullptr;
}

namespace {
// Kept per thread, so a scope opened on one thread does not change how Upload behaves on another.
thread_local bool noWaitActive = false;
}  // namespace

UploadsHandler::NoWaitScope::NoWaitScope() : outer_(noWaitActive) { noWaitActive = true; }

// Restores the earlier value rather than false, so the end of a nested scope leaves the outer one
// active. Scopes must end on their own thread, in reverse order.
UploadsHandler::NoWaitScope::~NoWaitScope() { noWaitActive = outer_; }

bool UploadsHandler::NoWaitScope::Active() { return noWaitActive; }

CZuError UploadsHandler::HandToPool(UploadEntry* entry) {
  TxCriticalSectionLock entryGuard(&entry->lock);
  if (entry->removed) return CZuError::Success();
  CZuError err = SubmitWork(entry);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Normally delivers on the calling thread. Inside a NoWaitScope only a local target is tried at
// once; if that does not deliver, or the target is remote, the work goes to the pool.
CZuError UploadsHandler::Upload(UploadEntry* entry) {
  if (entry == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Null Entry");
  if (NoWaitScope::Active()) {
    bool delivered = false;
    CZuError err = entry->localTarget ? UploadLocalWithoutWait(entry, delivered)
                                      : CZuError::Success();
    if (!err.IsError() && !delivered) err = HandToPool(entry);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  CZuError err = entry->localTarget ? UploadLocal(entry) : UploadToRemoteLM(entry);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The pool files the item under the group handle, which is what GetPendingWork counts by and
// DiscardGroupWork discards by. On success the item belongs to the pool until DoUpload or
// DiscardGroupWork takes it back; on failure it is freed here.
CZuError UploadsHandler::SubmitWork(UploadEntry* entry, bool claimable) {
  auto* ref = new WorkRef{this, entry->ownHandle};
  CZuError err =
      claimable ? Pool().doWorkOrClaim(entry->groupHandle, &UploadsHandler::DoUpload, ref, nullptr)
                : Pool().doWork(entry->groupHandle, &UploadsHandler::DoUpload, ref, nullptr);
  if (err.IsError()) {
    delete ref;
    return err.Push(FX_HERE, "Failed to queue an upload of handle [%llu]", HandlerHandleUll(entry->ownHandle));
  }
  return CZuError::Success();
}

// All three conditions must hold for an empty queue to stay for its completion. Without an
// announced end, Complete finishes a queue with nothing listed or sent at once.
bool UploadsHandler::CompletionOnly(const UploadEntry& entry) {
  return entry.completionAlways && entry.sendCompletion && !entry.localTarget;
}

// Submits one item per listed file: 3 files give 3 items. A complete queue with no files but 2
// sent ones gives 1, and an incomplete empty queue gives none. The caller holds the queue's lock.
// After a failed submission the rest are skipped and the files stay listed.
void UploadsHandler::RequeueLocked(UploadEntry* entry) {
  size_t items = entry->files.size();
  // A complete queue with nothing listed still has its completion to send,
  // or the close that confirms what it sent.
  if (items == 0 && entry->complete && (CompletionOnly(*entry) || !entry->sent.empty())) items = 1;
  for (size_t n = items; n > 0; --n) {
    CZuError err = SubmitWork(entry);
    if (err.IsError()) {
      Utils::DbgLogger log;
      LM_LOG(log, -1, "%s", err.AsString().c_str());
      return;
    }
  }
}

// The pool can only discard a whole group. If items of queues 7, 8, 7, 8 are waiting and 7 is
// discarded, both items of 8 are submitted again and those of 7 are freed.
void UploadsHandler::DiscardGroupWork(UploadEntry* entry) {
  for (void* arg : Pool().forceDiscardQueuedWorkers(entry->groupHandle)) {
    auto* ref = static_cast<WorkRef*>(arg);
    // Items of the other queues of the group go back; their order among
    // themselves is kept.
    if (ref->handle == entry->ownHandle ||
        Pool().doWork(entry->groupHandle, &UploadsHandler::DoUpload, ref, nullptr).IsError()) {
      delete ref;
    }
  }
}

// The caller holds retryLock_ and mapLock_. False means that another call has already unlinked the
// queue, so only one caller goes on to finish it; lastOfGroup is then left as it was.
bool UploadsHandler::UnlinkLocked(UploadEntry* entry, bool& lastOfGroup) {
  if (entry->onRetryList) {
    retryList_.remove_if([entry](const auto& waiting) { return waiting.get() == entry; });
    entry->onRetryList = false;
  }
  auto it = queues_.find(entry->ownHandle);
  if (it == queues_.end() || it->second.get() != entry) return false;
  queues_.erase(it);
  auto group = groupQueues_.find(entry->groupHandle);
  // Counts this queue out of its group: from 2 to 1 gives false, from 1 to 0 gives true and drops
  // the group's record.
  lastOfGroup = group != groupQueues_.end() && --group->second == 0;
  if (lastOfGroup) groupQueues_.erase(group);
  return true;
}

void UploadsHandler::QueueEnd::Finish() {
  // Sessions go first, so they have been through release by the time the watcher hears of the end.
  ReleasePlaybackSessions(sessions);
  if (onEnd) onEnd(delivered);
}

// Runs under the queue's lock after UnlinkLocked. What must happen outside the locks is moved into
// the returned QueueEnd, for the caller to Finish.
UploadsHandler::QueueEnd UploadsHandler::FinishDestroyLocked(UploadEntry* entry, bool discard,
                                                             bool lastOfGroup) {
  Utils::DbgLogger log;
  QueueEnd end;
  // Must be worked out before the lists are cleared below. A queue ended without discard but with
  // one file still listed or unconfirmed counts as not delivered.
  end.delivered = !discard && entry->files.empty() && entry->sent.empty();
  // The swap empties the entry's callback, so it cannot be run a second time.
  end.onEnd.swap(entry->onEnd);
  entry->removed = true;
  // Without discard, leftover items stay in the pool and end in DoUpload, which no longer finds
  // the queue.
  if (discard) {
    LM_LOG(log, 0, "Force Discarding Threadpool queue for handle [%llu]", HandlerHandleUll(entry->groupHandle));
    DiscardGroupWork(entry);
  }
  const ConnectionParam& connection = entry->connection;
  // The given session is shared by the group, so only the last queue to go releases it.
  if (connection.useGivenSession && lastOfGroup && connection.server != nullptr) {
    LM_LOG(log, 0, "Releasing Session as there are no more workers for handle [%llu]",
           HandlerHandleUll(entry->groupHandle));
    CZuError err = connection.server->ReleaseSession(connection.sessionHandle);
    if (err.IsError()) LM_LOG(log, 1, "%s", err.AsString().c_str());
  }
  entry->files.clear();
  entry->sent.clear();
  end.sessions.swap(entry->playbackSessions);
  return end;
}

// Ending a queue that is already gone is a success. The entry is read before keep is set, so the
// caller must hold a reference of its own.
CZuError UploadsHandler::DestroyQueue(UploadEntry* entry, bool discard) {
  if (entry == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Null Parameter passed");
  // The map's reference keeps the queue alive until this call is done.
  std::shared_ptr<UploadEntry> keep;
  bool lastOfGroup = false;
  {
    TxCriticalSectionLock retryGuard(&retryLock_);
    TxCriticalSectionLock mapGuard(&mapLock_);
    auto it = queues_.find(entry->ownHandle);
    if (it != queues_.end() && it->second.get() == entry) keep = it->second;
    if (keep == nullptr || !UnlinkLocked(entry, lastOfGroup)) return CZuError::Success();
  }
  QueueEnd end;
  {
    // Taken only after the retry and map locks are released: waiting for a holder of this queue's
    // lock does not block the others.
    TxCriticalSectionLock entryGuard(&entry->lock);
    Utils::DbgLogger log;
    LM_LOG_JOB(log, 6, UploadMessages::JobId(entry->streamInfo),
               "Destroying queue for upload stream [%s]handle [%llu]",
               UploadMessages::StreamName(entry->streamInfo).c_str(), HandlerHandleUll(entry->ownHandle));
    end = FinishDestroyLocked(entry, discard, lastOfGroup);
  }
  end.Finish();
  return CZuError::Success();
}

// Parks a queue after a failed delivery. Holding retryLock_ throughout keeps it from being
// unlinked between the lookup and the push, since both ways of ending a queue need that lock.
CZuError UploadsHandler::SubmitForRetry(UploadEntry* entry) {
  if (entry == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Null Entry");
  TxCriticalSectionLock retryGuard(&retryLock_);
  std::shared_ptr<UploadEntry> keep = FindQueue(entry->ownHandle);
  if (keep.get() != entry) return CZuError::Success();  // the queue is gone
  TxCriticalSectionLock entryGuard(&entry->lock);
  // From here UploadFile only lists files and DoUpload skips this queue, until the retry loop sets
  // the status back to usable.
  entry->connectionStatus = NetworkUtils::NET_POOL_STATUS_UNAVAILABLE;
  // The retry loop acts on a complete queue when this exceeds 10, so at 11.
  ++entry->retryCount;
  DiscardGroupWork(entry);
  // The flag keeps the queue on the list at most once, however many of its workers fail.
  if (!entry->onRetryList) {
    retryList_.push_back(std::move(keep));
    entry->onRetryList = true;
  }
  return CZuError::Success();
}

size_t UploadsHandler::QueueCount() {
  TxCriticalSectionLock mapGuard(&mapLock_);
  return queues_.size();
}

bool UploadsHandler::HoldsFilesUnder(const std::string& dir) {
  // The closing slash makes the match stop at folder borders: "/a/b" covers "/a/b" and "/a/b/c"
  // but not "/a/bc". A queue counts by its source directory alone, even when it lists no files.
  const std::string folder = dir.ends_with('/') ? dir : dir + "/";
  TxCriticalSectionLock mapGuard(&mapLock_);
  for (const auto& [handle, entry] : queues_) {
    const std::string& source = entry->sourceDir;
    if (source + "/" == folder || source.starts_with(folder)) return true;
  }
  return false;
}

size_t UploadsHandler::RetryListSize() {
  TxCriticalSectionLock retryGuard(&retryLock_);
  return retryList_.size();
}

// An unknown handle leaves the outputs untouched. If the queue was ended after the lookup they are
// filled, but the result is still false.
bool UploadsHandler::PeekQueue(UploadHandle_t handle, uint32_t& retryCount,
                               NetworkUtils::NET_POOL_STATUS& status, size_t& files) {
  std::shared_ptr<UploadEntry> entry = FindQueue(handle);
  if (entry == nullptr) return false;
  TxCriticalSectionLock entryGuard(&entry->lock);
  retryCount = entry->retryCount;
  status = entry->connectionStatus;
  files = entry->files.size();
  return !entry->removed;
}

}  // namespace I2
