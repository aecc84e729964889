// TransactionMgr: the process's entry to live-update transactions. It keeps
// one DBTransactionHandler per database, numbers and stores each new
// transaction through it and delivers the stored transactions of a database
// to its index server strictly one at a time: a transaction is sent only
// when none of the database is in flight, the index server's completion of
// the one in flight releases the next, and the completion of the last one
// is answered with Indexing::TransactionsUpToDate. A transaction whose send
// failed stays first in line for the database's next transaction or
// completion; one in flight whose completion is overdue (resend limit, on
// the clock seam) is sent again.
//
// Ownership: Instance() is made on first use and never destroyed; tests
// make their own. Handlers replaced by a rollover are kept (emptied) until
// the manager goes. Threads: the dispatcher's calls run on the host's
// callback thread; audits run on the pool "TransactionManager"; the resend
// watch runs on its own thread. Every database name taken from a message
// must be a safe path name, else error 22 and nothing is touched.
// Lock order: handlersLock_, then deliveryLock_, then a handler's locks.
// No lock is held while a message is sent.
#pragma once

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
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "runtime/critical_section.h"
#include "runtime/thread_pool.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/transaction_updater.h"

namespace I2 {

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
  // Ends the resend watch (the service's shutdown; the destructor too).
  void StopResendWatch();
  // Waits for the audits queued so far (at most limitSeconds; negative: no
  // limit) and accepts no more.
  void WaitForAudits(int limitSeconds);

  // Numbers, stores and delivers req; id = its number. Success once it is
  // stored, also when its first send failed (it is delivered later).
  [[nodiscard]] CZuError AddTransaction(std::unique_ptr<Indexing::IdxLiveUpdateReq> req,
                                        int engineType, int64_t& id);
  // The index server applied id: counts when id is the one in flight or
  // nothing is in flight; then the next transaction is sent, or
  // TransactionsUpToDate when none is stored.
  [[nodiscard]] CZuError HandleTransactionComplete(const db_id_t& key, int64_t id, int engineType);
  // Starts a new folder for each database named in req that has a folder on
  // disk and fills in its last id (first entry of a name only).
  [[nodiscard]] CZuError RollOverAllDBTransactionFolders(Indexing::RolloverLiveLogs& req);
  [[nodiscard]] CZuError GetLatestTransactionId(const db_id_t& key, int64_t& out);
  // The message stays the caller's.
  [[nodiscard]] CZuError SendMessageToIndexServer(const db_id_t& key, WQMessageBase& msg,
                                                  int engineType);
  [[nodiscard]] CZuError PushJobForWorkerThread(void* (*body)(void*), void* arg);

  // Queues the replay of key's stored live-update transactions from
  // transactionId on (restoreArg is handed on with it) and returns at once.
  // Until the replay is built the request is only recorded in the log:
  // "Replay of live-update transactions queued for DB [<group>:<name>] from
  // transactionId [<id>] arg [<arg>] engine [<type>]".
  [[nodiscard]] CZuError PushTransactionsForDbAsync(const db_id_t& key, int64_t transactionId,
                                                    uint32_t restoreArg, int engineType);
  // Sends again each transaction in flight longer than the resend limit.
  void ResendOverdue();
  void SetResendLimit(runtime::Duration limit);
  // The transaction of key in flight (0 when none).
  int64_t InFlight(const db_id_t& key);

  std::string GetClientName() const { return clientName_; }
  std::string GetTransactionRootPath() const { return transactionRootPath_; }
  ITransactionUpdater* GetTransactionUpdater() const { return updater_.get(); }

  static constexpr std::chrono::minutes kDefaultResendLimit{10};
  // [Indexing] setting: the resend limit in seconds, read by Initialize.
  static constexpr char kResendSecondsSetting[] = "LIVE_UPDATE_RESEND_SECS";

 private:
  struct Delivery {
    int64_t lastCompleted = -1;  // -1: not known yet
    std::unique_ptr<Indexing::IdxLiveUpdateReq> inFlight;
    int engineType = 1;
    runtime::TimePoint sentAt;
    bool sending = false;  // a send of the next one is under way
  };

  CZuError getHandler(const db_id_t& key, DBTransactionHandler*& out);
  void clearDbFromCache(const db_id_t& key);
  // Sends the next transaction of key when none is in flight; on the
  // completion road an empty line is answered with TransactionsUpToDate.
  CZuError Deliver(const db_id_t& key, DBTransactionHandler& handler, int engineType,
                   bool afterCompletion);
  CZuError SendUpToDate(const db_id_t& key, int engineType);
  void WatchLoop();

  std::string clientName_;
  std::string transactionRootPath_;
  std::unique_ptr<ITransactionUpdater> updater_;
  Sender sender_;
  TxThreadPool workerPool_;

  TxCriticalSection handlersLock_;
  std::map<db_id_t, std::unique_ptr<DBTransactionHandler>> handlers_;  // guards: handlersLock_
  std::vector<std::unique_ptr<DBTransactionHandler>> replaced_;        // guards: handlersLock_

  std::mutex deliveryLock_;
  std::map<db_id_t, Delivery> deliveries_;  // guards: deliveryLock_
  runtime::Duration resendLimit_ = kDefaultResendLimit;  // guards: deliveryLock_

  std::mutex watchLock_;
  std::condition_variable watchCv_;
  bool stopWatch_ = false;  // guards: watchLock_
  std::thread watch_;
};

}  // namespace I2
