// DBTransactionHandler: the live-update transactions of one index database.
// It numbers each new transaction, appends it to the current folder's
// "transactions.al" under <live-logs root>/<backup set>/<database>, keeps
// ".liveLogProps" (current folder, last id), resynchronises its numbering
// with the id the central server holds, and hands out the stored
// transactions in id order to readers that each keep their own position.
// Sending is the manager's business.
//
// How the store is kept: the start reads every folder once into a
// StoreIndex (store_index.h: each readable id's place, the damaged and
// jumped stretches, the highest id given); every durable append, jump
// record and rollover extends it, and loads and the numbering read it and
// nothing else. The numbering goes on above the highest id the index, the
// properties or the central server know. A reader asks for an id
// (GetTransaction) and gets the first readable one at or above it, the
// stretches it passes named in a level-0 line; an untraced stretch (no
// folder tells of it) is asked of media once per handler (a replay asks
// again for its own range) and stepped over when media does not bring it
// back. Records are read from disk a run at a time into a read-ahead
// cache keyed by id; a reader gets a copy, so no reader takes what another
// has yet to hand out. The current folder, file and last id change only
// once the write they stand for is durable: a failed step leaves the
// handler as it was.
//
// Ownership: made and kept by the TransactionMgr. Threads: the host's
// callback thread and the manager's workers; an append writes its
// properties' temporary before the record is synced, syncs both at once
// (CZuFile::FlushTogether: the temporary on the foundation library's sync
// thread) and, once the record is durable, puts the properties in place
// (FXFile::PutSyncedInPlace: rename, fsync the folder).
// Lock order: loadLock_ (media restores), then handlerLock_ (both
// re-entrant), then readAheadLock_ (a leaf). initialised_ and lastId_ are
// read without a lock. No lock but loadLock_ is held while media is asked,
// and records are read from disk under none (the folders are read again
// under handlerLock_ only after two reads an append overtook).
// Failures: CZuError with this handler's locations; see each operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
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
#include "transactions/store_index.h"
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

  // Makes the database directory, removes what an earlier reset set aside,
  // seeds a database new to this machine, reads every folder into the
  // index and the properties, and settles the current folder (the
  // properties' one, else the one holding the highest id; a newer folder
  // above the numbering is a rollover cut before its properties were put
  // in place, and is taken up; an empty one below it that a cut rollover
  // of an earlier release left is removed, best effort) and the last id
  // (the highest of the index, the properties and the central server). A
  // torn last record stays, and its id counts as damaged: damage to a
  // record's length reads the same as an append a crash cut, and that
  // record may have been acknowledged. The reset rule sets
  // the database folder aside in one rename and numbers from 1; while the
  // rename fails the numbering goes on. A jump of the central server's id,
  // or a seed, is recorded in the current folder (a header record naming
  // the id the numbering goes on at). A folder that cannot be read fails
  // it and changes nothing in memory; it is tried again at the next use.
  // What it writes (the current folder's file, the jump record, the
  // properties) failing is logged and tried again later. Returns at once
  // once it has succeeded.
  [[nodiscard]] CZuError InitHandler();
  // Numbers req (field 2), appends it and records the id; id = the number.
  // The record and the properties' temporary are synced together, then the
  // properties put in place. A failed append or flush gives the id back
  // (unless its record cannot be cut off again: then the id counts as
  // damaged); properties that cannot be written leave the stored record
  // counted. Starts the erase audit. req stays the caller's.
  [[nodiscard]] CZuError AddNewTransaction(Indexing::IdxLiveUpdateReq& req, int64_t& id);
  // Keeps req, a stored transaction, in the read-ahead cache (when the
  // index holds its id); cached = the cache's size after it.
  void PushTransactionToDB(std::unique_ptr<Indexing::IdxLiveUpdateReq> req, size_t& cached);
  // The first transaction stored readable at or above id: upToDate when id
  // is above the last id, or when no readable one follows up to it (with a
  // line). The stretches stepped over are named in a level-0 line; an
  // untraced one is asked of media first, until a restore succeeds once.
  // next is the caller's copy. An error when a restore fails, or when a
  // record cannot be read even after the folders are read again.
  [[nodiscard]] CZuError GetTransaction(int64_t id,
                                        std::unique_ptr<Indexing::IdxLiveUpdateReq>& next,
                                        bool& upToDate);
  int64_t GetLatestTransactionId() const { return lastId_.load(); }
  // The id the central server held at initialisation (0 when unknown).
  int64_t CommittedTransactionId() const { return committedId_.load(); }
  // How often the reset rule started this handler's numbering again.
  uint64_t Renumberings() const { return renumberings_.load(); }
  // A replay's start: when ids from fromId to the last one are untraced,
  // the folders media holds from restoreFromTime on are restored (error 22
  // when a restore step fails; the load goes on all the same at the next
  // ask) and the index read again; then the records from fromId are read
  // ahead. An error when the folders cannot be read.
  [[nodiscard]] CZuError LoadTransactions(int64_t fromId, unsigned int restoreFromTime);
  // A copy of the index, as of now.
  StoreIndex Index();
  // Empties the read-ahead cache.
  void DropReadAhead();

  // Storage of the transaction log. The properties are published durably.
  [[nodiscard]] CZuError WriteProperties();
  [[nodiscard]] CZuError ReadProperties();
  // Starts the handler again in place (as InitHandler; the reset rule may
  // number from 1 then), then a new folder (last id + 1) when the current
  // one holds ids, and puts the properties naming it in place; lastId =
  // the last id. The folder and properties change in memory only once both
  // are durable.
  [[nodiscard]] CZuError RollOverTransactionFolder(int64_t& lastId);

  // Erase audit.
  static int64_t GetUserId(WQMessageBase& browseRequest);
  static void* ErasePathAuditTrail(void* audit);

 private:
  // What a start settles before it takes it over.
  struct Settled {
    Indexing::LiveLogsProps properties;
    StoreIndex index;
    int64_t folder = 0;  // the current folder
    int64_t last = 0;    // the last id given
    std::pair<int64_t, int64_t> onDisk;  // the folder and last id the properties read named ({0, 0}: none)
  };
  // afterReset: the second pass of a reset, which never resets again.
  CZuError InitLocked(bool afterReset);
  // Reads the folders and the properties into settled and settles the
  // current folder and the last id from them (no central server yet).
  CZuError SettleFromDisk(Settled& settled);
  // Sets the database folder aside (to a name the cache's walkers skip) and
  // removes it, best effort; false when the rename failed (err then).
  bool SetAside(CZuError& err);
  // Removes what earlier resets set aside, best effort.
  void RemoveSetAside();
  // The sibling names a reset sets the database folder aside under.
  std::string SetAsidePrefix() const;
  // An earlier release, cut in a rollover between making its folder N and
  // putting its properties in place, numbered on in the folder current the
  // properties name: it left N empty while its ids went to N and past. Each
  // newest folder N above current that holds nothing but a header while
  // numbered is N or above is removed durably and logged; true when one
  // was. A removal that fails is logged and ends it (the next start tries
  // again).
  bool RemoveCutRolloverLeftovers(int64_t current, int64_t numbered, const StoreIndex& index);
  // Makes folder (durably) and publishes its file with its header unless
  // it has one; changes nothing in memory.
  CZuError MakeFolderFile(int64_t folder);
  // Appends, durably, a jump record to folder's file: the numbering goes on
  // at wentOnAt. Caller holds handlerLock_.
  CZuError RecordJump(int64_t folder, int64_t wentOnAt, StoreIndex& index);
  // Seeds a database new to this machine: copies what its folder lacks of
  // the backup set's own folder (fromBackupSet); without that folder the
  // folders come from media when the central server knows ids, under the
  // seeding mark (mediaUnread: that restore failed). The start then
  // numbers from what is on disk as ever.
  CZuError CopyTransactionFromBackupset(int64_t committed, bool& fromBackupSet, bool& mediaUnread);
  // The mark a seed from media keeps in the database folder until its
  // start has published the properties: a start that finds it is a seed
  // again (a restore cut part way left folders that read as numbered).
  std::string SeedingPath() const;
  CZuError MarkSeeding();
  // Removes the mark durably, best effort (logged).
  void SeedingDone();
  // Restores the database's folders from the archive files the central
  // server lists for its live logs from restoreFromTime on, into the
  // database's folder only, keeping every file that is here. Success when
  // no archive file is listed; error 22 when a restore step fails.
  CZuError RestoreTransactions(unsigned int restoreFromTime);
  // Asks media for the untraced ids of first..last (until a restore
  // succeeds once for this handler, unless always), then reads the folders
  // into the index again. The restore's error when it failed.
  CZuError AskMedia(int64_t first, int64_t last, unsigned int restoreFromTime, bool always);
  // Reads the run of records that begins with id's into the read-ahead
  // cache. An error when the file cannot be read or does not hold it.
  CZuError ReadRun(int64_t id);
  // GetTransaction; retried: the folders were read again for it once.
  CZuError GetTransactionOnce(int64_t id, std::unique_ptr<Indexing::IdxLiveUpdateReq>& next,
                              bool& upToDate, bool retried);
  // Rescan(false) when the folders listed now are not those the index read.
  CZuError RescanWhenChanged();
  // Reads the folders into the index again: every one (whole: a read failed
  // where the index placed a record), or those new or without their file
  // when it was read (a restore, or a hand, brought them). Memory's own
  // knowledge is kept; a read an append may have met half-written is not
  // taken.
  CZuError Rescan(bool whole);
  // A copy of id's record when the cache holds it.
  bool ReadAheadCopy(int64_t id, std::unique_ptr<Indexing::IdxLiveUpdateReq>& next);
  // Finds the first readable id at or above id up to last (0: none) and the
  // stretches before it. Caller holds handlerLock_.
  void Locate(int64_t id, int64_t last, int64_t& found, std::vector<StoreIndex::Stretch>& passed) const;
  void SetLastId(int64_t id);
  // Whether the tracker matches the last id of properties (error 1001 when
  // not: the properties were reloaded from an older copy).
  CZuError TrackerMatches(const Indexing::LiveLogsProps& properties) const;
  CZuError ReadPropertiesInto(Indexing::LiveLogsProps& properties) const;
  // Writes properties, with lastId as their last id, into props's
  // temporary file (neither synced nor in place yet).
  CZuError StageProperties(const Indexing::LiveLogsProps& properties, int64_t lastId,
                           PublishedFile& props);
  // Publishes properties durably.
  CZuError PublishProperties(const Indexing::LiveLogsProps& properties);
  // Logs that the properties could not be written; err, pushed.
  CZuError PropertiesNotWritten(CZuError err) const;
  void StartEraseAudit(Indexing::IdxLiveUpdateReq& req);

  const db_id_t dbId_;
  const std::string dbDirectory_;
  const TransactionHandlerServices services_;
  TxCriticalSection handlerLock_;  // guards the fields below it, the files
  TxCriticalSection loadLock_;     // serialises asks of media
  std::string currentLogFile_;                 // guards: handlerLock_
  Indexing::LiveLogsProps properties_;         // guards: handlerLock_
  StoreIndex index_;                           // guards: handlerLock_
  int64_t transactionIdTracker_ = 0;           // guards: handlerLock_
  bool mediaAsked_ = false;                    // guards: handlerLock_; a restore succeeded
  std::atomic<int64_t> committedId_{0};        // written under handlerLock_
  std::atomic<int64_t> lastId_{0};             // field 2 of properties_, written under handlerLock_
  std::atomic<bool> initialised_{false};       // written under handlerLock_
  std::atomic<uint64_t> renumberings_{0};      // written under handlerLock_
  // Grows at every append, jump record and rollover begun: a scan read
  // without the lock counts only when it did not move meanwhile.
  std::atomic<uint64_t> changes_{0};           // written under handlerLock_
  std::mutex readAheadLock_;  // a leaf
  // Stored transactions read ahead, by id; each is the record the index
  // places for its id.
  std::map<int64_t, std::unique_ptr<Indexing::IdxLiveUpdateReq>> readAhead_;  // guards: readAheadLock_
};

// One audit line: messageId with the first count of params, each a text
// parameter.
std::shared_ptr<Utils::genericAuditMsg> BuildGenericsMsg(int32_t messageId, int32_t count,
                                                         const std::vector<std::string>& params);

}  // namespace I2
