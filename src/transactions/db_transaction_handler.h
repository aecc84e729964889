// DBTransactionHandler: the live-update transactions of one index database.
// It numbers each new transaction, appends it to the current folder's
// "transactions.al" under <live-logs root>/<backup set>/<database>, keeps
// ".liveLogProps" (current folder, last id), resynchronises its numbering
// with the id the central server holds, and hands out the stored
// transactions in id order from its pending queue, reading them back from
// disk when they are not queued. Sending is the manager's business.
//
// Ownership: made and kept by the TransactionMgr; queued messages belong to
// the queue. Threads: the host's callback thread and the manager's workers;
// an append writes its properties' temporary before the record is synced,
// syncs both at once (CZuFile::FlushTogether: the temporary on the
// foundation library's sync thread) and, once the record is durable, puts
// the properties in place (FXFile::PutSyncedInPlace: rename, fsync the
// folder).
// Lock order: loadLock_, then handlerLock_ (both re-entrant), then the
// queue's own lock and loadedLock_ (leaves). initialised_ and lastId_ are read without a lock.
// Failures: CZuError with this handler's locations; see each operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/db_keys.h"
#include "foundation/error.h"
#include "indexutils/generic_audit.h"
#include "messages/message_classes.h"
#include "runtime/critical_section.h"
#include "shipping/published_file.h"
#include "transactions/transaction_queue.h"
#include "transactions/transaction_updater.h"

namespace I2 {

// What a handler uses of its manager.
struct TransactionHandlerServices {
  ITransactionUpdater* updater = nullptr;  // not owned; outlives the handler
  std::string clientName;                  // this machine, for the erase audit
  // Takes an erase audit over and sends it on a worker.
  std::function<void(std::unique_ptr<Utils::genericAudit>)> sendAudit;
};

// Above this many transactions on either side the numbering starts again.
inline constexpr int64_t kTransactionIdResetLimit = 100000;

class DBTransactionHandler {
 public:
  // Touches no file. key's two strings must be safe path names (the manager
  // checks them).
  DBTransactionHandler(const db_id_t& key, const std::string& liveLogsRoot,
                       TransactionHandlerServices services);
  DBTransactionHandler(const DBTransactionHandler&) = delete;
  DBTransactionHandler& operator=(const DBTransactionHandler&) = delete;

  const db_id_t& Key() const { return dbId_; }
  const std::string& Directory() const { return dbDirectory_; }
  // The properties file of the database folder dbDirectory: a folder that
  // has one was numbered by a handler.
  static std::string PropertiesPath(const std::string& dbDirectory);

