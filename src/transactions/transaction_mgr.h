// TransactionMgr: the process's entry to live-update transactions. It keeps
// one DBTransactionHandler per database, numbers and stores each new
// transaction through it and delivers the stored transactions of a database
// to its index server strictly one at a time: a transaction is sent only
// when none of the database is in flight, the index server's completion of
// the one in flight releases the next, and the completion of the last one
// is answered with Indexing::TransactionsUpToDate. A transaction whose send
// failed stays first in line for the database's next transaction or
// completion, or the resend watch's next look when neither comes; one in
// flight whose completion is overdue (resend limit, on the clock seam, and
// never less than kResendRealFloor of real time under a time scale: the index
// server's storing costs real time) is sent again. At the service's start
// (DeliverStored) every database stored here is due a resend limit later:
// what the previous run stored and did not see applied (a send its stop cut,
// one stored while it stopped, one whose completion was lost) then goes from
// the committed id + 1 without waiting for the database's next transaction,
// a completion or a replay. Not at once: the index server may still owe the
// previous run a completion, which it delivers once this run listens, and
// sending the next one before it would put two in flight. A replay (PushTransactionsForDbAsync) sends a
// database's stored transactions again from a given id, restoring missing
// folders from media first; it takes the database's delivery over.
//
// Ownership: Instance() is made on first use and never destroyed; tests
// make their own. A database keeps its one handler until the manager goes
// (a rollover rolls it over in place, so every reader of it sees what is
// stored after the rollover). Threads: the dispatcher's calls run on the host's
// callback thread and only store, count and hand a database's delivery
// (reloads from disk, restores, connects and sends) to the pool
// "TransactionManager" as a keyed item, so nothing slow runs on a
// callback; a database's deliveries and replays run one after another
// there (keyed by the database), audits unkeyed; the resend watch runs on
// its own thread and only hands overdue transactions to those items, which
// start no send once the watch is stopped. Every database name taken from a message
// must be a safe path name, else error 22 and nothing is touched.
// Lock order: handlersLock_, then deliveryLock_, then a handler's locks.
// No lock is held while a message is sent.
//
// What the service answers on the callback (service
// live_update_requests.cpp): a live update or an erase browse request (made
// into a transaction) with status 5 and the new id once it is stored (3 when
// it could not be stored); a latest-id query with the database's last id (0
// on failure); a rollover with the request filled in. An index server's
// completion counts only from a machine the site lists as that database's
// index server for the engine type.
//
// The manager is started by the service start with the live-logs root and
// this machine's client name. The in-flight state is kept per database pair
// by the manager; when the database's handler has started its numbering
// again by the reset rule, the record follows it: what was counted or in
// flight belongs to the old numbering and is dropped, and the line starts
// again above the handler's committed id. Resume rule: a manager that starts
// (or a record that follows a renumbered handler) sends from the committed id
// the central server holds + 1; that id may lag what the index server
// applied, so applied transactions can go again, and the index server
// acknowledges an id it had applied with its completion without applying it
// again; a completion for an id at or below the one already counted, with
// nothing in flight, never moves the line back and sends what is next, if
// anything.
//
// A replay (on the pool keyed by the CRC-32 of the database's text shifted
// right by one) answers TransactionsUpToDate when nothing is stored from its
// id; else ids from it that no folder here tells of are asked of the archive
// files the central server lists for the database's live logs
// (RestoreTransactions, through TXRestoreFiles with existing files kept: a
// restore writes only into the database's folder and never replaces a file
// here; what it does not bring back is stepped over, named in a line), and
// the replay takes the database's delivery over: what was in flight is
// forgotten and its first transaction is sent and in flight. A database new
// to this machine that the central server knows is seeded
// (CopyTransactionFromBackupset) from its backup set's own folder
// (I2::Utils::CopyMissingFiles: owner-only copies, no link followed,
// nothing replaced), else from media, the folders on disk (an empty newest
// folder N meaning last id N - 1) or the committed id; a seed past the
// reset limit resets once, and when the second pass would reset again it
// numbers from 1. Erases are audited at the central server
// (genericAudit, at most 100 paths) on the pool "TransactionManager";
// committed ids are read and stored through I2::TransactionUpdaterTS.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/db_keys.h"
#include "foundation/error.h"
#include "indexutils/idx_db_engine_type.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "runtime/critical_section.h"
#include "runtime/thread_pool.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/transaction_updater.h"

namespace I2 {

class TransactionMgr;

// The argument of one replay work item: made by PushTransactionsForDbAsync,
// owned and destroyed by the worker.
struct transaction_info_t {
  transaction_info_t(const db_id_t& db, const int64_t& startTransactionId,
                     const uint32_t& restoreFromTime, const App::IdxDbEngineType& engineType)
      : db(db),
        startTransactionId(startTransactionId),
        restoreFromTime(restoreFromTime),
        engineType(engineType) {}
  db_id_t db;
  int64_t startTransactionId;
  uint32_t restoreFromTime;  // handed to the restore of missing folders
  App::IdxDbEngineType engineType;
  TransactionMgr* manager = nullptr;  // the queueing manager (null: Instance())
};

class TransactionMgr {
 public:
  // Sends one message to the index server of a database for an engine type.
  using Sender = std::function<CZuError(const db_id_t&, WQMessageBase&, int)>;

