// DBTransactionHandler: initialisation, numbering, hand-out and loading.
#include "transactions/db_transaction_handler.h"

#include <fcntl.h>

#include <algorithm>

#include "common/logging.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "backup/restore_files.h"
#include "indexutils/app_mgr_sp.h"
#include "indexutils/copy_missing_files.h"
#include "indexutils/file_utils.h"
#include "indexutils/host_name.h"
#include "indexutils/live_logs_arch_files.h"
#include "jobclient/pending_causes.h"
#include "messages/message_file_handler.h"
#include "transactions/live_update_fields.h"

namespace I2 {

namespace {

// The restore library's identity of an archive file: fields 3, 2 and 1.
ArchiveFileId_t ArchiveId(const Utils::LiveLogsArchFile& file) {
  ArchiveFileId_t id;
  id.hubgroupId = file.installation;
  id.archiveGroup = file.group;
  id.archiveFileId = file.afileNumber;
  return id;
}

}  // namespace

DBTransactionHandler::DBTransactionHandler(const db_id_t& key, const std::string& liveLogsRoot,
                                           TransactionHandlerServices services)
    : dbId_(key),
      dbDirectory_(CZuPath::Append(CZuPath::Append(liveLogsRoot, key.first).str(), key.second).str()),
      services_(std::move(services)) {
  tx::SetPropsFolderId(properties_, 0);
}

void DBTransactionHandler::SetLastId(int64_t id) {
  tx::SetPropsLastId(properties_, id);
  lastId_.store(id);
}

CZuError DBTransactionHandler::InitHandler() {
  if (initialised_.load()) return CZuError::Success();
  TxCriticalSectionLock lock(&handlerLock_);
  CZuError err = InitLocked(false);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::SettleFromDisk(Settled& settled) {
  Utils::DbgLogger log;
  settled = Settled();
  tx::SetPropsFolderId(settled.properties, 0);
  CZuError err = StoreIndex::Scan(dbDirectory_, settled.index);
  if (err.IsError()) return err.Push(FX_HERE);
  const bool propsRead = !ReadPropertiesInto(settled.properties).IsError();
  if (!propsRead) {
    settled.properties.reset();
    tx::SetPropsFolderId(settled.properties, 0);
  }
  const int64_t named = propsRead ? tx::PropsFolderId(settled.properties) : 0;
  const int64_t propsLast = propsRead ? tx::PropsLastId(settled.properties) : 0;
  StoreIndex& index = settled.index;
  // Where the numbering went on: the properties' folder, or a newer one
  // holding the highest id.
  int64_t current = std::max(named, index.HighestHolder());
  int64_t numbered = std::max(propsLast, index.Highest());
  if (index.Newest() > current && RemoveCutRolloverLeftovers(current, numbered, index)) {
    err = StoreIndex::Scan(dbDirectory_, index);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // A newer folder N above the numbering is a rollover (started after id
  // N - 1) cut before its properties were put in place: the numbering goes
  // on in it.
  if (index.Newest() > current && index.Newest() > numbered) {
    current = index.Newest();
    numbered = current - 1;
  }
  if (propsRead && numbered > propsLast)
    LM_LOG(log, 0, "Transaction id [%lld] on disk is above [%lld] of the properties of db [%s]",
           static_cast<long long>(numbered), static_cast<long long>(propsLast),
           dbId_.toString().c_str());
  if (propsRead && current > named)
    LM_LOG(log, 0, "Folder [%lld] of db [%s] is newer than folder [%lld] of its properties",
           static_cast<long long>(current), dbId_.toString().c_str(), static_cast<long long>(named));
  settled.folder = current;
  settled.last = numbered;
  settled.onDisk = propsRead ? std::make_pair(named, propsLast) : std::make_pair<int64_t, int64_t>(0, 0);
  return CZuError::Success();
}

CZuError DBTransactionHandler::InitLocked(bool afterReset) {
  if (initialised_.load()) return CZuError::Success();
  Utils::DbgLogger log;
  bool existed = false;
  CZuError err = CZuPath::Exists(dbDirectory_, existed);
  if (err.IsError()) return err.Push(FX_HERE);
  // A database folder with no properties whose folders hold nothing (a
  // start that made it failed before its seed, a restore of a seed that
  // failed part way) is new all the same, and so is one whose seed from
  // media did not end.
  bool numberedHere = false;
  bool seeding = false;
  if (existed) {
    const std::string zero = CZuPath::Append(dbDirectory_, "0").str();
    if (CZuPath::IsDirectory(zero)) (void)Utils::safeRmDir(zero, true, false);
    err = CZuPath::Exists(SeedingPath(), seeding);
    if (!err.IsError()) err = CZuPath::Exists(PropertiesPath(dbDirectory_), numberedHere);
    StoreIndex found;
    if (!err.IsError() && !numberedHere) err = StoreIndex::Scan(dbDirectory_, found);
    if (err.IsError()) return err.Push(FX_HERE);
    numberedHere = !seeding && (numberedHere || found.HoldsAnyEvent());
  } else {
    LM_LOG(log, 1, "Creating new live logs folder for DB [%s]", dbId_.second.c_str());
    err = FXFolder::CreateDurably(dbDirectory_, 0700);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  RemoveSetAside();

  int64_t committed = committedId_.load();
  bool found = false;
  err = services_.updater->FetchTransactionIdForDb(dbId_, committed, found);
  if (err.IsError()) {
    committed = 0;
    LM_LOG(log, 1, "Could not fetch latest transaction Id from TS with error [%s]",
           err.AsString(kErrorFormatShort).c_str());
  }
  const bool seed = found && !numberedHere;
  bool fromBackupSet = false;
  bool mediaUnread = false;
  if (seed) {
    err = CopyTransactionFromBackupset(committed, fromBackupSet, mediaUnread);
    seeding = seeding || (!fromBackupSet && committed > 0);
    if (err.IsError()) {
      LM_LOG(log, 1, "Copying transaction from backupset failed for DB [%s] with error [%s]",
             dbId_.second.c_str(), err.AsString(kErrorFormatShort).c_str());
      return err.Push(FX_HERE);
    }
  }
  // A folder that cannot be read fails the initialisation, which is tried
  // again at the next use.
  Settled settled;
  err = SettleFromDisk(settled);
  if (err.IsError()) return err.Push(FX_HERE);

  if (committed > kTransactionIdResetLimit || settled.last > kTransactionIdResetLimit) {
    CZuError why;
    if (!SetAside(why)) {
      // The old numbering stays where it is: numbering from 1 beside it
      // would give its ids again. The reset is tried at the next start.
      LM_LOG(log, 1, "Could not clean up folder [%s] with error [%s]", dbDirectory_.c_str(),
             why.AsString(kErrorFormatShort).c_str());
    } else {
      committed = 0;
      committedId_.store(0);
      ++renumberings_;
      if (!afterReset) {
        err = services_.updater->UpdateTransactionIdForDb(dbId_, 0);
        if (err.IsError()) return err.Push(FX_HERE);
        return InitLocked(true);
      }
      // The seeding of the second pass brought the numbering past the limit
      // again: what it copied is set aside and the numbering starts from 1.
      LM_LOG(log, 1, "Seeded transaction ids of db [%s] are past the limit again, numbering from 1",
             dbId_.toString().c_str());
      err = FXFolder::CreateDurably(dbDirectory_, 0700);
      if (!err.IsError()) err = SettleFromDisk(settled);
      if (err.IsError()) return err.Push(FX_HERE);
    }
  }

  // Ids the central server holds above the local ones were numbered
  // elsewhere (or seeded): the numbering goes on above it, and a jump
  // record accounts for them.
  // A seed whose restore failed records no jump: the ids below the
  // central server's stay untraced, and are asked of media again.
  // Damaged records the folders end with may have been numbered past such
  // a jump with no record of it left readable: the numbering goes on above
  // as many ids past the central server's as they are.
  const StoreIndex& index = settled.index;
  const int64_t above = index.OpenTailRecords() > 0 && committed > index.OpenTailAfter()
                            ? committed + index.OpenTailRecords()
                            : committed;
  const bool jump = above > settled.last && !mediaUnread;
  if (committed > settled.last)
    LM_LOG(log, 1, "Committed transaction Id at TS [%lld] is higher than local transaction id [%lld]",
           static_cast<long long>(committed), static_cast<long long>(settled.last));
  if (above > committed && above > settled.last)
    LM_LOG(log, 0, "Damaged records at the end of the folders of db [%s] may stand for ids up to [%lld]",
           dbId_.toString().c_str(), static_cast<long long>(above));
  settled.last = std::max(settled.last, above);
  if (seed && !fromBackupSet)
    LM_LOG(log, 0, "Using transaction Id [%lld] for db [%s] as Backupset folder is missing",
           static_cast<long long>(settled.last), dbId_.toString().c_str());
  else if (seed)
    LM_LOG(log, 0, "Copied transactionIdTracker Id [%lld] for db [%s] from backupset",
           static_cast<long long>(settled.last), dbId_.toString().c_str());
  // A seed from media goes on in the folder after the highest id its
  // restore brought back, whose jump record passes the ids from there up
  // to the central server's; with none brought back, after the central
  // server's id. Never in a folder a restore left holding nothing below
  // it: a jump first there would pass ids media holds. A database with no
  // folder yet begins with the id after the last one.
  const int64_t restored = settled.index.Highest();
  if (seed && !fromBackupSet)
    settled.folder = (restored > 0 ? restored : settled.last) + 1;
  else if (settled.folder == 0)
    settled.folder = settled.last + 1;
  // What the start writes (the current folder's file, the jump record, the
  // properties) is tried again later when it fails: the first append makes
  // the file, the next start records the jump, every append writes the
  // properties; loads and the numbering stand on the folders as read.
  err = MakeFolderFile(settled.folder);
  if (!err.IsError()) {
    settled.index.AddFolder(settled.folder);
    if (jump) err = RecordJump(settled.folder, settled.last + 1, settled.index);
  }
  tx::SetPropsFolderId(settled.properties, settled.folder);
  tx::SetPropsLastId(settled.properties, settled.last);
  if (!err.IsError() && settled.onDisk != std::make_pair(settled.folder, settled.last))
    err = PublishProperties(settled.properties);
  if (err.IsError())
    LM_LOG(log, 0, "The start of db [%s] could not write all it keeps on disk, tried again later: %s",
           dbId_.toString().c_str(), err.AsString(kErrorFormatShort).c_str());
  else if (seeding)
    SeedingDone();
  // What it stands on is read from disk: the handler takes it over.
  properties_ = settled.properties;
  index_ = std::move(settled.index);
  currentLogFile_ = StoreIndex::FilePath(dbDirectory_, settled.folder);
  SetLastId(settled.last);
  transactionIdTracker_ = settled.last;
  committedId_.store(committed);
  mediaAsked_ = false;
  // What was read ahead may stand for another numbering's ids.
  DropReadAhead();
  initialised_.store(true);
  return CZuError::Success();
}

CZuError DBTransactionHandler::CopyTransactionFromBackupset(int64_t committed, bool& fromBackupSet,
                                                           bool& mediaUnread) {
  fromBackupSet = false;
  mediaUnread = false;
  const std::string backupSetFolder =
      CZuPath::Append(CZuPath::GetParent(dbDirectory_), dbId_.first).str();
  bool exists = false;
  CZuError err = CZuPath::Exists(backupSetFolder, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  // A database named after its backup set has no other folder to copy from.
  if (!exists || backupSetFolder == dbDirectory_) {
    if (committed <= 0) return CZuError::Success();
    err = MarkSeeding();
    if (err.IsError()) return err.Push(FX_HERE);
    if (RestoreTransactions(0).IsError()) mediaUnread = true;
    return CZuError::Success();
  }
  // The copied properties may lag the copied folders: the highest id on
  // disk wins all the same, so no copied id is given again.
  err = Utils::CopyMissingFiles(backupSetFolder, dbDirectory_, true);
  if (err.IsError()) return err.Push(FX_HERE);
  fromBackupSet = true;
  return CZuError::Success();
}

CZuError DBTransactionHandler::RestoreTransactions(unsigned int restoreFromTime) {
  Utils::DbgLogger log;
  std::string host;
  CZuError err = Utils::getMyHostName(services_.clientName.c_str(), false, true, host);
  if (err.IsError()) return err.Push(FX_HERE);
  bool exists = false;
  err = CZuPath::Exists(dbDirectory_, exists);
  if (!err.IsError() && !exists) err = FXFolder::CreateDurably(dbDirectory_, 0700);
  if (err.IsError()) return err.Push(FX_HERE);

  Indexing::LiveUpdatesArchFileInfoReq query;
  Utils::WriteLiveLogsArchFileQuery(query, {dbId_.first, dbId_.second, restoreFromTime});
  Indexing::LiveUpdatesArchFileInfoResp answer;
  err = Utils::ExecuteAppMgrSP(Indexing::LiveUpdatesArchFileInfoReq::kTag, query, answer);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::vector<Utils::LiveLogsArchFile> files = Utils::ReadLiveLogsArchFiles(answer);
  if (files.empty()) return CZuError::Success();

  auto failed = [&](const char* text) {
    LM_LOG(log, -1, "%s", text);
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", text);
  };
  TXRestoreFiles restore;
  (void)restore.setFocusClientName(services_.clientName);
  // What is here is newer than any copy on media.
  restore.setKeepExistingFiles(true);
  if (restore.init(host.c_str(), host.c_str(), "default", 0, 0, 0, files[0].appId, 1, 2, 0, nullptr,
                   nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return failed("TXRestoreFiles::init() failed");
  const char* folders[] = {dbDirectory_.c_str()};
  const char* excludes[] = {"/nothing", nullptr};
  for (size_t i = 0; i < files.size(); ++i) {
    const Utils::LiveLogsArchFile& file = files[i];
    LM_LOG(log, 0, "Restoring live logs for db [%s] [%d] .", dbId_.toString().c_str(),
           static_cast<int>(file.afileNumber));
    const int words[] = {3, static_cast<int>(file.installation), static_cast<int>(file.group),
                         static_cast<int>(file.afileNumber)};
    if (restore.setRestoreParameters(folders, 1, excludes, words, 1, 0x0400010C) != 1)
      return failed("TXRestoreFiles::setRestoreParameters() failed ");
    const int restored = restore.restoreAllFiles(ArchiveId(file));
    const int completed = restored == 1 ? restore.waitForCompletion() : 0;
    if (restored != 1 || completed != 1) {
      std::vector<ArchiveFileId_t> left;
      for (size_t j = i; j < files.size(); ++j) left.push_back(ArchiveId(files[j]));
      (void)Utils::SetIdxRestoreAfiles(restore.GetJobID(), left);
      return failed(restored != 1 ? "TXRestoreFiles::restoreAllFiles() failed "
                                  : "TXRestoreFiles::waitForCompletion() failed ");
    }
  }
  if (restore.finalize(0, 0) != 1) return failed("TXRestoreFiles::finalize() failed ");
  return CZuError::Success();
}

CZuError DBTransactionHandler::AddNewTransaction(Indexing::IdxLiveUpdateReq& req, int64_t& id) {
  TxCriticalSectionLock lock(&handlerLock_);
  id = 0;
  CZuError err = InitLocked(false);
  if (err.IsError()) return err.Push(FX_HERE);
  const int64_t folder = tx::PropsFolderId(properties_);
  CZuFile file;
  // The file is never made here without its header: a folder that lost it
  // gets it published first.
  err = file.Open(currentLogFile_, O_WRONLY | O_APPEND, 0600);
  if (err.IsError()) {
    err = MakeFolderFile(folder);
    if (!err.IsError()) err = file.Open(currentLogFile_, O_WRONLY | O_APPEND, 0600);
  }
  int64_t sizeBefore = 0;
  if (!err.IsError()) err = file.Size(sizeBefore);
  if (err.IsError()) return err.Push(FX_HERE);

  const int64_t newId = lastId_.load() + 1;
  ++changes_;
  tx::SetTransactionId(req, newId);
  WQMessageBaseFileHandler writer(&file);
  const int result = writer.AddObjectToFile(req);
  // The properties' temporary is written before the record is synced and
  // both are synced at once, so that the file system can make them durable
  // in one commit; it is put in place only once the record is durable.
  PublishedFile props;
  CZuError staged = CZuError::Success();
  if (result == kWQObjOk) {
    staged = TrackerMatches(properties_);
    if (!staged.IsError()) staged = StageProperties(properties_, newId, props);
  }
  CZuError propsSynced = staged;
  if (result != kWQObjOk)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Error [%d] while writing transaction to file [%s]",
                                  result, currentLogFile_.c_str());
  else if (staged.IsError())
    err = file.Flush();
  else
    CZuFile::FlushTogether(file, err, props.File(), propsSynced);
  if (err.IsError()) {
    // Nothing of it may stay on disk: the id is given back (and the
    // properties' temporary goes with props). A record that cannot be cut
    // off may stay, and keeps its id from being given again (unless the
    // file shows that none of it was written).
    int64_t sizeNow = -1;
    if (file.Truncate(sizeBefore).IsError() &&
        (file.Size(sizeNow).IsError() || sizeNow != sizeBefore)) {
      index_.AddUncertain(folder, newId);
      SetLastId(newId);
      ++transactionIdTracker_;
    }
    tx::SetTransactionId(req, 0);
    return err.Push(FX_HERE);
  }
  index_.AddRecord(folder, newId, sizeBefore);
  SetLastId(newId);
  ++transactionIdTracker_;
  id = newId;
  if (!staged.IsError()) {
    staged = propsSynced.IsError() ? propsSynced : props.PublishSynced();
    if (staged.IsError()) staged = PropertiesNotWritten(staged);
  }
  if (staged.IsError()) {
    // The record is on disk and its id is used; the next initialisation
    // takes it from the folder.
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Transaction [%lld] of db [%s] is stored without its properties: %s",
           static_cast<long long>(newId), dbId_.toString().c_str(),
           staged.AsString(kErrorFormatShort).c_str());
  }
  StartEraseAudit(req);
  return CZuError::Success();
}

void DBTransactionHandler::Locate(int64_t id, int64_t last, int64_t& found,
                                  std::vector<StoreIndex::Stretch>& passed) const {
  StoreIndex::Place place;
  found = index_.NextReadable(id, place);
  if (found == 0 || found > last) found = 0;
  const int64_t to = found > 0 ? found - 1 : last;
  passed = to >= id ? index_.Unreadable(id, to) : std::vector<StoreIndex::Stretch>();
}

CZuError DBTransactionHandler::GetTransaction(int64_t id,
                                              std::unique_ptr<Indexing::IdxLiveUpdateReq>& next,
                                              bool& upToDate) {
  return GetTransactionOnce(id, next, upToDate, false);
}

CZuError DBTransactionHandler::GetTransactionOnce(int64_t id,
                                                  std::unique_ptr<Indexing::IdxLiveUpdateReq>& next,
                                                  bool& upToDate, bool retried) {
  next.reset();
  upToDate = false;
  CZuError err = InitHandler();
  if (err.IsError()) return err.Push(FX_HERE);
  const int64_t last = lastId_.load();
  if (id > last) {
    upToDate = true;
    return CZuError::Success();
  }
  id = std::max<int64_t>(id, 1);
  int64_t found = 0;
  std::vector<StoreIndex::Stretch> passed;
  {
    TxCriticalSectionLock lock(&handlerLock_);
    Locate(id, last, found, passed);
  }
  const bool untraced = std::any_of(passed.begin(), passed.end(), [](const StoreIndex::Stretch& s) {
    return s.kind == StoreIndex::Kind::kUntraced;
  });
  if (untraced) {
    // Media may hold what no folder here tells of (asked once), and a
    // restore or a hand may have brought a folder back since the folders
    // were read; whatever comes of it, the line goes on past what is still
    // untraced.
    err = AskMedia(id, found > 0 ? found - 1 : last, 0, false);
    if (!err.IsError()) err = RescanWhenChanged();
    if (err.IsError()) return err.Push(FX_HERE);
    TxCriticalSectionLock lock(&handlerLock_);
    Locate(id, last, found, passed);
  }
  Utils::DbgLogger log;
  for (const StoreIndex::Stretch& s : passed) {
    if (found > 0)
      LM_LOG(log, 0, "Transactions [%lld] to [%lld] of db [%s] are not readable: %s; going on with [%lld]",
             static_cast<long long>(s.first), static_cast<long long>(s.last), dbId_.toString().c_str(),
             StoreIndex::KindText(s.kind), static_cast<long long>(found));
    else
      LM_LOG(log, 0, "Transactions [%lld] to [%lld] of db [%s] are not readable: %s; nothing is left to hand out",
             static_cast<long long>(s.first), static_cast<long long>(s.last), dbId_.toString().c_str(),
             StoreIndex::KindText(s.kind));
  }
  if (found == 0) {
    upToDate = true;
    return CZuError::Success();
  }
  if (ReadAheadCopy(found, next)) return CZuError::Success();
  err = ReadRun(found);
  if (err.IsError() && !retried) {
    // The folders changed behind the index (a folder removed or cut by
    // hand): they are read again, and the ask answered from what they hold.
    Utils::DbgLogger again;
    LM_LOG(again, 0, "Transaction [%lld] of db [%s] could not be read where it was stored, reading the folders again: %s",
           static_cast<long long>(found), dbId_.toString().c_str(),
           err.AsString(kErrorFormatShort).c_str());
    err = Rescan(true);
    if (err.IsError()) return err.Push(FX_HERE);
    return GetTransactionOnce(id, next, upToDate, true);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  if (!ReadAheadCopy(found, next))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Transaction [%lld] of db [%s] was not read",
                                   static_cast<long long>(found), dbId_.toString().c_str());
  return CZuError::Success();
}

CZuError DBTransactionHandler::RescanWhenChanged() {
  std::vector<std::pair<int64_t, std::string>> listed;
  CZuError err = StoreIndex::ListFolders(dbDirectory_, listed);
  if (err.IsError()) return err.Push(FX_HERE);
  bool same = false;
  {
    TxCriticalSectionLock lock(&handlerLock_);
    same = index_.SameFolders(listed);
  }
  if (same) return CZuError::Success();
  err = Rescan(false);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::Rescan(bool whole) {
  // Read without the handler lock, so that appends do not wait for it, and
  // taken only when no append, jump or rollover began meanwhile (it may
  // have been read half-written); the last try reads under the lock.
  constexpr int kUnlockedTries = 2;
  for (int attempt = 0; attempt <= kUnlockedTries; ++attempt) {
    const bool locked = attempt == kUnlockedTries;
    std::unique_ptr<TxCriticalSectionLock> hold;
    if (locked) hold = std::make_unique<TxCriticalSectionLock>(&handlerLock_);
    uint64_t before = 0;
    StoreIndex earlier;
    {
      TxCriticalSectionLock lock(&handlerLock_);
      before = changes_.load();
      earlier = index_;
    }
    StoreIndex fresh;
    CZuError err = whole ? StoreIndex::Scan(dbDirectory_, fresh)
                         : StoreIndex::Update(dbDirectory_, earlier, fresh);
    if (err.IsError()) return err.Push(FX_HERE);
    TxCriticalSectionLock lock(&handlerLock_);
    if (changes_.load() != before) continue;
    if (whole) fresh.CarryOver(index_);
    index_ = std::move(fresh);
    // Ids a restore brought back above the numbering were given (an
    // earlier release numbered on in a folder older than its newest one):
    // the numbering goes on above them.
    const int64_t highest = index_.Highest();
    if (initialised_.load() && highest > lastId_.load()) {
      Utils::DbgLogger log;
      LM_LOG(log, 0, "Transaction id [%lld] of db [%s] came back from media above [%lld]: numbering on above it",
             static_cast<long long>(highest), dbId_.toString().c_str(),
             static_cast<long long>(lastId_.load()));
      SetLastId(highest);
      transactionIdTracker_ = highest;
    }
    return CZuError::Success();
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The folders of db [%s] changed while they were read",
                                 dbId_.toString().c_str());
}

CZuError DBTransactionHandler::AskMedia(int64_t first, int64_t last, unsigned int restoreFromTime,
                                        bool always) {
  TxCriticalSectionLock loading(&loadLock_);
  {
    TxCriticalSectionLock lock(&handlerLock_);
    if (mediaAsked_ && !always) return CZuError::Success();
  }
  Utils::DbgLogger log;
  LM_LOG(log, 0, "Transactions [%lld] to [%lld] of db [%s] are in no folder here: asking media for them",
         static_cast<long long>(first), static_cast<long long>(last), dbId_.toString().c_str());
  CZuError restored = RestoreTransactions(restoreFromTime);
  CZuError err = Rescan(false);
  if (err.IsError()) return err.Push(FX_HERE);
  // A restore that failed told nothing of what media holds: it is asked
  // again at the next ask.
  if (restored.IsError()) return restored.Push(FX_HERE);
  TxCriticalSectionLock lock(&handlerLock_);
  mediaAsked_ = true;
  return CZuError::Success();
}

CZuError DBTransactionHandler::LoadTransactions(int64_t fromId, unsigned int restoreFromTime) {
  Utils::DbgLogger log;
  LM_LOG(log, 3, "Loaded transactions request received from transactionId [%lld] and restoreFromTime [%u] ",
         static_cast<long long>(fromId), restoreFromTime);
  CZuError err = InitHandler();
  if (err.IsError()) return err.Push(FX_HERE);
  const int64_t last = lastId_.load();
  fromId = std::max<int64_t>(fromId, 1);
  if (fromId > last) return CZuError::Success();
  // A replay hands out what the folders hold now: one removed or brought
  // back since they were read is read again.
  err = RescanWhenChanged();
  if (err.IsError()) return err.Push(FX_HERE);
  DropReadAhead();
  bool untraced = false;
  int64_t first = 0;
  {
    TxCriticalSectionLock lock(&handlerLock_);
    untraced = index_.HasUntraced(fromId, last);
    StoreIndex::Place place;
    first = index_.NextReadable(fromId, place);
  }
  CZuError restored = CZuError::Success();
  if (untraced) {
    restored = AskMedia(fromId, last, restoreFromTime, true);
    if (restored.IsError() && FXErrorUtil::GetErrNo(restored) != 22) return restored.Push(FX_HERE);
    TxCriticalSectionLock lock(&handlerLock_);
    StoreIndex::Place place;
    first = index_.NextReadable(fromId, place);
  }
  std::unique_ptr<Indexing::IdxLiveUpdateReq> cached;
  if (first > 0 && first <= last && !ReadAheadCopy(first, cached)) {
    err = ReadRun(first);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  LM_LOG(log, 3, "Loaded transactions from [%lld] to [%lld] ", static_cast<long long>(fromId),
         static_cast<long long>(last));
  if (restored.IsError()) return restored.Push(FX_HERE);
  return CZuError::Success();
}

StoreIndex DBTransactionHandler::Index() {
  TxCriticalSectionLock lock(&handlerLock_);
  return index_;
}

}  // namespace I2
