// DBTransactionHandler: the transaction log on disk (properties, folders,
// "transactions.al").
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "indexutils/dir_walkers.h"
#include "indexutils/file_utils.h"
#include "messages/message_file_handler.h"
#include "shipping/published_file.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"

namespace I2 {

namespace {

constexpr char kPropsName[] = ".liveLogProps";
constexpr char kLogName[] = "transactions.al";

std::string FolderPath(const std::string& dbDirectory, int64_t folder) {
  return CZuPath::Append(dbDirectory, std::to_string(folder)).str();
}

// Reads a folder file's transactions in file order and hands each to take.
// A record that is damaged or undecodable while whole records follow it
// (or that is whole but damaged at the end) is skipped, logged at level 0
// with its offset and handed to skipped by that offset, in its place in
// the order: the others still count. A last record the end of the file cut
// short (a torn append) is cut off when mend is set, else error 1001. A
// read that fails is an error, and nothing is cut then.
CZuError ReadFolderFile(const std::string& path, bool mend,
                        const std::function<void(std::unique_ptr<Indexing::IdxLiveUpdateReq>)>& take,
                        const std::function<void(int64_t at)>& skipped) {
  Utils::DbgLogger log;
  CZuFile file;
  CZuError err = file.Open(path, mend ? O_RDWR : O_RDONLY, 0600);
  if (err.IsError()) return err.Push(FX_HERE);
  auto corrupted = [&](const FXCodeLocation& where) {
    LM_LOG(log, -1, "Got error while reading the log file [%s]", path.c_str());
    return FXErrorUtil::ErrorErrNo(where, 1001, "Trancation file [%s] is corrupted", path.c_str());
  };
  WQMessageBaseFileHandler reader(&file);
  for (;;) {
    int64_t at = 0;
    if (file.Seek(0, SEEK_CUR, &at).IsError()) return corrupted(FX_HERE);
    WQMessageBase* object = nullptr;
    const int result = reader.GetObjectFromFile(object);
    std::unique_ptr<WQMessageBase> owned(object);
    if (result == kWQObjEnd) return CZuError::Success();
    if (result == kWQObjOk && owned != nullptr) {
      if (owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag)
        take(std::unique_ptr<Indexing::IdxLiveUpdateReq>(
            static_cast<Indexing::IdxLiveUpdateReq*>(owned.release())));
      continue;
    }
    if (result == kWQObjUndecodable) {
      LM_LOG(log, 0, "Skipping an unreadable record at [%lld] of [%s]", static_cast<long long>(at),
             path.c_str());
      skipped(at);
      continue;
    }
    if (result != kWQObjDamaged) return corrupted(FX_HERE);
    int64_t next = 0;
    bool cutShort = false;
    const int found = reader.FindNextRecord(at, next, cutShort);
    if (found == kWQObjOk) {
      LM_LOG(log, 0, "Skipping the damaged record at [%lld] of [%s], going on at [%lld]",
             static_cast<long long>(at), path.c_str(), static_cast<long long>(next));
      skipped(at);
      continue;
    }
    if (found != kWQObjEnd) return corrupted(FX_HERE);
    if (!cutShort) {
      LM_LOG(log, 0, "Skipping the damaged last record at [%lld] of [%s]", static_cast<long long>(at),
             path.c_str());
      skipped(at);
      return CZuError::Success();
    }
    if (!mend) return corrupted(FX_HERE);
    LM_LOG(log, -1, "Cutting the torn end of [%s] at [%lld]", path.c_str(), static_cast<long long>(at));
    err = file.Truncate(at);
    if (!err.IsError()) err = file.Flush();
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
}

// What the folder folderPath holds: the highest transaction id of its file
// (0 when none) and how many of its records were skipped as damaged. A torn
// last record is cut off. A folder without its file holds nothing.
CZuError ScanFolder(const std::string& folderPath, int64_t& maxId, int64_t& damaged) {
  maxId = 0;
  damaged = 0;
  const std::string path = CZuPath::Append(folderPath, kLogName).str();
  bool exists = false;
  CZuError err = CZuPath::Exists(path, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!exists) return CZuError::Success();
  err = ReadFolderFile(
      path, true,
      [&](std::unique_ptr<Indexing::IdxLiveUpdateReq> req) {
        maxId = std::max(maxId, tx::TransactionId(*req));
      },
      [&](int64_t) { ++damaged; });
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

CZuError DBTransactionHandler::StageProperties(int64_t lastId, PublishedFile& props) {
  Utils::DbgLogger log;
  const int64_t current = tx::PropsLastId(properties_);
  if (transactionIdTracker_ != current) {
    LM_LOG(log, -1,
           "Transaction Id [%lld] for db [%s] seems to be corrupted. Current "
           "transactionIdTracker [%lld]",
           static_cast<long long>(current), dbId_.toString().c_str(),
           static_cast<long long>(transactionIdTracker_));
    return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Transaction id is corrupted");
  }
  Indexing::LiveLogsProps staged = properties_;
  tx::SetPropsLastId(staged, lastId);
  std::string text;
  if (staged.serialize(text, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Can't serialise the properties of db [%s]",
                                   dbId_.toString().c_str());
  LM_LOG(log, -1, "Writing transaction Id [%lld] to db [%s].", static_cast<long long>(lastId),
         dbId_.toString().c_str());
  CZuError err = props.Create(CZuPath::Append(dbDirectory_, kPropsName).str(), 0600);
  if (!err.IsError()) err = props.File().Write(text.data(), text.size(), nullptr);
  if (err.IsError()) return PropertiesNotWritten(err);
  return CZuError::Success();
}

CZuError DBTransactionHandler::PropertiesNotWritten(CZuError err) const {
  Utils::DbgLogger log;
  LM_LOG(log, -1, "Write Properties failed for live logs of db [%s] err [%s] ",
         dbId_.toString().c_str(), err.AsString(kErrorFormatShort).c_str());
  return err.Push(FX_HERE);
}

CZuError DBTransactionHandler::WriteProperties() {
  PublishedFile props;
  CZuError err = StageProperties(tx::PropsLastId(properties_), props);
  if (err.IsError()) return err;
  err = props.Publish();
  if (err.IsError()) return PropertiesNotWritten(err);
  return CZuError::Success();
}

std::string DBTransactionHandler::PropertiesPath(const std::string& dbDirectory) {
  return CZuPath::Append(dbDirectory, kPropsName).str();
}

CZuError DBTransactionHandler::ReadProperties() {
  const std::string path = CZuPath::Append(dbDirectory_, kPropsName).str();
  CZuFile file;
  CZuError err = Utils::TryToOpenFile(file, path, false, 10);
  if (err.IsError()) return err.Push(FX_HERE);
  const int result = properties_.readXmlFromFile(&file);
  if (result != 0) {
    properties_.reset();
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "Can't read properties from file [%s], WQMessageBaseFileHandlerError:[%d]",
        path.c_str(), result);
  }
  SetLastId(tx::PropsLastId(properties_));
  return CZuError::Success();
}

CZuError DBTransactionHandler::CreateNewTransactionFolder(int64_t folder) {
  const std::string folderPath = FolderPath(dbDirectory_, folder);
  currentLogFile_ = CZuPath::Append(folderPath, kLogName).str();
  bool exists = false;
  CZuError err = CZuPath::Exists(folderPath, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (exists) return CZuError::Success();
  err = FXFolder::CreateDurably(folderPath, 0700);
  if (err.IsError()) return err.Push(FX_HERE);
  // The folder's file is published with its header: a folder the
  // properties name holds it after a crash.
  PublishedFile file;
  err = file.Create(currentLogFile_, 0600);
  Indexing::LiveUpdateHeader header;
  tx::SetHeaderFolderId(header, folder);
  WQMessageBaseFileHandler writer(&file.File());
  const int result = err.IsError() ? kWQObjNoFile : writer.AddObjectToFile(header);
  if (result == kWQObjOk) err = file.Publish();
  if (result != kWQObjOk || err.IsError())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Error [%d] while writing transaction to file [%s]",
                                   result, currentLogFile_.c_str());
  tx::SetPropsFolderId(properties_, folder);
  return CZuError::Success();
}

CZuError DBTransactionHandler::RollOverTransactionFolder(int64_t& lastId) {
  TxCriticalSectionLock lock(&handlerLock_);
  lastId = 0;
  CZuError err = ReadProperties();
  if (err.IsError()) return err.Push(FX_HERE);
  // An id on disk above the properties (a crash between append and
  // properties) was given out.
  int64_t onDisk = 0, folder = 0;
  err = FindMaxTransactionAndFolderIdFromDisk(onDisk, folder);
  if (err.IsError()) return err.Push(FX_HERE);
  if (onDisk > tx::PropsLastId(properties_)) SetLastId(onDisk);
  transactionIdTracker_ = tx::PropsLastId(properties_);
  lastId = tx::PropsLastId(properties_);
  if (lastId >= tx::PropsFolderId(properties_)) {
    err = CreateNewTransactionFolder(lastId + 1);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  err = WriteProperties();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::LoadTransactionFolder(const std::string& folderPath,
                                                     int64_t startId, TransactionRange& ranges,
                                                     int64_t& firstId) {
  firstId = 0;
  int64_t previous = 0;  // the last id read
  int64_t damaged = 0;   // the records skipped as damaged since it
  int64_t runFirst = 0, runLast = 0;
  CZuError err = ReadFolderFile(
      CZuPath::Append(folderPath, kLogName).str(), false,
      [&](std::unique_ptr<Indexing::IdxLiveUpdateReq> req) {
        const int64_t id = tx::TransactionId(*req);
        // The damaged records right before id stand for the ids right below
        // it, when they are enough to fill the gap since the previous id.
        int64_t from = id;
        if (damaged > 0 && previous == 0)
          from = std::max<int64_t>(1, id - damaged);
        else if (damaged > 0 && id - previous - 1 <= damaged)
          from = std::clamp<int64_t>(previous + 1, 1, id);
        previous = id;
        damaged = 0;
        if (firstId == 0) firstId = from;
        if (id < startId) return;
        pendingQueue_.push(std::move(req));
        if (runLast > 0 && from <= runLast + 1) {
          runLast = std::max(runLast, id);
          return;
        }
        if (runLast > 0) ranges.insert(tran_range_t(runFirst, runLast));
        runFirst = from;
        runLast = id;
      },
      // The first record is the folder's header, never a transaction.
      [&](int64_t at) {
        if (at > 0) ++damaged;
      });
  if (runLast > 0) ranges.insert(tran_range_t(runFirst, runLast));
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::FindMaxTransactionAndFolderIdFromDisk(int64_t& maxId,
                                                                     int64_t& folder) {
  maxId = 0;
  folder = 0;
  std::vector<std::string> folders;
  CZuError err = CZuDirectory::Walk(dbDirectory_, folders, 0, true, Utils::IdxLogDirWalker);
  if (err.IsError()) return err.Push(FX_HERE);
  std::string best;
  for (const std::string& path : folders) {
    const int64_t n = std::atoll(CZuPath::GetBaseName(path).c_str());
    if (n > folder) {
      folder = n;
      best = path;
    }
  }
  if (folder == 0) return CZuError::Success();
  // The highest id of the newest folder; a damaged record in it does not
  // hide the ones behind it.
  int64_t damaged = 0;
  err = ScanFolder(best, maxId, damaged);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::RemoveCutRolloverLeftovers(int64_t& onDisk, int64_t& folder) {
  Utils::DbgLogger log;
  const int64_t current = tx::PropsFolderId(properties_);
  while (current > 0 && folder > current && onDisk == 0) {
    int64_t inCurrent = 0, damaged = 0;
    CZuError err = ScanFolder(FolderPath(dbDirectory_, current), inCurrent, damaged);
    if (err.IsError()) return err.Push(FX_HERE);
    const int64_t numbered = std::max(tx::PropsLastId(properties_), inCurrent);
    // Below N: the rollover was cut in this release, and N is taken up.
    if (numbered < folder) return CZuError::Success();
    const std::string path = FolderPath(dbDirectory_, folder);
    std::vector<std::string> entries;
    err = CZuDirectory::Walk(path, entries, 0, false,
                             [](const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
                               found.push_back(entry.name);
                             });
    int64_t inFolder = 0;
    if (!err.IsError()) err = ScanFolder(path, inFolder, damaged);
    if (err.IsError()) return err.Push(FX_HERE);
    // Whatever it holds beyond a header is stored data, and stays.
    const bool onlyItsFile = entries.empty() || (entries.size() == 1 && entries[0] == kLogName);
    if (!onlyItsFile || inFolder > 0 || damaged > 0) return CZuError::Success();
    if (!entries.empty()) err = FXFile::RemoveFile(CZuPath::Append(path, kLogName).str());
    if (!err.IsError()) err = FXFolder::RemoveDurably(path);
    if (err.IsError()) return err.Push(FX_HERE);
    LM_LOG(log, 1,
           "Removed the empty folder [%lld] of db [%s] left by a cut rollover: ids up to [%lld] "
           "were numbered on in folder [%lld], where the numbering goes on",
           static_cast<long long>(folder), dbId_.toString().c_str(), static_cast<long long>(numbered),
           static_cast<long long>(current));
    err = FindMaxTransactionAndFolderIdFromDisk(onDisk, folder);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace I2
