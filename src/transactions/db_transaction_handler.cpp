// DBTransactionHandler: initialisation, numbering, hand-out and loading.
#include "transactions/db_transaction_handler.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexutils/dir_walkers.h"
#include "indexutils/file_utils.h"
#include "messages/message_file_handler.h"
#include "transactions/live_update_fields.h"

namespace I2 {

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
  CZuError err = InitLocked();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::InitLocked() {
  if (initialised_.load()) return CZuError::Success();
  Utils::DbgLogger log;
  bool existed = false;
  CZuError err = CZuPath::Exists(dbDirectory_, existed);
  if (err.IsError()) return err.Push(FX_HERE);
  if (existed) {
    const std::string zero = CZuPath::Append(dbDirectory_, "0").str();
    if (CZuPath::IsDirectory(zero)) (void)Utils::safeRmDir(zero, true, false);
    int64_t onDisk = 0, folder = 0;
    (void)FindMaxTransactionAndFolderIdFromDisk(onDisk, folder);
    if (ReadProperties().IsError()) {
      // Rebuilt from the folders: an empty newest folder N was started for N.
      properties_.reset();
      tx::SetPropsFolderId(properties_, folder);
      SetLastId(onDisk > 0 ? onDisk : (folder > 0 ? folder - 1 : 0));
      if (folder == 0) (void)CreateNewTransactionFolder(1);
      transactionIdTracker_ = tx::PropsLastId(properties_);
      (void)WriteProperties();
    } else if (onDisk > tx::PropsLastId(properties_)) {
      LM_LOG(log, 0, "Transaction id [%lld] on disk is above [%lld] of the properties of db [%s]",
             static_cast<long long>(onDisk),
             static_cast<long long>(tx::PropsLastId(properties_)), dbId_.toString().c_str());
      SetLastId(onDisk);
    }
    transactionIdTracker_ = tx::PropsLastId(properties_);
  } else {
    LM_LOG(log, 1, "Creating new live logs folder for DB [%s]", dbId_.second.c_str());
    err = CZuDirectory::Create(dbDirectory_, true, 0700);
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
  if (found && !existed) {
    err = CopyTransactionFromBackupset(committed);
    if (err.IsError()) {
      LM_LOG(log, 1, "Copying transaction from backupset failed for DB [%s] with error [%s]",
             dbId_.second.c_str(), err.AsString(kErrorFormatShort).c_str());
      return err.Push(FX_HERE);
    }
  }

  if (committed > kTransactionIdResetLimit || tx::PropsLastId(properties_) > kTransactionIdResetLimit) {
    err = Utils::safeRmDir(dbDirectory_, true, true);
    if (err.IsError())
      LM_LOG(log, 1, "Could not clean up folder [%s] with error [%s]", dbDirectory_.c_str(),
             err.AsString(kErrorFormatShort).c_str());
    committedId_.store(0);
    transactionIdTracker_ = 0;
    properties_.reset();
    SetLastId(0);
    tx::SetPropsFolderId(properties_, 0);
    err = services_.updater->UpdateTransactionIdForDb(dbId_, 0);
    if (err.IsError()) return err.Push(FX_HERE);
    err = InitLocked();
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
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
  if (!err.IsError()) err = WriteProperties();
  if (err.IsError()) return err.Push(FX_HERE);
  initialised_.store(true);
  return CZuError::Success();
}

CZuError DBTransactionHandler::CopyTransactionFromBackupset(int64_t committed) {
  // No backup-set folder to copy from: the numbering goes on from the
  // highest id on disk or the committed one.
  int64_t onDisk = 0, folder = 0;
  (void)FindMaxTransactionAndFolderIdFromDisk(onDisk, folder);
  const int64_t last = onDisk > committed ? onDisk : committed;
  if (last > tx::PropsLastId(properties_)) {
    SetLastId(last);
    transactionIdTracker_ = last;
  }
  return CZuError::Success();
}

CZuError DBTransactionHandler::RestoreTransactions(unsigned int) { return CZuError::Success(); }

CZuError DBTransactionHandler::AddNewTransaction(Indexing::IdxLiveUpdateReq& req, int64_t& id) {
  TxCriticalSectionLock lock(&handlerLock_);
  id = 0;
  CZuError err = InitLocked();
  if (err.IsError()) return err.Push(FX_HERE);
  CZuFile file;
  err = file.Open(currentLogFile_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  int64_t sizeBefore = 0;
  if (!err.IsError()) err = file.Size(sizeBefore);
  if (err.IsError()) return err.Push(FX_HERE);

  const int64_t newId = tx::PropsLastId(properties_) + 1;
  tx::SetTransactionId(req, newId);
  WQMessageBaseFileHandler writer(&file);
  const int result = writer.AddObjectToFile(req);
  err = result == kWQObjOk ? file.Flush()
                           : FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                                     "Error [%d] while writing transaction to file [%s]",
                                                     result, currentLogFile_.c_str());
  if (err.IsError()) {
    // Nothing of it may stay on disk: the id is given back.
    (void)file.Truncate(sizeBefore);
    tx::SetTransactionId(req, 0);
    return err.Push(FX_HERE);
  }
  SetLastId(newId);
  ++transactionIdTracker_;
  id = newId;
  err = WriteProperties();
  if (err.IsError()) {
    // The record is on disk and its id is used; the next initialisation
    // takes it from the folder.
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Transaction [%lld] of db [%s] is stored without its properties: %s",
           static_cast<long long>(newId), dbId_.toString().c_str(),
           err.AsString(kErrorFormatShort).c_str());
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
    pendingQueue_.cleanup();
    return CZuError::Success();
  }
  int64_t lowest = 0;
  if (!pendingQueue_.topId(lowest) || lowest > id) {
    CZuError err = LoadTransactions(id, 0);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  while (std::unique_ptr<Indexing::IdxLiveUpdateReq> req = pendingQueue_.pop()) {
    const int64_t got = tx::TransactionId(*req);
    if (got < id) continue;
    if (got > id) {
      // Not ours to drop: it goes back for its own turn.
      pendingQueue_.push(std::move(req));
      return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Can't find transaction id [%lld] ",
                                     static_cast<long long>(id));
    }
    next = std::move(req);
    return CZuError::Success();
  }
  return CZuError::Success();
}

CZuError DBTransactionHandler::LoadTransactions(int64_t fromId, unsigned int restoreFromTime) {
  TxCriticalSectionLock loading(&loadLock_);
  Utils::DbgLogger log;
  LM_LOG(log, 3, "Loaded transactions request received from transactionId [%lld] and restoreFromTime [%u] ",
         static_cast<long long>(fromId), restoreFromTime);
  int64_t lowest = 0;
  if (pendingQueue_.topId(lowest) && lowest < fromId) return CZuError::Success();
  // What is queued is read again from disk.
  pendingQueue_.cleanup();
  TransactionRange ranges;
  CZuError err = LoadTransactionsInt(fromId, ranges);
  if (err.IsError()) return err.Push(FX_HERE);
  const int64_t last = lastId_.load();
  if (IsTransactionRangeComplete(fromId, last, ranges)) {
    LM_LOG(log, 3, "Loaded transactions from [%lld] to [%lld] ", static_cast<long long>(fromId),
           static_cast<long long>(last));
    return CZuError::Success();
  }
  err = RestoreTransactions(restoreFromTime);
  if (err.IsError()) return err.Push(FX_HERE);
  pendingQueue_.cleanup();
  ranges.clear();
  err = LoadTransactionsInt(fromId, ranges);
  if (err.IsError()) return err.Push(FX_HERE);
  if (IsTransactionRangeComplete(fromId, last, ranges)) {
    LM_LOG(log, 3, "Loaded transactions from [%lld] to [%lld] ", static_cast<long long>(fromId),
           static_cast<long long>(last));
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
  std::vector<std::string> folders;
  CZuError result = CZuDirectory::Walk(dbDirectory_, folders, 0, true, Utils::IdxLogDirWalker);
  // In folder-number order, so that a folder that queues nothing records
  // the last id of the folder before it.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return std::atoll(CZuPath::GetBaseName(a).c_str()) < std::atoll(CZuPath::GetBaseName(b).c_str());
  });
  const int64_t last = lastId_.load();
  int64_t bestBelow = 0;
  std::string bestBelowPath;
  bool belowNeeded = true;
  int64_t lastLoaded = 0;
  for (const std::string& path : folders) {
    const std::string name = CZuPath::GetBaseName(path);
    const int64_t n = std::atoll(name.c_str());
    LM_LOG(log, 3, "Found live log transaction directory [%s] folderId [%lld]", name.c_str(),
           static_cast<long long>(n));
    if (n > last || n <= 0) continue;
    if (n >= fromId) {
      CZuError err = LoadTransactionFolder(path, fromId, lastLoaded);
      if (err.IsError()) return err.Push(FX_HERE);
      ranges.insert(tran_range_t(n, lastLoaded));
      if (n == fromId) belowNeeded = false;
    } else if (n > bestBelow) {
      bestBelow = n;
      bestBelowPath = path;
    }
  }
  if (belowNeeded && bestBelow > 0) {
    result = LoadTransactionFolder(bestBelowPath, fromId, lastLoaded);
    ranges.insert(tran_range_t(bestBelow, lastLoaded));
  }
  if (result.IsError()) return result.Push(FX_HERE);
  return CZuError::Success();
}

bool DBTransactionHandler::IsTransactionRangeComplete(int64_t from, int64_t to,
                                                      const TransactionRange& ranges) {
  int64_t covered = 0;
  for (const tran_range_t& range : ranges) {
    if (covered == 0) {
      if (from < range.first) break;
      covered = range.last;
    } else {
      if (range.first != covered + 1) break;
      covered = range.last;
    }
  }
  return covered >= to;
}

}  // namespace I2
