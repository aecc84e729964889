/*
 * Hands the stored live-update transactions of each database to its index server one at a time,
 * going on to the next when the server reports completion. An append, a completion or a pass of
 * the watch thread queues an item on the worker pool, which asks the database's handler for the id
 * after the last completed one and sends it. The Delivery of each database, under deliveryLock_,
 * keeps what is in flight, what was completed and what waits for a retry. A replay or a restarted
 * numbering takes that line over by raising its epoch, so a send begun earlier drops its outcome.
 * Initialize comes first: handlers get the updater, root path and client name when they are made.
 */
#include "transactions/transaction_mgr.h"

#include <errno.h>

#include <algorithm>

#include "appmgr/platform_info.h"
#include "common/logging.h"
#include "common/ordering_keys.h"
#include "foundation/directory.h"
#include "foundation/path.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/dir_walkers.h"
#include "indexutils/safe_names.h"
#include "network/tx_network.h"
#include "transactions/live_update_fields.h"

namespace I2 {

namespace {

constexpr uint32_t kUpToDateTag = Indexing::TransactionsUpToDate::kTag;
constexpr uint32_t kInfoTag = Indexing::DBTransactionInfo::kTag;
constexpr uint32_t kDbTransactionsHash = 0x2dc23c;
constexpr uint32_t kDbGroupHash = 0x4818a1;
constexpr uint32_t kDatabaseNameHash = 0x2e8c29;
constexpr uint32_t kBackupSetHash = 0xe8cdc9;
constexpr uint32_t kTransactionIdHash = 0xb79c99;

// Both halves of a key become folder names under the root path, the database's below the backup
// set's, so each has to pass before a handler is made for it.
bool IsSafeKey(const db_id_t& key) {
  return Utils::IsSafePathName(key.first) && Utils::IsSafePathName(key.second);
}

CZuError UnsafeKey(const FXCodeLocation& where) {
  return FXErrorUtil::ErrorErrNo(where, 22, "Backup set or database is not a safe name");
}

// The sender a manager uses when Initialize is given none. The session is borrowed for one message
// and handed back before the send's result is looked at, so a failed send does not keep it.
CZuError SendThroughSessionCache(const db_id_t& key, WQMessageBase& msg, int engineType) {
  Utils::DbgLogger log;
  const std::string keyText = Utils::FormBackupSetAndDbName(key.first, key.second);
  CTxNetwork* session = nullptr;
  std::string serverName;
  CZuError err = Utils::DbToIdxSrvrSessionCache::Instance()->GetSession(
      key.first, key.second, engineType, session, serverName);
  if (err.IsError()) {
    LM_LOG(log, -1, " Failed to get session to Index Server Process for DB [%s] , err [%s]",
           keyText.c_str(), err.AsString(kErrorFormatShort).c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   " Failed to get session to Index Server Process for DB [%s] , err [%s]",
                                   keyText.c_str(), err.AsString(kErrorFormatShort).c_str());
  }
  bool timedOut = false;
  err = session->SendXMLMessage(&msg, 0, 120, timedOut);
  (void)Utils::DbToIdxSrvrSessionCache::Instance()->ReleaseSession(serverName, session);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

TransactionMgr::TransactionMgr() = default;

// The watch ends first because it puts new items on the pool. Then the pool is waited for, since
// its items hold a plain pointer to this manager.
TransactionMgr::~TransactionMgr() {
  StopResendWatch();
  WaitForAudits(-1);
}

// The one instance is never deleted, so no destructor runs for it at exit. The language makes its
// first construction safe when several threads ask at once.
TransactionMgr* TransactionMgr::Instance() {
  static TransactionMgr* instance = new TransactionMgr();
  return instance;
}

// Calling this again after a start succeeds and changes nothing, while the longer overload gives
// an error then. Only this overload reads the resend setting and starts the watch thread.
CZuError TransactionMgr::Initialize(const std::string& root, const std::string& clientName) {
  if (updater_ != nullptr) return CZuError::Success();
  CZuError err = Initialize(root, clientName, std::make_unique<TransactionUpdaterTS>(), nullptr);
  if (err.IsError()) return err.Push(FX_HERE);
  TXPlatformInfo info;
  int resendSecs = 0;
  // A missing setting, or one of 0 or below, leaves the limit as it is.
  if (info.getRegInt("Indexing", kResendSecondsSetting, &resendSecs) != 0 && resendSecs > 0)
    SetResendLimit(std::chrono::seconds(resendSecs));
  // Started last, so that the thread finds the updater, the sender and the resend limit already in
  // place.
  watch_ = std::thread([this] { WatchLoop(); });
  return CZuError::Success();
}

CZuError TransactionMgr::Initialize(const std::string& root, const std::string& clientName,
                                    std::unique_ptr<ITransactionUpdater> updater, Sender sender) {
  // updater_ doubles as the mark of a started manager, so the updater passed in must not be null.
  if (updater_ != nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The transaction manager is already started");
  transactionRootPath_ = root;
  clientName_ = clientName;
  updater_ = std::move(updater);
  sender_ = sender ? std::move(sender) : Sender(SendThroughSessionCache);
  (void)workerPool_.initThreadPool("TransactionManager", 100, 1, 100, 1);
  return CZuError::Success();
}

// Sends nothing itself: it marks each database found on disk as due after one overdue period, and
// the watch queues the delivery then unless the line is already moving.
void TransactionMgr::DeliverStored() {
  Utils::DbgLogger log;
  std::vector<std::string> backupSets;
  CZuError err =
      CZuDirectory::Walk(transactionRootPath_, backupSets, 0, true, Utils::IdxDbDirWalker);
  // No root folder yet means that nothing was ever stored, which is no error.
  if (err.IsError() && FXErrorUtil::GetErrNo(err) == ENOENT) return;
  std::vector<db_id_t> keys;
  for (const std::string& backupSetPath : backupSets) {
    std::vector<std::string> databases;
    CZuError listed =
        CZuDirectory::Walk(backupSetPath, databases, 0, true, Utils::IdxDbDirWalker);
    // A folder that cannot be listed does not end the search. The error is kept for the log
    // message below and the remaining backup sets are still looked through.
    if (listed.IsError()) err = listed;
    for (const std::string& dbPath : databases) {
      // Only a folder a handler numbered holds transactions of this service.
      bool numbered = false;
      CZuError looked =
          CZuPath::Exists(DBTransactionHandler::PropertiesPath(dbPath), numbered);
      if (looked.IsError()) err = looked;
      if (numbered)
        keys.emplace_back(CZuPath::GetBaseName(backupSetPath), CZuPath::GetBaseName(dbPath));
    }
  }
  if (err.IsError())
    LM_LOG(log, -1,
           "The live logs under [%s] could not be listed whole; the databases missed wait for "
           "their next transaction: %s",
           transactionRootPath_.c_str(), err.AsString(kErrorFormatShort).c_str());
  // Asked before deliveryLock_ is taken, because OverdueAfter takes that lock itself and a
  // std::mutex may not be locked twice by one thread.
  const runtime::Duration wait = OverdueAfter();
  LM_LOG(log, 1, "Delivery of the stored transactions of [%zu] databases is due in [%lld] s",
         keys.size(),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  std::lock_guard<std::mutex> guard(deliveryLock_);
  const runtime::TimePoint dueAt = runtime::GetClock().Now() + wait;
  for (const db_id_t& key : keys) {
    Delivery& d = deliveries_[key];
    d.storedDue = true;
    d.storedDueAt = dueAt;
  }
}

// Deliveries that start after this send nothing, since RunDelivery looks at stopping_ too. A
// second call finds the thread joined already and returns without waiting.
void TransactionMgr::StopResendWatch() {
  stopping_.store(true);
  {
    // The flag changes under the lock the watch waits with. Otherwise the notification could fall
    // between its test of the flag and its wait, and the join would last a whole step longer.
    std::lock_guard<std::mutex> guard(watchLock_);
    stopWatch_ = true;
  }
  watchCv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

bool TransactionMgr::WaitForDeliveries(std::chrono::milliseconds limit) {
  // The keys are copied out because delivery items need deliveryLock_ to make progress: waiting
  // for them with it held would block them.
  std::vector<db_id_t> keys;
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    for (const auto& entry : deliveries_) keys.push_back(entry.first);
  }
  bool drained = true;
  // The limit holds for each key, not for the whole: 3 databases with a limit of 2 s may take 6 s.
  // The wait stands before drained in the condition, so later keys are waited for even after one
  // ran out of time.
  for (const db_id_t& key : keys)
    drained = workerPool_.waitForKeyDrain(Utils::OrderingKey32(key.toString()), limit) && drained;
  return drained;
}

// Audits share the pool with deliveries and replays, so this waits for the pool as a whole and not
// for audits alone.
void TransactionMgr::WaitForAudits(int limitSeconds) {
  (void)workerPool_.waitForAllThreads(true, true, true, limitSeconds);
}

bool TransactionMgr::WaitForStepsToEnd(runtime::Duration limit) {
  // The pool tells no one when an item ends: looked at in slices of at
  // least a hundredth of a real second.
  const runtime::Duration slice =
      runtime::AtLeastReal(std::chrono::milliseconds(10), std::chrono::milliseconds(10));
  const runtime::TimePoint deadline = runtime::DeadlineAfter(limit);
  for (;;) {
    // Queued deliveries and workers inside a send are not counted as steps. With a list count of 3
    // of which 3 are deliveries, and 2 busy threads with 2 sends under way, the wait is over.
    if (workerPool_.getTotalWorkerListCount() <= DeliveriesQueued() &&
        workerPool_.getCurrentBusyThreadCount() <= sendsUnderWay_.load())
      return true;
    const runtime::TimePoint now = runtime::GetClock().Now();
    if (now >= deadline) return false;
    // The last sleep is cut to the time left, so the deadline is not overslept by a slice.
    runtime::SleepFor(std::min(slice, deadline - now));
  }
}

// Counts databases, which equals counting items: ScheduleDelivery keeps at most one waiting for
// each, and RunDelivery clears the mark as it starts.
size_t TransactionMgr::DeliveriesQueued() {
  std::lock_guard<std::mutex> guard(deliveryLock_);
  size_t queued = 0;
  for (const auto& entry : deliveries_) queued += entry.second.workQueued ? 1 : 0;
  return queued;
}

void TransactionMgr::WatchLoop() {
  std::unique_lock<std::mutex> lock(watchLock_);
  while (!stopWatch_) {
    runtime::Duration step;
    {
      // watchLock_ is held here and deliveryLock_ taken inside it. Taking the two the other way
      // round elsewhere could deadlock.
      std::lock_guard<std::mutex> guard(deliveryLock_);
      // Looking ten times within a limit keeps a resend from being late by more than about a tenth
      // of it: a limit of 600 s gives a look every 60 s.
      step = resendLimit_ / 10;
    }
    (void)runtime::GetClock().WaitUntil(lock, watchCv_, runtime::GetClock().Now() + step,
                                        [this] { return stopWatch_; });
    if (stopWatch_) break;
    // Released for the pass, so that StopResendWatch can set its flag meanwhile; the loop
    // condition sees it afterwards.
    lock.unlock();
    ResendOverdue();
    lock.lock();
  }
}

// The watch reads the limit anew each round, so a step it is already waiting out keeps its old
// length.
void TransactionMgr::SetResendLimit(runtime::Duration limit) {
  std::lock_guard<std::mutex> guard(deliveryLock_);
  resendLimit_ = limit;
}

// 0 means that nothing is in flight or the database has no delivery yet. The lookup uses find so
// that asking creates no entry.
int64_t TransactionMgr::InFlight(const db_id_t& key) {
  std::lock_guard<std::mutex> guard(deliveryLock_);
  auto it = deliveries_.find(key);
  if (it == deliveries_.end() || it->second.inFlight == nullptr) return 0;
  return tx::TransactionId(*it->second.inFlight);
}

// These items carry no ordering key. When queuing fails, arg still belongs to the caller, who has
// to free it.
CZuError TransactionMgr::PushJobForWorkerThread(void* (*body)(void*), void* arg) {
  CZuError err = workerPool_.doWork(body, arg);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError TransactionMgr::SendMessageToIndexServer(const db_id_t& key, WQMessageBase& msg,
                                                  int engineType) {
  if (!sender_)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The transaction manager is not initialised");
  CZuError err = sender_(key, msg, engineType);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The count lets WaitForStepsToEnd leave out workers that are held up by an index server. It must
// fall again whether or not the send succeeded, so the error is returned only afterwards.
CZuError TransactionMgr::SendFromPool(const db_id_t& key, WQMessageBase& msg, int engineType) {
  ++sendsUnderWay_;
  CZuError err = SendMessageToIndexServer(key, msg, engineType);
  --sendsUnderWay_;
  return err;
}

// The handler handed out stays owned by handlers_; callers must not delete it.
CZuError TransactionMgr::getHandler(const db_id_t& key, DBTransactionHandler*& out) {
  out = nullptr;
  if (!IsSafeKey(key)) return UnsafeKey(FX_HERE);
  {
    TxCriticalSectionLock lock(&handlersLock_);
    // The slot is looked up and filled under one lock, so two threads asking for the same new
    // database get the same handler.
    std::unique_ptr<DBTransactionHandler>& slot = handlers_[key];
    if (slot == nullptr) {
      TransactionHandlerServices services;
      services.updater = updater_.get();
      services.clientName = clientName_;
      services.sendAudit = [this](std::unique_ptr<Utils::genericAudit> audit) {
        // The pool takes a plain pointer, so ownership is let go here. If the item is not queued
        // nobody else will free the audit, and it is deleted on the spot.
        Utils::genericAudit* raw = audit.release();
        if (PushJobForWorkerThread(DBTransactionHandler::ErasePathAuditTrail, raw).IsError())
          delete raw;
      };
      slot = std::make_unique<DBTransactionHandler>(key, transactionRootPath_, std::move(services));
    }
    out = slot.get();
  }
  // Called without handlersLock_, so a slow start of one database does not hold up the others. It
  // runs on each call, which also means that a handler whose start failed is tried again the next
  // time.
  CZuError err = out->InitHandler();
  if (err.IsError()) return err.Push(FX_HERE);
  std::lock_guard<std::mutex> guard(deliveryLock_);
  auto it = deliveries_.find(key);
  if (it != deliveries_.end()) FollowHandler(it->second, *out);
  return CZuError::Success();
}

// The caller holds deliveryLock_. Brings the line into step with its handler, and starts it afresh
// only when the ids have a new meaning.
void TransactionMgr::FollowHandler(Delivery& d, const DBTransactionHandler& handler) {
  if (d.handler == &handler && d.renumberings == handler.Renumberings()) return;
  // A lastCompleted below 0 marks a line without a start. Otherwise a known handler counts as
  // renumbered when its count changed, and a newly seen one when its count is above 0. So a
  // completion that came in before any handler was seen keeps its place if there was no
  // renumbering.
  const bool renumbered = d.lastCompleted < 0 ||
                          (d.handler == &handler ? d.renumberings != handler.Renumberings()
                                                 : handler.Renumberings() > 0);
  d.handler = &handler;
  d.renumberings = handler.Renumberings();
  if (!renumbered) return;
  if (d.lastCompleted >= 0) {
    Utils::DbgLogger log;
    LM_LOG(log, 1, "Numbering of db [%s] started again: delivery goes on from [%lld]",
           handler.Key().toString().c_str(),
           static_cast<long long>(handler.CommittedTransactionId() + 1));
  }
  // A send still under way compares this number when it returns and then leaves the new line
  // alone.
  ++d.epoch;
  d.sending = false;
  d.inFlight.reset();
  // With 41 as the committed id, the next one Deliver asks for is 42.
  d.lastCompleted = handler.CommittedTransactionId();
}

CZuError TransactionMgr::AddTransaction(std::unique_ptr<Indexing::IdxLiveUpdateReq> req,
                                        int engineType, int64_t& id) {
  id = 0;
  if (req == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No transaction");
  const db_id_t key(tx::BackupSet(*req), tx::DbName(*req));
  DBTransactionHandler* handler = nullptr;
  CZuError err = getHandler(key, handler);
  if (!err.IsError()) err = handler->AddNewTransaction(*req, id);
  if (err.IsError()) return err.Push(FX_HERE);
  size_t queued = 0;
  // The transaction is already stored by now, so neither this hand-over nor a delivery that cannot
  // be queued turns the append into a failure.
  handler->PushTransactionToDB(std::move(req), queued);
  ScheduleDelivery(key, engineType, false);
  return CZuError::Success();
}

namespace {

// The argument of one delivery item.
struct DeliveryWork {
  // The pool calls a plain function with one pointer, so the item has to bring its manager along;
  // it need not be the one from Instance.
  TransactionMgr* manager;
  db_id_t key;
};

}  // namespace

// Calls that come while an item is waiting are merged into it: three appends in a burst make one
// item. Each transaction after the first is then sent when the one before it completes.
void TransactionMgr::ScheduleDelivery(const db_id_t& key, int engineType, bool announce) {
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    Delivery& d = deliveries_[key];
    d.nextEngineType = engineType;
    // Once asked for, the announcement stays due until an item picks it up; a later call without
    // it must not cancel it. The engine type, by contrast, is that of the latest call.
    d.announceUpToDate = d.announceUpToDate || announce;
    if (d.workQueued) return;
    d.workQueued = true;
  }
  auto* work = new DeliveryWork{this, key};
  if (workerPool_.doWork(Utils::OrderingKey32(key.toString()), DeliveryHelper, work, nullptr)
          .IsError()) {
    delete work;
    std::lock_guard<std::mutex> guard(deliveryLock_);
    // Without this the database would look queued for ever, and later calls would return early
    // without queuing anything.
    deliveries_[key].workQueued = false;
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Delivery of db [%s] could not be queued; its transactions wait on disk",
           key.toString().c_str());
  }
}

void* TransactionMgr::DeliveryHelper(void* arg) {
  // Takes the item over from the pool, so it is freed however the delivery ends.
  std::unique_ptr<DeliveryWork> work(static_cast<DeliveryWork*>(arg));
  work->manager->RunDelivery(work->key);
  return nullptr;
}

void TransactionMgr::RunDelivery(const db_id_t& key) {
  Utils::DbgLogger log;
  int engineType = 1;
  bool announce = false;
  std::unique_ptr<Indexing::IdxLiveUpdateReq> again;
  int againEngineType = 1;
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    Delivery& d = deliveries_[key];
    // Cleared before the work and not after it: an append that arrives from here on queues a new
    // item, where it would otherwise rely on one that may have looked already.
    d.workQueued = false;
    engineType = d.nextEngineType;
    announce = d.announceUpToDate;
    d.announceUpToDate = false;
    // The completion may have come in between the watch's mark and this item, in which case there
    // is nothing left to repeat. A copy is sent because a completion can free the original during
    // the send.
    if (d.resendDue && d.inFlight != nullptr) {
      again = std::make_unique<Indexing::IdxLiveUpdateReq>(*d.inFlight);
      // The repeat goes out with the engine type of the first send, which may differ from the
      // latest one asked for.
      againEngineType = d.engineType;
    }
    d.resendDue = false;
  }
  // At shutdown nothing new is sent: what is stored goes after the restart.
  if (stopping_.load()) return;
  if (again != nullptr) {
    LM_LOG(log, 0, "No completion of transaction [%lld] for db [%s] in time, sending it again",
           static_cast<long long>(tx::TransactionId(*again)), key.toString().c_str());
    // A failure is only logged: the transaction stays in flight and comes due again after another
    // overdue period.
    CZuError err = SendFromPool(key, *again, againEngineType);
    if (err.IsError())
      LM_LOG(log, 0, "Sending transaction [%lld] for db [%s] again failed: %s",
             static_cast<long long>(tx::TransactionId(*again)), key.toString().c_str(),
             err.AsString(kErrorFormatShort).c_str());
  }
  DBTransactionHandler* handler = nullptr;
  CZuError err = getHandler(key, handler);
  // After a repeat this normally returns at once, because the transaction is still in flight.
  if (!err.IsError()) err = Deliver(key, *handler, engineType, announce);
  if (err.IsError())
    LM_LOG(log, 0, "Transactions of db [%s] are stored and wait for their delivery: %s",
           key.toString().c_str(), err.AsString(kErrorFormatShort).c_str());
}

// The line is claimed under deliveryLock_, the transaction is read and sent without it, and the
// outcome is settled under it again. Whatever changed in between has to be checked at that point.
CZuError TransactionMgr::Deliver(const db_id_t& key, DBTransactionHandler& handler, int engineType,
                                 bool afterCompletion) {
  int64_t wanted = 0;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    Delivery& d = deliveries_[key];
    FollowHandler(d, handler);
    if (d.inFlight != nullptr || d.sending) return CZuError::Success();
    // inFlight is still empty while the handler reads, so this flag is what keeps a second
    // delivery from picking the same id.
    d.sending = true;
    wanted = d.lastCompleted + 1;
    epoch = d.epoch;
  }
  std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
  bool upToDate = false;
  CZuError err = handler.GetTransaction(wanted, next, upToDate);
  if (!err.IsError() && next != nullptr) {
    tx::SetDbName(*next, key.second);
    // In flight before it is sent: an index server may complete it before
    // the send returns, and its completion must find it.
    std::lock_guard<std::mutex> guard(deliveryLock_);
    Delivery& d = deliveries_[key];
    if (d.epoch != epoch) {
      // A replay took the delivery over meanwhile: its line counts, this
      // one is on disk.
      d.sending = false;
      return CZuError::Success();
    }
    // A copy, since next is still needed for the send and is given back to the handler if that
    // fails.
    d.inFlight = std::make_unique<Indexing::IdxLiveUpdateReq>(*next);
    d.engineType = engineType;
    d.sentAt = runtime::GetClock().Now();
  }
  if (!err.IsError() && next != nullptr) {
    Utils::DbgLogger log;
    LM_LOG(log, 3, "Sending transaction [%lld] for db [%s]",
           static_cast<long long>(tx::TransactionId(*next)), key.toString().c_str());
    err = SendFromPool(key, *next, engineType);
  }
  std::lock_guard<std::mutex> guard(deliveryLock_);
  Delivery& d = deliveries_[key];
  d.sending = false;
  // The line was taken over during the send, so neither success nor failure of the old one may
  // touch it.
  if (d.epoch != epoch) return CZuError::Success();
  // The ids are compared because the server may have completed the transaction although the send
  // reported an error. Then it is no longer in flight and must not be put back in line.
  if (next != nullptr && err.IsError() && d.inFlight != nullptr &&
      tx::TransactionId(*d.inFlight) == tx::TransactionId(*next)) {
    // Not sent: it stays first in line for the next delivery, which the
    // watch starts when nothing else does.
    d.inFlight.reset();
    size_t cached = 0;
    handler.PushTransactionToDB(std::move(next), cached);
    d.unsent = true;
    d.unsentAt = runtime::GetClock().Now();
  } else if (next == nullptr && err.IsError()) {
    // Not read (media could not be asked, a folder could not be read): the
    // watch starts the delivery again when nothing else does.
    d.unsent = true;
    d.unsentAt = runtime::GetClock().Now();
  }
  if (err.IsError()) return err.Push(FX_HERE);
  // Only a delivery that follows a completion announces this; an append or a pass of the watch
  // that finds nothing further stays quiet.
  if (upToDate && afterCompletion) {
    err = SendUpToDate(key, engineType, 0);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

CZuError TransactionMgr::SendUpToDate(const db_id_t& key, int engineType, int logLevel) {
  Indexing::TransactionsUpToDate upToDate;
  upToDate.setstring(1, 1, key.first, kUpToDateTag, kBackupSetHash);
  upToDate.setstring(2, 5, key.second, kUpToDateTag, kDatabaseNameHash);
  Utils::DbgLogger log;
  LM_LOG(log, logLevel, "No more transactions available for db [%s], sending up to date message",
         key.toString().c_str());
  CZuError err = SendFromPool(key, upToDate, engineType);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Moves the line on: with 42 in flight, its completion sets lastCompleted to 42 and the item
// queued below asks for 43.
CZuError TransactionMgr::HandleTransactionComplete(const db_id_t& key, int64_t id, int engineType) {
  Utils::DbgLogger log;
  if (!IsSafeKey(key)) return UnsafeKey(FX_HERE);
  bool countedBefore = false;
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    Delivery& d = deliveries_[key];
    if (d.inFlight != nullptr && tx::TransactionId(*d.inFlight) != id) {
      LM_LOG(log, 0, "Completion of transaction [%lld] for db [%s] ignored: [%lld] is in flight",
             static_cast<long long>(id), key.toString().c_str(),
             static_cast<long long>(tx::TransactionId(*d.inFlight)));
      // Nothing is queued here, because the completion of the transaction in flight, or its
      // resend, keeps the line moving.
      return CZuError::Success();
    }
    // Nothing in flight does not by itself mean a repeat. If the send of 42 failed after 41 but
    // the server got it, its completion finds the line empty, is above 41 and counts as new.
    countedBefore = d.inFlight == nullptr && id <= d.lastCompleted;
    if (countedBefore) {
      // Counted before (an index server acknowledges again what it had
      // applied): the line goes on from where it is.
      LM_LOG(log, 2, "Completion of transaction [%lld] for db [%s] was counted before",
             static_cast<long long>(id), key.toString().c_str());
    } else {
      d.inFlight.reset();
      d.lastCompleted = id;
    }
  }
  // A repeated completion still queues a delivery, in case the line stands idle, but asks for no
  // second up to date message.
  ScheduleDelivery(key, engineType, !countedBefore);
  return CZuError::Success();
}

// Takes deliveryLock_ itself, so it must not be called with it held. The floor keeps a very short
// limit from calling a send overdue before that much real time has passed.
runtime::Duration TransactionMgr::OverdueAfter() {
  std::lock_guard<std::mutex> guard(deliveryLock_);
  return runtime::AtLeastReal(resendLimit_, kResendRealFloor);
}

// Finds the databases that need a push: stored transactions that are due, a delivery that failed,
// or a completion that is late. They are gathered first and queued after the lock is released,
// since ScheduleDelivery locks it again.
void TransactionMgr::ResendOverdue() {
  std::vector<std::pair<db_id_t, int>> due;
  const runtime::Duration overdue = OverdueAfter();
  {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    const runtime::TimePoint now = runtime::GetClock().Now();
    for (auto& [key, d] : deliveries_) {
      if (d.storedDue && now >= d.storedDueAt) {
        // Cleared even when the line is already moving, since its completions then bring the
        // stored transactions along.
        d.storedDue = false;
        if (d.inFlight == nullptr && !d.sending) {
          due.emplace_back(key, d.nextEngineType);
          continue;
        }
      }
      // A failed delivery is tried again after a tenth of the limit, 60 s for one of 600 s. The
      // mark is cleared so that later passes do not repeat it; Deliver sets it again if the retry
      // fails too.
      if (d.inFlight == nullptr && d.unsent && !d.sending && now - d.unsentAt >= resendLimit_ / 10) {
        d.unsent = false;
        due.emplace_back(key, d.nextEngineType);
        continue;
      }
      if (d.inFlight == nullptr || now - d.sentAt < overdue) continue;
      // The period starts over here and not at the actual resend. Otherwise each pass would find
      // the transaction overdue again while the item waits for a worker.
      d.sentAt = now;
      d.resendDue = true;
      due.emplace_back(key, d.nextEngineType);
    }
  }
  for (const auto& [key, engineType] : due) {
    if (stopping_.load()) return;
    ScheduleDelivery(key, engineType, false);
  }
}

CZuError TransactionMgr::GetLatestTransactionId(const db_id_t& key, int64_t& out) {
  DBTransactionHandler* handler = nullptr;
  CZuError err = getHandler(key, handler);
  if (err.IsError()) return err.Push(FX_HERE);
  out = handler->GetLatestTransactionId();
  return CZuError::Success();
}

CZuError TransactionMgr::RollOverAllDBTransactionFolders(Indexing::RolloverLiveLogs& req) {
  Utils::DbgLogger log;
  std::vector<std::string> backupSets;
  CZuError result =
      CZuDirectory::Walk(transactionRootPath_, backupSets, 0, true, Utils::IdxDbDirWalker);
  LM_LOG(log, 0, "Rollover transaction folders request recieved");
  constexpr uint32_t kReqTag = Indexing::RolloverLiveLogs::kTag;
  // Taken by reference: the ids written below go into the caller's request, which serves as the
  // answer too.
  std::vector<WQMessageBase>& entries = req.getlistobject(1, 1, kReqTag, kDbTransactionsHash, true);
  std::map<db_id_t, size_t> index;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].getTagID() != kInfoTag) continue;
    // If the request names a database twice, emplace keeps the first entry, and only that one
    // receives an id.
    index.emplace(db_id_t(entries[i].getstring(1, 1, kInfoTag, kDbGroupHash),
                          entries[i].getstring(2, 5, kInfoTag, kDatabaseNameHash)),
                  i);
  }
  for (const std::string& backupSetPath : backupSets) {
    const std::string backupSet = CZuPath::GetBaseName(backupSetPath);
    std::vector<std::string> databases;
    result = CZuDirectory::Walk(backupSetPath, databases, 0, true, Utils::IdxDbDirWalker);
    for (const std::string& dbPath : databases) {
      const db_id_t key(backupSet, CZuPath::GetBaseName(dbPath));
      auto named = index.find(key);
      if (named == index.end()) continue;
      // The database's one handler rolls over: its readers see what is
      // stored after the rollover too.
      DBTransactionHandler* handler = nullptr;
      int64_t last = 0;
      result = getHandler(key, handler);
      if (!result.IsError()) result = handler->RollOverTransactionFolder(last);
      // An id of 0 leaves the request's entry as it came.
      if (!result.IsError() && last != 0)
        entries[named->second].setint64(3, 9, last, kInfoTag, kTransactionIdHash);
      if (result.IsError())
        LM_LOG(log, -1, "Can't rollover transaction folder for db [%s:%s] error [%s]",
               key.first.c_str(), key.second.c_str(), result.AsString(kErrorFormatShort).c_str());
    }
  }
  if (result.IsError()) return result.Push(FX_HERE);
  return CZuError::Success();
}

CZuError TransactionMgr::PushTransactionsForDbAsync(const db_id_t& db, int64_t startTransactionId,
                                                    uint32_t restoreFromTime,
                                                    App::IdxDbEngineType engineType) {
  // The same key as the database's deliveries use, so WaitForDeliveries waits for a queued replay
  // as well when the database has a delivery entry.
  const uint32_t key = Utils::OrderingKey32(db.toString());
  auto* info = new transaction_info_t(db, startTransactionId, restoreFromTime, engineType);
  info->manager = this;
  Utils::DbgLogger log;
  if (workerPool_.doWork(key, PushTransactionsForDbHelper, info, nullptr).IsError()) {
    LM_LOG(log, -1, "Replay of db [%s] from transactionId [%lld] could not be queued",
           db.toString().c_str(), static_cast<long long>(startTransactionId));
    // Freed here only when the item was not queued; otherwise the helper owns it.
    delete info;
    return CZuError::Success();
  }
  LM_LOG(log, 1, "Replay of live-update transactions queued for DB [%s] from transactionId [%lld]",
         db.toString().c_str(), static_cast<long long>(startTransactionId));
  return CZuError::Success();
}

void* TransactionMgr::PushTransactionsForDbHelper(void* arg) {
  std::unique_ptr<transaction_info_t> info(static_cast<transaction_info_t*>(arg));
  TransactionMgr* manager = info->manager != nullptr ? info->manager : Instance();
  CZuError err = manager->PushTransactionsForDb(info->db, info->startTransactionId,
                                                   info->restoreFromTime, info->engineType);
  // The worker has no caller to return an error to, so the log is where it ends up.
  if (err.IsError()) {
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Error [%s] in pushing transactions for db [%s] starting from transactionId [%lld]",
           err.AsString().c_str(), info->db.toString().c_str(),
           static_cast<long long>(info->startTransactionId));
  }
  return nullptr;
}

// Sends only the first transaction of the replay. The others follow one by one as completions
// arrive, through the same line as ordinary deliveries.
CZuError TransactionMgr::PushTransactionsForDb(const db_id_t& db, int64_t startTransactionId,
                                               uint32_t restoreFromTime,
                                               App::IdxDbEngineType engineType) {
  const int engine = static_cast<int>(engineType);
  DBTransactionHandler* handler = nullptr;
  CZuError err = getHandler(db, handler);
  if (err.IsError()) return err.Push(FX_HERE);
  // A start of 0 or below means from the first id on.
  const int64_t start = startTransactionId > 0 ? startTransactionId : 1;
  // With 41 as the latest id, a replay from 42 has nothing to send: the server is told so and the
  // delivery line stays as it is.
  if (handler->GetLatestTransactionId() < start) {
    err = SendUpToDate(db, engine, -1);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  // Ids no folder here tells of are asked of media first; whatever media
  // does, the replay hands out what is stored.
  err = handler->LoadTransactions(start, restoreFromTime);
  if (err.IsError()) {
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Replay of db [%s] from [%lld] goes on with what is stored: %s",
           db.toString().c_str(), static_cast<long long>(start),
           err.AsString(kErrorFormatShort).c_str());
  }
  std::unique_ptr<Indexing::IdxLiveUpdateReq> first;
  bool upToDate = false;
  err = handler->GetTransaction(start, first, upToDate);
  // Neither a transaction nor the end of the log is turned into an error here, before the line is
  // touched, so a replay that cannot start leaves the current delivery running.
  if (!err.IsError() && first == nullptr && !upToDate)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Can't find transaction id [%lld] ",
                                  static_cast<long long>(start));
  if (err.IsError()) return err.Push(FX_HERE);
  if (upToDate) {
    err = SendUpToDate(db, engine, -1);
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
  tx::SetDbName(*first, db.second);
  // The original moves into the delivery, where a quick completion may free it while the send is
  // still using its message.
  auto copy = std::make_unique<Indexing::IdxLiveUpdateReq>(*first);
  {
    // The replay takes the delivery over: what was in flight is forgotten
    // and the replay's first one is in flight from now on.
    std::lock_guard<std::mutex> guard(deliveryLock_);
    Delivery& d = deliveries_[db];
    ++d.epoch;
    d.sending = false;
    d.inFlight = std::move(first);
    // A replay from 10 sets this to 9, with 10 in flight; its completion then makes 11 the next
    // one. The value may fall below ids completed earlier, which is what lets them be sent again.
    d.lastCompleted = start - 1;
    d.engineType = engine;
    d.sentAt = runtime::GetClock().Now();
  }
  Utils::DbgLogger log;
  LM_LOG(log, 3, "Sending transaction [%lld] for db [%s]",
         static_cast<long long>(tx::TransactionId(*copy)), db.toString().c_str());
  // A failed send leaves it in flight for the resend watch.
  err = SendFromPool(db, *copy, engine);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
