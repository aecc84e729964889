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

CZuError DBTransactionHandler::InitLocked(bool afterReset) {
  if (initialised_.load()) return CZuError::Success();
  Utils::DbgLogger log;
  bool existed = false;
  CZuError err = CZuPath::Exists(dbDirectory_, existed);
  if (err.IsError()) return err.Push(FX_HERE);
  if (existed) {
    const std::string zero = CZuPath::Append(dbDirectory_, "0").str();
    if (CZuPath::IsDirectory(zero)) (void)Utils::safeRmDir(zero, true, false);
    // A folder that cannot be read fails the initialisation, which is tried
    // again at the next use; nothing on disk is changed then.
    int64_t onDisk = 0, holder = 0, newest = 0;
    err = FindHighestStoredId(onDisk, holder, newest);
    if (err.IsError()) return err.Push(FX_HERE);
    const bool propsRead = !ReadProperties().IsError();
    if (!propsRead) properties_.reset();
    // Where the numbering went on: the properties' folder or, rebuilt from
    // the folders, the one holding the highest id.
    const int64_t named = propsRead ? tx::PropsFolderId(properties_) : 0;
    const int64_t current = named > 0 ? named : holder;
    const int64_t numbered = std::max(propsRead ? tx::PropsLastId(properties_) : 0, onDisk);
    bool removedAll = true;
    err = RemoveCutRolloverLeftovers(current, numbered, newest, removedAll);
    if (err.IsError()) return err.Push(FX_HERE);
    // A newer folder N still there is a rollover cut before its properties
    // were put in place (started after id N - 1, or holding ids since), and
    // the numbering goes on in it; unless it is a leftover that could not
    // be removed.
    int64_t folder = current;
    if (newest > current && removedAll) folder = newest;
    const int64_t highest = std::max(numbered, folder == newest && newest > 0 ? newest - 1 : 0);
    if (!propsRead) {
      tx::SetPropsFolderId(properties_, folder);
      SetLastId(highest);
      if (folder == 0) (void)CreateNewTransactionFolder(1);
      transactionIdTracker_ = tx::PropsLastId(properties_);
      (void)WriteProperties();
    } else {
      if (highest > tx::PropsLastId(properties_)) {
        LM_LOG(log, 0, "Transaction id [%lld] on disk is above [%lld] of the properties of db [%s]",
               static_cast<long long>(highest),
               static_cast<long long>(tx::PropsLastId(properties_)), dbId_.toString().c_str());
        SetLastId(highest);
      }
      if (folder > tx::PropsFolderId(properties_)) {
        LM_LOG(log, 0, "Folder [%lld] of db [%s] is newer than folder [%lld] of its properties",
               static_cast<long long>(folder), dbId_.toString().c_str(),
               static_cast<long long>(tx::PropsFolderId(properties_)));
        tx::SetPropsFolderId(properties_, folder);
      }
    }
    transactionIdTracker_ = tx::PropsLastId(properties_);
  } else {
    LM_LOG(log, 1, "Creating new live logs folder for DB [%s]", dbId_.second.c_str());
    err = FXFolder::CreateDurably(dbDirectory_, 0700);
    if (err.IsError()) return err.Push(FX_HERE);
  }

  int64_t committed = committedId_.load();
  bool found = false;
  err = services_.updater->FetchTransactionIdForDb(dbId_, committed, found);
  if (err.IsError()) {
    committed = 0;
    LM_LOG(log, 1, "Could not fetch latest transaction Id from TS with error [%s]",
           err.AsString(kErrorFormatShort).c_str());
  }
  committedId_.store(committed);
  int64_t seededAt = 0;
  if (found && !existed) {
    err = CopyTransactionFromBackupset(committed, seededAt);
    if (err.IsError()) {
      LM_LOG(log, 1, "Copying transaction from backupset failed for DB [%s] with error [%s]",
             dbId_.second.c_str(), err.AsString(kErrorFormatShort).c_str());
      return err.Push(FX_HERE);
    }
  }

  if (committed > kTransactionIdResetLimit || tx::PropsLastId(properties_) > kTransactionIdResetLimit) {
    err = Utils::safeRmDir(dbDirectory_, true, true);
    if (err.IsError()) {
      // Numbering from 1 beside what is left of the old numbering would give
      // its ids again: the reset is tried again at the next use.
      LM_LOG(log, 1, "Could not clean up folder [%s] with error [%s]", dbDirectory_.c_str(),
             err.AsString(kErrorFormatShort).c_str());
      return err.Push(FX_HERE);
    }
    committed = 0;
    committedId_.store(0);
    ++renumberings_;
    transactionIdTracker_ = 0;
    properties_.reset();
    SetLastId(0);
    tx::SetPropsFolderId(properties_, 0);
    if (afterReset) {
      // The seeding of the second pass brought the numbering past the limit
      // again: what it copied goes and the numbering starts from 1.
      LM_LOG(log, 1, "Seeded transaction ids of db [%s] are past the limit again, numbering from 1",
             dbId_.toString().c_str());
      err = FXFolder::CreateDurably(dbDirectory_, 0700);
      if (err.IsError()) return err.Push(FX_HERE);
    } else {
      err = services_.updater->UpdateTransactionIdForDb(dbId_, 0);
      if (err.IsError()) return err.Push(FX_HERE);
      err = InitLocked(true);
      if (err.IsError()) return err.Push(FX_HERE);
      return CZuError::Success();
    }
  }

  if (committed > tx::PropsLastId(properties_)) {
    LM_LOG(log, 1, "Committed transaction Id at TS [%lld] is higher than local transaction id [%lld]",
           static_cast<long long>(committed), static_cast<long long>(tx::PropsLastId(properties_)));
    SetLastId(committed);
    transactionIdTracker_ = committed;
  }
  const int64_t folder = tx::PropsFolderId(properties_) > 0 ? tx::PropsFolderId(properties_)
                                                           : tx::PropsLastId(properties_) + 1;
  err = CreateNewTransactionFolder(folder);
  // Ids up to the last one that the current folder does not hold (a jump
  // to the central server's id, a seed, records lost at its end) are
  // recorded as passed there, so that a load accounts for them.
  const int64_t last = tx::PropsLastId(properties_);
  if (!err.IsError() && last > 0 && (seededAt > 0 || folder <= last)) err = RecordJump(folder, last);
  if (!err.IsError()) err = WriteProperties();
  if (err.IsError()) return err.Push(FX_HERE);
  initialised_.store(true);
  return CZuError::Success();
}