  TransactionMgr();
  ~TransactionMgr();
  TransactionMgr(const TransactionMgr&) = delete;
  TransactionMgr& operator=(const TransactionMgr&) = delete;

  // The process's manager, made on the first call (from the start-up).
  static TransactionMgr* Instance();

  // Keeps both strings, makes the central-server updater, starts the pool
  // and the resend watch. A second call changes nothing.
  [[nodiscard]] CZuError Initialize(const std::string& root, const std::string& clientName);
  // The same with the updater and the sender given (tests); a null sender
  // sends through the index-server session cache. No resend watch runs.
  [[nodiscard]] CZuError Initialize(const std::string& root, const std::string& clientName,
                                    std::unique_ptr<ITransactionUpdater> updater, Sender sender);
  // Makes every database whose folder under the live-logs root a handler
  // numbered (it holds the properties file) due a
  // resend limit from now (the limit the resend watch gives one in flight):
  // the watch then starts its delivery as its next transaction would
  // (engine type 1, that of live updates) unless something started it
  // first; what is stored above the id the central server holds goes;
  // nothing goes for a database that is up to date. Called by the service
  // start. A root not made yet holds nothing; one that cannot be listed
  // whole is logged, and the databases missed wait for their next
  // transaction or replay.
  void DeliverStored();
  // Ends the resend watch and lets delivery items start no more sends (the
  // service's shutdown; the destructor too). Never waits for a send.
  void StopResendWatch();
  // Waits until no delivery or replay item of any database known here is
  // queued or running, at most limit (clock time) for each; true when none is.
  bool WaitForDeliveries(std::chrono::milliseconds limit);
  // Waits for the audits queued so far (at most limitSeconds; negative: no
  // limit) and accepts no more.
  void WaitForAudits(int limitSeconds);
  // The shutdown's wait, after StopResendWatch: until nothing is queued or
  // running on the pool, or every item still running is inside a send to an
  // index server (cut safely: the transaction stays stored and goes again
  // after the restart) and every item still queued is a delivery (which
  // sends nothing once stopping; it may wait behind such a send), at most
  // limit (clock time). True when it ended so.
  bool WaitForStepsToEnd(runtime::Duration limit);

  // Numbers, stores and queues req; id = its number. Success once it is
  // stored; its delivery runs on the pool.
  [[nodiscard]] CZuError AddTransaction(std::unique_ptr<Indexing::IdxLiveUpdateReq> req,
                                        int engineType, int64_t& id);
  // The index server applied id: counts when id is the one in flight or
  // nothing is in flight (an id counted before never moves the line back);
  // then the pool sends the next transaction, or TransactionsUpToDate when
  // none is stored.
  [[nodiscard]] CZuError HandleTransactionComplete(const db_id_t& key, int64_t id, int engineType);
  // Starts a new folder for each database named in req that has a folder on
  // disk and fills in its last id (first entry of a name only). A delivery
  // that could not read its next transaction is started again by the watch
  // a look's interval later, as one whose send failed.
  [[nodiscard]] CZuError RollOverAllDBTransactionFolders(Indexing::RolloverLiveLogs& req);
  [[nodiscard]] CZuError GetLatestTransactionId(const db_id_t& key, int64_t& out);

  // Queues the replay of db's stored transactions from startTransactionId
  // on the pool, keyed by the CRC-32 of the database's text shifted right by
  // one; success once queued. A failed replay is only logged.
  [[nodiscard]] CZuError PushTransactionsForDbAsync(const db_id_t& db, int64_t startTransactionId,
                                                    uint32_t restoreFromTime,
                                                    App::IdxDbEngineType engineType);
  // The work item's body: takes the transaction_info_t* over; null.
  static void* PushTransactionsForDbHelper(void* arg);
  // The replay itself: TransactionsUpToDate when nothing is stored from
  // startTransactionId on; else the handler loads from it (missing folders
  // asked of media first; a failed restore is logged and the replay goes
  // on with what is stored), whatever was in flight is forgotten and the
  // first stored one is sent and marked in flight; completions then send
  // the rest.
  [[nodiscard]] CZuError PushTransactionsForDb(const db_id_t& db, int64_t startTransactionId,
                                               uint32_t restoreFromTime,
                                               App::IdxDbEngineType engineType);
  // The message stays the caller's. Error 22 before Initialize.
  [[nodiscard]] CZuError SendMessageToIndexServer(const db_id_t& key, WQMessageBase& msg,
                                                  int engineType);
  [[nodiscard]] CZuError PushJobForWorkerThread(void* (*body)(void*), void* arg);