  // Makes the database directory and current folder, reads or rebuilds the
  // properties (the highest id on disk, in whatever folder, wins; a torn
  // last record of the newest folder is cut off, a damaged one inside it
  // skipped; a newer folder a cut rollover left is taken up, or removed
  // when the numbering went on past it: RemoveCutRolloverLeftovers) and
  // applies the central server's id and the reset rule; ids up to the last
  // one that the current folder does not hold are recorded there as passed
  // (RecordJump). A folder that cannot be read, or a reset whose removal of
  // the old numbering fails, fails it; it is tried again at the next use.
  // Returns at once once it has succeeded.
  [[nodiscard]] CZuError InitHandler();
  // Numbers req (field 2), appends it and records the id; id = the number.
  // The record and the properties' temporary are synced together, then the
  // properties put in place. A failed append or flush gives the id back
  // (unless its record cannot be cut off again);
  // properties that cannot be written leave the stored record counted (a
  // restart takes its id from the folder). Starts the erase audit. req
  // stays the caller's.
  [[nodiscard]] CZuError AddNewTransaction(Indexing::IdxLiveUpdateReq& req, int64_t& id);
  // Queues req; queued = the queue's size after it.
  void PushTransactionToDB(std::unique_ptr<Indexing::IdxLiveUpdateReq> req, size_t& queued);
  // The transaction numbered id: upToDate (and the queue emptied) when id is
  // above the last id; else next = that transaction, read back from disk
  // when the queue does not start at or below it. When its record on disk
  // was damaged (skipped while reading), next = the stored one after it;
  // when no stored one follows up to the last id, upToDate. Error 1001 when
  // the folders do not account for it.
  [[nodiscard]] CZuError GetTransaction(int64_t id,
                                        std::unique_ptr<Indexing::IdxLiveUpdateReq>& next,
                                        bool& upToDate);
  int64_t GetLatestTransactionId() const { return lastId_.load(); }
  // The id the central server held at initialisation (0 when unknown).
  int64_t CommittedTransactionId() const { return committedId_.load(); }
  // How often the reset rule started this handler's numbering again.
  uint64_t Renumberings() const { return renumberings_.load(); }
  // Queues the stored transactions from fromId on.
  [[nodiscard]] CZuError LoadTransactions(int64_t fromId, unsigned int restoreFromTime);
  // Queues the stored transactions from fromId on and adds their runs of
  // ids (LoadTransactionFolder), folder by folder from the newest down to
  // the first whose first stored id is at or below fromId: a folder is not
  // taken to begin with the id it is named after. Folders numbered above
  // the last id (one a rollover is making) are passed over. Damaged
  // records after a folder's last accounted id stand for the ids after it,
  // up to the first the newer folder accounts for (the last id for the
  // newest). An error when the database folder or a folder read cannot be
  // read.
  [[nodiscard]] CZuError LoadTransactionsInt(int64_t fromId, TransactionRange& ranges);
  // Whether ranges hold every id from from to to: a run that begins at or
  // below from, and each next run beginning at most one past what the runs
  // before it hold.
  static bool IsTransactionRangeComplete(int64_t from, int64_t to, const TransactionRange& ranges);
  // Deletes every queued transaction.
  void DropQueued();

  // Storage of the transaction log. The properties are published durably.
  [[nodiscard]] CZuError WriteProperties();
  [[nodiscard]] CZuError ReadProperties();
  [[nodiscard]] CZuError CreateNewTransactionFolder(int64_t folder);
  [[nodiscard]] CZuError RollOverTransactionFolder(int64_t& lastId);
  // What LoadTransactionFolder found in a folder.
  struct FolderRead {
    int64_t firstStored = 0;     // its first readable transaction id (0: none)
    int64_t firstAccounted = 0;  // the lowest id its runs hold (0: none)
    int64_t lastAccounted = 0;   // the highest id its runs hold
    int64_t damagedAtEnd = 0;    // records skipped as damaged after that id
  };
  // Queues the transactions of a folder from startId on and adds to ranges
  // each run of ids it accounts for. Inside one file ids rise by one (a
  // failed append is cut off and its id given again), so a gap between two
  // readable records is damage or a jump, and counts, with its line; a
  // recorded jump (a header record after the first: RecordJump) accounts
  // for the ids it passed. Damaged records first in the folder stand for
  // the ids right below its first readable one, back to the folder's
  // number at most. A torn or damaged end is skipped, not an error; a
  // folder without its file holds nothing.
  [[nodiscard]] CZuError LoadTransactionFolder(const std::string& folderPath, int64_t startId,
                                               TransactionRange& ranges, FolderRead& read);
  // The newest folder and the highest transaction id in it (0 when it holds
  // none); a torn last record of that folder is cut off, a damaged record
  // inside it skipped. An error when the folder cannot be listed or read.
  [[nodiscard]] CZuError FindMaxTransactionAndFolderIdFromDisk(int64_t& maxId, int64_t& folder);
  // The highest id stored on disk (or passed by a recorded jump), whatever
  // folder holds it (holder; both 0 when none does), and the newest folder.
  // Empty folders are passed over; a folder holding only damaged records
  // counts one id a record from its own number. The newest folder's torn
  // end is cut off; an older one's counts as damaged.
  [[nodiscard]] CZuError FindHighestStoredId(int64_t& highest, int64_t& holder, int64_t& newest);

  // Erase audit.
  static int64_t GetUserId(WQMessageBase& browseRequest);
  static void* ErasePathAuditTrail(void* audit);