CZuError DBTransactionHandler::CopyTransactionFromBackupset(int64_t committed, int64_t& seededAt) {
  Utils::DbgLogger log;
  seededAt = 0;
  const std::string backupSetFolder =
      CZuPath::Append(CZuPath::GetParent(dbDirectory_), dbId_.first).str();
  bool exists = false;
  CZuError err = CZuPath::Exists(backupSetFolder, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  // A database named after its backup set has no other folder to copy from.
  if (!exists || backupSetFolder == dbDirectory_) {
    if (committed > 0) (void)RestoreTransactions(0);
    int64_t onDisk = 0, holder = 0, newest = 0;
    err = FindHighestStoredId(onDisk, holder, newest);
    bool removedAll = true;
    if (!err.IsError()) err = RemoveCutRolloverLeftovers(holder, onDisk, newest, removedAll);
    if (err.IsError()) return err.Push(FX_HERE);
    // An empty newest folder N was started after id N - 1.
    int64_t last = committed;
    if (newest > 0) last = std::max(onDisk, newest > holder && removedAll ? newest - 1 : 0);
    else if (committed > 0) seededAt = committed;
    SetLastId(last);
    tx::SetPropsFolderId(properties_, last + 1);
    transactionIdTracker_ = last;
    LM_LOG(log, 0, "Using transaction Id [%lld] for db [%s] as Backupset folder is missing",
           static_cast<long long>(last), dbId_.toString().c_str());
    return CZuError::Success();
  }
  err = Utils::CopyMissingFiles(backupSetFolder, dbDirectory_, true);
  if (!err.IsError()) err = ReadProperties();
  // The copied properties may lag the copied folders: the highest id on
  // disk wins here too, so no copied id is given again.
  int64_t onDisk = 0, holder = 0, newest = 0;
  if (!err.IsError()) err = FindHighestStoredId(onDisk, holder, newest);
  const int64_t named = tx::PropsFolderId(properties_) > 0 ? tx::PropsFolderId(properties_) : holder;
  const int64_t numbered = std::max(tx::PropsLastId(properties_), onDisk);
  bool removedAll = true;
  if (!err.IsError()) err = RemoveCutRolloverLeftovers(named, numbered, newest, removedAll);
  if (err.IsError()) return err.Push(FX_HERE);
  // An empty newest folder N was started after id N - 1.
  const int64_t highest =
      std::max(numbered, newest > named && removedAll ? newest - 1 : 0);
  if (highest > tx::PropsLastId(properties_)) SetLastId(highest);
  transactionIdTracker_ = tx::PropsLastId(properties_);
  LM_LOG(log, 0, "Copied transactionIdTracker Id [%lld] for db [%s] from backupset",
         static_cast<long long>(transactionIdTracker_), dbId_.toString().c_str());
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
  CZuFile file;
  // The file is never made here without its header: a folder that lost it
  // gets it published first.
  err = file.Open(currentLogFile_, O_WRONLY | O_APPEND, 0600);
  if (err.IsError()) {
    err = CreateNewTransactionFolder(tx::PropsFolderId(properties_));
    if (!err.IsError()) err = file.Open(currentLogFile_, O_WRONLY | O_APPEND, 0600);
  }
  int64_t sizeBefore = 0;
  if (!err.IsError()) err = file.Size(sizeBefore);
  if (err.IsError()) return err.Push(FX_HERE);

  const int64_t newId = tx::PropsLastId(properties_) + 1;
  tx::SetTransactionId(req, newId);
  WQMessageBaseFileHandler writer(&file);
  const int result = writer.AddObjectToFile(req);
  // The properties' temporary is written before the record is synced and
  // both are synced at once, so that the file system can make them durable
  // in one commit; it is put in place only once the record is durable.
  PublishedFile props;
  CZuError staged = result == kWQObjOk ? StageProperties(newId, props) : CZuError::Success();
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
    // off may stay, and keeps its id from being given again.
    if (file.Truncate(sizeBefore).IsError()) {
      SetLastId(newId);
      ++transactionIdTracker_;
    }
    tx::SetTransactionId(req, 0);
    return err.Push(FX_HERE);
  }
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

void DBTransactionHandler::PushTransactionToDB(std::unique_ptr<Indexing::IdxLiveUpdateReq> req,
                                               size_t& queued) {
  queued = pendingQueue_.push(std::move(req));
  Utils::DbgLogger log;
  LM_LOG(log, 2, "Current queue size [%zd]", static_cast<ssize_t>(queued));
}

CZuError DBTransactionHandler::GetTransaction(int64_t id,
                                              std::unique_ptr<Indexing::IdxLiveUpdateReq>& next,
                                              bool& upToDate) {
  next.reset();
  upToDate = false;
  if (id > lastId_.load()) {
    upToDate = true;
    DropQueued();
    return CZuError::Success();
  }
  int64_t lowest = 0;
  // The last complete load queued every readable id it accounted for: a
  // queue that begins above id steps over ids known not to be readable.
  bool loaded = false;  // a load ran for this call
  if (!pendingQueue_.topId(lowest) || (lowest > id && !Loaded(id))) {
    CZuError err = LoadTransactions(id, 0);
    if (err.IsError()) return err.Push(FX_HERE);
    loaded = true;
  }
  for (;;) {
    while (std::unique_ptr<Indexing::IdxLiveUpdateReq> req = pendingQueue_.pop()) {
      const int64_t got = tx::TransactionId(*req);
      if (got < id) continue;
      if (got > id && !loaded && !Loaded(id)) {
        // The queue skips it: the line is read again from disk.
        pendingQueue_.push(std::move(req));
        CZuError err = LoadTransactions(id, 0);
        if (err.IsError()) return err.Push(FX_HERE);
        loaded = true;
        continue;
      }
      if (got > id) {
        // The folders account for it but hold no readable record of it:
        // the line goes on with the next one on disk.
        Utils::DbgLogger log;
        LM_LOG(log, 0, "Transaction [%lld] of db [%s] is not readable on disk, going on with [%lld]",
               static_cast<long long>(id), dbId_.toString().c_str(), static_cast<long long>(got));
      }
      next = std::move(req);
      return CZuError::Success();
    }
    if (loaded) break;
    // The queue ran out below it: the line is read again from disk.
    CZuError err = LoadTransactions(id, 0);
    if (err.IsError()) return err.Push(FX_HERE);
    loaded = true;
  }
  // The folders account for every id from it to the last one, and hold
  // none of them readable: nothing is left to hand out.
  Utils::DbgLogger log;
  LM_LOG(log, 0, "Transactions [%lld] to [%lld] of db [%s] are not readable on disk: nothing is left to hand out",
         static_cast<long long>(id), static_cast<long long>(lastId_.load()), dbId_.toString().c_str());
  upToDate = true;
  return CZuError::Success();
}

void DBTransactionHandler::DropQueued() {
  SetLoaded(1, 0);
  pendingQueue_.cleanup();
}

bool DBTransactionHandler::Loaded(int64_t id) {
  std::lock_guard<std::mutex> hold(loadedLock_);
  return loaded_.first <= id && id <= loaded_.last;
}

void DBTransactionHandler::SetLoaded(int64_t first, int64_t last) {
  std::lock_guard<std::mutex> hold(loadedLock_);
  loaded_ = LoadedIds{first, last};
}

CZuError DBTransactionHandler::LoadTransactions(int64_t fromId, unsigned int restoreFromTime) {
  TxCriticalSectionLock loading(&loadLock_);
  Utils::DbgLogger log;
  LM_LOG(log, 3, "Loaded transactions request received from transactionId [%lld] and restoreFromTime [%u] ",
         static_cast<long long>(fromId), restoreFromTime);
  int64_t lowest = 0;
  if (pendingQueue_.topId(lowest) && lowest < fromId) return CZuError::Success();
  // What is queued is read again from disk.
  DropQueued();
  TransactionRange ranges;
  CZuError err = LoadTransactionsInt(fromId, ranges);
  if (err.IsError()) return err.Push(FX_HERE);
  const int64_t last = lastId_.load();
  if (IsTransactionRangeComplete(fromId, last, ranges)) {
    LM_LOG(log, 3, "Loaded transactions from [%lld] to [%lld] ", static_cast<long long>(fromId),
           static_cast<long long>(last));
    SetLoaded(fromId, last);
    return CZuError::Success();
  }
  err = RestoreTransactions(restoreFromTime);
  if (err.IsError()) return err.Push(FX_HERE);
  DropQueued();
  ranges.clear();
  err = LoadTransactionsInt(fromId, ranges);
  if (err.IsError()) return err.Push(FX_HERE);
  if (IsTransactionRangeComplete(fromId, last, ranges)) {
    LM_LOG(log, 3, "Loaded transactions from [%lld] to [%lld] ", static_cast<long long>(fromId),
           static_cast<long long>(last));
    SetLoaded(fromId, last);
    return CZuError::Success();
  }
  return FXErrorUtil::ErrorErrNo(
      FX_HERE, 1001, "Can't restore/load all the required transaction for db [%s] from [%lld] to [%lld]",
      dbId_.toString().c_str(), static_cast<long long>(fromId), static_cast<long long>(last));
}

CZuError DBTransactionHandler::LoadTransactionsInt(int64_t fromId, TransactionRange& ranges) {
  // The current folder is read under the handler lock, so no append is
  // read half-written.
  TxCriticalSectionLock lock(&handlerLock_);
  Utils::DbgLogger log;
  // Newest first: a folder that begins above fromId, or holds nothing,
  // sends the load on to the folder before it.
  std::vector<std::pair<int64_t, std::string>> folders;
  CZuError err = ListFolders(dbDirectory_, folders);
  if (err.IsError()) return err.Push(FX_HERE);
  const int64_t last = lastId_.load();
  int64_t upper = last;  // the highest id the folder read next may account for
  for (const auto& [n, path] : folders) {
    LM_LOG(log, 3, "Found live log transaction directory [%s] folderId [%lld]",
           CZuPath::GetBaseName(path).c_str(), static_cast<long long>(n));
    // Above the last id: a folder a rollover is making, holding none of it.
    if (n > last) continue;
    FolderRead read;
    err = LoadTransactionFolder(path, fromId, ranges, read);
    if (err.IsError()) return err.Push(FX_HERE);
    if (read.damagedAtEnd > 0) {
      // Damaged records at a folder's end stand for the ids after its last
      // one accounted for, up to the newer folder's first.
      const int64_t first = read.lastAccounted > 0 ? read.lastAccounted + 1 : std::max<int64_t>(n, 1);
      if (first <= upper) {
        LM_LOG(log, 0, "Transactions [%lld] to [%lld] of db [%s] are not readable at the end of folder [%lld]: its last records are damaged",
               static_cast<long long>(first), static_cast<long long>(upper), dbId_.toString().c_str(),
               static_cast<long long>(n));
        AddRun(ranges, first, upper);
        if (read.firstAccounted == 0) read.firstAccounted = first;
      }
    }
    if (read.firstAccounted > 0) upper = std::min(upper, read.firstAccounted - 1);
    if (read.firstStored > 0 && read.firstStored <= fromId) break;
  }
  return CZuError::Success();
}

bool DBTransactionHandler::IsTransactionRangeComplete(int64_t from, int64_t to,
                                                      const TransactionRange& ranges) {
  int64_t covered = from - 1;
  for (const tran_range_t& range : ranges) {
    if (range.first > covered + 1) break;
    covered = std::max(covered, range.last);
  }
  return covered >= to;
}

}  // namespace I2