  // Hands each transaction in flight longer than the resend limit to its
  // database's delivery item to be sent again, and starts the delivery of
  // each database whose last send failed a look's interval (a tenth of the
  // limit) ago: stored transactions do not wait for a next one or a
  // completion that may never come.
  void ResendOverdue();
  void SetResendLimit(runtime::Duration limit);
  // How long a completion may take before its transaction goes again: the
  // resend limit, raised on a sped-up real clock to kResendRealFloor.
  runtime::Duration OverdueAfter();
  // The transaction of key in flight (0 when none).
  int64_t InFlight(const db_id_t& key);

  std::string GetClientName() const { return clientName_; }
  std::string GetTransactionRootPath() const { return transactionRootPath_; }
  ITransactionUpdater* GetTransactionUpdater() const { return updater_.get(); }

  static constexpr std::chrono::minutes kDefaultResendLimit{10};
  static constexpr std::chrono::seconds kResendRealFloor{10};
  // [Indexing] setting: the resend limit in seconds, read by Initialize.
  static constexpr char kResendSecondsSetting[] = "LIVE_UPDATE_RESEND_SECS";

 private:
  struct Delivery {
    int64_t lastCompleted = -1;  // -1: not known yet
    std::unique_ptr<Indexing::IdxLiveUpdateReq> inFlight;
    int engineType = 1;
    runtime::TimePoint sentAt;
    bool sending = false;  // a send of the next one is under way
    bool workQueued = false;        // a delivery item is queued, not started
    bool announceUpToDate = false;  // a completion counted: an empty line is told
    bool resendDue = false;         // the one in flight is overdue
    // The last send failed (nothing in flight): the watch starts the
    // delivery again once a look's interval has passed since unsentAt.
    bool unsent = false;
    runtime::TimePoint unsentAt;
    // Stored by an earlier run: the watch starts its delivery at storedDueAt.
    bool storedDue = false;
    runtime::TimePoint storedDueAt;
    int nextEngineType = 1;         // for the next delivery item
    uint64_t epoch = 0;    // grows when a replay or a renumbering takes the delivery over
    // The handler whose numbering the record follows (kept alive by the
    // manager) and how often it had renumbered.
    const DBTransactionHandler* handler = nullptr;
    uint64_t renumberings = 0;
  };

  CZuError getHandler(const db_id_t& key, DBTransactionHandler*& out);
  // Makes d follow handler: when handler numbers anew (a reset, at its own
  // initialisation or since d last saw it), what d counted and had in
  // flight belongs to the old numbering and is dropped; the line starts
  // again above the handler's committed id. Caller holds deliveryLock_.
  static void FollowHandler(Delivery& d, const DBTransactionHandler& handler);
  // SendMessageToIndexServer from a pool item, counted in sendsUnderWay_.
  CZuError SendFromPool(const db_id_t& key, WQMessageBase& msg, int engineType);
  // Sends the next transaction of key when none is in flight; on the
  // completion road an empty line is answered with TransactionsUpToDate.
  CZuError Deliver(const db_id_t& key, DBTransactionHandler& handler, int engineType,
                   bool afterCompletion);
  // Tells the index server that key has nothing more, logged at logLevel
  // (0 on the completion road, the error level for a replay).
  CZuError SendUpToDate(const db_id_t& key, int engineType, int logLevel);
  // Queues the database's delivery item unless one is queued and not
  // started; announce: a completion was counted.
  void ScheduleDelivery(const db_id_t& key, int engineType, bool announce);
  // The delivery item's body: takes its argument over; null.
  static void* DeliveryHelper(void* arg);
  // Sends an overdue transaction again, then the next one when none is in
  // flight. Runs on the pool.
  void RunDelivery(const db_id_t& key);
  // Delivery items queued and not started.
  size_t DeliveriesQueued();
  void WatchLoop();

  std::string clientName_;
  std::string transactionRootPath_;
  std::unique_ptr<ITransactionUpdater> updater_;
  Sender sender_;
  TxThreadPool workerPool_;

  TxCriticalSection handlersLock_;
  std::map<db_id_t, std::unique_ptr<DBTransactionHandler>> handlers_;  // guards: handlersLock_

  std::mutex deliveryLock_;
  std::map<db_id_t, Delivery> deliveries_;  // guards: deliveryLock_
  runtime::Duration resendLimit_ = kDefaultResendLimit;  // guards: deliveryLock_

  std::atomic<bool> stopping_{false};  // set once by StopResendWatch
  std::atomic<size_t> sendsUnderWay_{0};  // pool items inside SendMessageToIndexServer
  std::mutex watchLock_;
  std::condition_variable watchCv_;
  bool stopWatch_ = false;  // guards: watchLock_
  std::thread watch_;
};

}  // namespace I2