 private:
  // The transaction folders of dbDirectory, newest first, with their
  // numbers (names that read as 0 or below are left out).
  static CZuError ListFolders(const std::string& dbDirectory,
                              std::vector<std::pair<int64_t, std::string>>& folders);
  // afterReset: the second pass of a reset, which never resets again.
  CZuError InitLocked(bool afterReset);
  // An earlier release, cut in a rollover between making its folder N and
  // putting its properties in place, numbered on in the folder current the
  // properties name: it left N empty while its ids went to N and past. Each
  // newest folder N above current that holds nothing but a header while
  // numbered (the highest id given) is N or above is removed durably and
  // logged, and newest is the newest folder then. A newest folder N above
  // numbered is left: a rollover cut in this release, taken up. A removal
  // that fails is logged and ends it, removedAll false (the next start
  // tries again). Caller holds handlerLock_.
  CZuError RemoveCutRolloverLeftovers(int64_t current, int64_t numbered, int64_t& newest,
                                      bool& removedAll);
  // Records in the file of folder, the current one, durably, that the
  // numbering went on past numbered (a header record naming numbered + 1),
  // unless the file accounts for numbered already: the ids up to it that
  // are not stored there were numbered elsewhere (the central server's id
  // was higher, or the database was seeded at it). Caller holds
  // handlerLock_.
  CZuError RecordJump(int64_t folder, int64_t numbered);
  // Seeds a database new to this machine: copies what its folder lacks of
  // the backup set's own folder and takes the last id from the copied
  // properties; without that folder the ids come from media (when the
  // central server knows some), the folders on disk, or committed
  // (seededAt = committed then: nothing is stored below it here).
  CZuError CopyTransactionFromBackupset(int64_t committed, int64_t& seededAt);
  // Restores the database's folders from the archive files the central
  // server lists for its live logs from restoreFromTime on, into the
  // database's folder only, keeping every file that is here. Success when
  // no archive file is listed; error 22 when a restore step fails.
  CZuError RestoreTransactions(unsigned int restoreFromTime);
  void SetLastId(int64_t id);
  // Whether the last complete load, its line still queued, accounted for id.
  bool Loaded(int64_t id);
  void SetLoaded(int64_t first, int64_t last);
  // Writes the properties, with lastId as their last id, into props's
  // temporary file (neither synced nor in place yet); the tracker must
  // match the properties' own last id. Caller holds handlerLock_.
  CZuError StageProperties(int64_t lastId, PublishedFile& props);
  // Logs that the properties could not be written; err, pushed.
  CZuError PropertiesNotWritten(CZuError err) const;
  void StartEraseAudit(Indexing::IdxLiveUpdateReq& req);

  const db_id_t dbId_;
  const std::string dbDirectory_;
  const TransactionHandlerServices services_;
  TxCriticalSection handlerLock_;  // guards properties_, currentLogFile_, the tracker, the files
  TxCriticalSection loadLock_;     // serialises loads from disk
  std::string currentLogFile_;                 // guards: handlerLock_
  Indexing::LiveLogsProps properties_;         // guards: handlerLock_
  int64_t transactionIdTracker_ = 0;           // guards: handlerLock_
  std::atomic<int64_t> committedId_{0};        // written under handlerLock_
  std::atomic<int64_t> lastId_{0};             // field 2 of properties_, written under handlerLock_
  std::atomic<bool> initialised_{false};       // written under handlerLock_
  std::atomic<uint64_t> renumberings_{0};      // written under handlerLock_
  // The ids first..last of the last complete load, of which the queue
  // holds every readable one (first above last: none since the queue was
  // emptied).
  struct LoadedIds {
    int64_t first = 1;
    int64_t last = 0;
  };
  std::mutex loadedLock_;  // a leaf
  LoadedIds loaded_;       // guards: loadedLock_
  TransactionQueue pendingQueue_;
};

// One audit line: messageId with the first count of params, each a text
// parameter.
std::shared_ptr<Utils::genericAuditMsg> BuildGenericsMsg(int32_t messageId, int32_t count,
                                                         const std::vector<std::string>& params);

}  // namespace I2
