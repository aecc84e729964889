// DBTransactionHandler: the transaction log on disk (properties, folders,
// "transactions.al").
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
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

// Reads a folder file's transactions in file order and hands each to take
// with its offset; a header record other than the folder's own first one
// (the record of a jump of the numbering) goes to jumped with the id the
// numbering went on at. A record
// that is damaged or undecodable while whole records follow it (or that is
// whole but damaged at the end) is skipped, logged at level 0 with its
// offset and handed to skipped by that offset, in its place in the order:
// the others still count. A last record the end of the file cut short (a
// torn append) is cut off when mend is set, else skipped as damaged. A read
// that fails is an error, and nothing is cut then.
CZuError ReadFolderFile(const std::string& path, bool mend,
                        const std::function<void(std::unique_ptr<Indexing::IdxLiveUpdateReq>, int64_t at)>& take,
                        const std::function<void(int64_t at)>& skipped,
                        const std::function<void(int64_t wentOnAt)>& jumped) {
  Utils::DbgLogger log;
  const int64_t folder = std::atoll(CZuPath::GetBaseName(CZuPath::GetParent(path)).c_str());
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
                 static_cast<Indexing::IdxLiveUpdateReq*>(owned.release())),
             at);
      else if (owned->getTagID() == Indexing::LiveUpdateHeader::kTag &&
               (at > 0 || tx::HeaderFolderId(*owned) != folder))
        jumped(tx::HeaderFolderId(*owned));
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
    if (!cutShort || !mend) {
      LM_LOG(log, 0, "Skipping the damaged last record at [%lld] of [%s]%s", static_cast<long long>(at),
             path.c_str(), cutShort ? ": it is cut short" : "");
      skipped(at);
      return CZuError::Success();
    }
    LM_LOG(log, -1, "Cutting the torn end of [%s] at [%lld]", path.c_str(), static_cast<long long>(at));
    err = file.Truncate(at);
    if (!err.IsError()) err = file.Flush();
    if (err.IsError()) return err.Push(FX_HERE);
    return CZuError::Success();
  }
}

// What the folder folderPath holds: the highest transaction id its file
// accounts for (a stored id, or the last one a recorded jump passed; 0 when
// none) and how many of its records were skipped as damaged. A torn last
// record (an append a crash cut) is cut off when mend is set, else counted
// as damaged: only the folder appended to is mended. A folder without its
// file holds nothing.
CZuError ScanFolder(const std::string& folderPath, bool mend, int64_t& maxId, int64_t& damaged) {
  maxId = 0;
  damaged = 0;
  const std::string path = CZuPath::Append(folderPath, kLogName).str();
  bool exists = false;
  CZuError err = CZuPath::Exists(path, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!exists) return CZuError::Success();
  err = ReadFolderFile(
      path, mend,
      [&](std::unique_ptr<Indexing::IdxLiveUpdateReq> req, int64_t) {
        maxId = std::max(maxId, tx::TransactionId(*req));
      },
      [&](int64_t) { ++damaged; }, [&](int64_t wentOnAt) { maxId = std::max(maxId, wentOnAt - 1); });
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

CZuError DBTransactionHandler::ListFolders(const std::string& dbDirectory,
                                          std::vector<std::pair<int64_t, std::string>>& folders) {
  folders.clear();
  std::vector<std::string> paths;
  CZuError err = CZuDirectory::Walk(dbDirectory, paths, 0, true, Utils::IdxLogDirWalker);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& path : paths) {
    const int64_t n = std::atoll(CZuPath::GetBaseName(path).c_str());
    if (n > 0) folders.emplace_back(n, path);
  }
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  return CZuError::Success();
}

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
  if (exists) {
    // A folder made by a start or a rollover cut before its file was
    // published gets its file now.
    err = CZuPath::Exists(currentLogFile_, exists);
    if (err.IsError()) return err.Push(FX_HERE);
    if (exists) return CZuError::Success();
  } else {
    err = FXFolder::CreateDurably(folderPath, 0700);
    if (err.IsError()) return err.Push(FX_HERE);
  }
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

CZuError DBTransactionHandler::RecordJump(int64_t folder, int64_t numbered) {
  Utils::DbgLogger log;
  int64_t accounted = 0, damaged = 0;
  CZuError err = ScanFolder(FolderPath(dbDirectory_, folder), true, accounted, damaged);
  if (err.IsError()) return err.Push(FX_HERE);
  if (accounted >= numbered) return CZuError::Success();
  const int64_t wentOnAt = numbered + 1;
  CZuFile file;
  err = file.Open(currentLogFile_, O_WRONLY | O_APPEND, 0600);
  if (err.IsError()) return err.Push(FX_HERE);
  Indexing::LiveUpdateHeader mark;
  tx::SetHeaderFolderId(mark, wentOnAt);
  WQMessageBaseFileHandler writer(&file);
  const int result = writer.AddObjectToFile(mark);
  if (result != kWQObjOk)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Error [%d] while writing transaction to file [%s]",
                                   result, currentLogFile_.c_str());
  err = file.Flush();
  if (err.IsError()) return err.Push(FX_HERE);
  LM_LOG(log, 0, "The numbering of db [%s] goes on at [%lld] in [%s]: the ids before it that are not stored there were numbered elsewhere",
         dbId_.toString().c_str(), static_cast<long long>(wentOnAt), currentLogFile_.c_str());
  return CZuError::Success();
}

CZuError DBTransactionHandler::RollOverTransactionFolder(int64_t& lastId) {
  TxCriticalSectionLock lock(&handlerLock_);
  lastId = 0;
  CZuError err = ReadProperties();
  if (err.IsError()) return err.Push(FX_HERE);
  // An id on disk above the properties (a crash between append and
  // properties) was given out, in whatever folder: a newer one a cut
  // rollover left may hold nothing.
  int64_t onDisk = 0, holder = 0, newest = 0;
  err = FindHighestStoredId(onDisk, holder, newest);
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
                                                     FolderRead& read) {
  read = FolderRead();
  Utils::DbgLogger log;
  const std::string path = CZuPath::Append(folderPath, kLogName).str();
  // A folder a start or rollover is making holds nothing yet.
  bool exists = false;
  CZuError err = CZuPath::Exists(path, exists);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!exists) return CZuError::Success();
  const int64_t number = std::atoll(CZuPath::GetBaseName(folderPath).c_str());
  int64_t previous = 0;  // the highest id accounted for so far
  int64_t damaged = 0;   // the records skipped as damaged since it
  int64_t runFirst = 0, runLast = 0;
  auto account = [&](int64_t first, int64_t last) {
    if (read.firstAccounted == 0 || first < read.firstAccounted) read.firstAccounted = first;
    previous = std::max(previous, last);
    damaged = 0;
    if (runLast > 0 && first <= runLast + 1) {
      runLast = std::max(runLast, last);
      return;
    }
    if (runLast > 0) AddRun(ranges, runFirst, runLast);
    runFirst = first;
    runLast = last;
  };
  err = ReadFolderFile(
      path, false,
      [&](std::unique_ptr<Indexing::IdxLiveUpdateReq> req, int64_t at) {
        const int64_t id = tx::TransactionId(*req);
        int64_t from = id;
        if (previous == 0 && (damaged > 0 || at == 0)) {
          // Damaged records first in the folder (or a file that lost its
          // start, header and all) stand for the ids below the first one
          // read, back to the folder's own number at most.
          from = std::max<int64_t>(1, std::min(id - damaged, number));
        } else if (previous > 0 && id > previous + 1) {
          // Inside one file ids rise by one: a gap is damage or a jump.
          from = previous + 1;
          LM_LOG(log, 0, "Transactions [%lld] to [%lld] of db [%s] are not readable in [%s]: %s",
                 static_cast<long long>(from), static_cast<long long>(id - 1),
                 dbId_.toString().c_str(), path.c_str(),
                 damaged > 0 ? "their records are damaged" : "they were numbered elsewhere");
        }
        if (read.firstStored == 0) read.firstStored = id;
        account(std::min(from, id), id);
        if (id >= startId) pendingQueue_.push(std::move(req));
      },
      // A damaged first record is the folder's header, and may have taken
      // the records after it along.
      [&](int64_t) { ++damaged; },
      [&](int64_t wentOnAt) {
        if (wentOnAt - 1 <= previous) return;
        // First in the folder, the jump passed the ids from the folder's
        // own number on (from 1 for a folder numbered where it went on).
        const int64_t from = previous > 0 ? previous + 1 : (number < wentOnAt ? number : 1);
        account(std::max<int64_t>(1, from), wentOnAt - 1);
      });
  if (runLast > 0) AddRun(ranges, runFirst, runLast);
  if (err.IsError()) return err.Push(FX_HERE);
  read.lastAccounted = previous;
  read.damagedAtEnd = damaged;
  return CZuError::Success();
}

CZuError DBTransactionHandler::FindMaxTransactionAndFolderIdFromDisk(int64_t& maxId,
                                                                     int64_t& folder) {
  maxId = 0;
  folder = 0;
  std::vector<std::pair<int64_t, std::string>> folders;
  CZuError err = ListFolders(dbDirectory_, folders);
  if (err.IsError()) return err.Push(FX_HERE);
  if (folders.empty()) return CZuError::Success();
  folder = folders.front().first;
  // The highest id of the newest folder; a damaged record in it does not
  // hide the ones behind it.
  int64_t damaged = 0;
  err = ScanFolder(folders.front().second, true, maxId, damaged);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError DBTransactionHandler::FindHighestStoredId(int64_t& highest, int64_t& holder,
                                                   int64_t& newest) {
  highest = 0;
  holder = 0;
  newest = 0;
  std::vector<std::pair<int64_t, std::string>> folders;
  CZuError err = ListFolders(dbDirectory_, folders);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!folders.empty()) newest = folders.front().first;
  for (const auto& [number, path] : folders) {
    int64_t maxId = 0, damaged = 0;
    err = ScanFolder(path, number == newest, maxId, damaged);
    if (err.IsError()) return err.Push(FX_HERE);
    // A folder holding only damaged records was numbered from its own
    // number on, one id a record.
    if (maxId == 0 && damaged > 0) maxId = number - 1 + damaged;
    if (maxId > 0) {
      highest = maxId;
      holder = number;
      return CZuError::Success();
    }
  }
  return CZuError::Success();
}

CZuError DBTransactionHandler::RemoveCutRolloverLeftovers(int64_t current, int64_t numbered,
                                                          int64_t& newest, bool& removedAll) {
  Utils::DbgLogger log;
  removedAll = true;
  while (current > 0 && newest > current && numbered >= newest) {
    const std::string path = FolderPath(dbDirectory_, newest);
    std::vector<std::string> entries;
    CZuError err = CZuDirectory::Walk(path, entries, 0, false,
                                      [](const CZuDirectory::WalkEntry& entry, std::vector<std::string>& found) {
                                        found.push_back(entry.name);
                                      });
    int64_t inFolder = 0, damaged = 0;
    if (!err.IsError()) err = ScanFolder(path, false, inFolder, damaged);
    if (err.IsError()) return err.Push(FX_HERE);
    // Whatever it holds beyond a header is stored data, and stays.
    const bool onlyItsFile = entries.empty() || (entries.size() == 1 && entries[0] == kLogName);
    if (!onlyItsFile || inFolder > 0 || damaged > 0) return CZuError::Success();
    if (!entries.empty()) err = FXFile::RemoveFile(CZuPath::Append(path, kLogName).str());
    if (!err.IsError()) err = FXFolder::RemoveDurably(path);
    if (err.IsError()) {
      // The numbering goes on in the older folder all the same; the next
      // start tries again.
      LM_LOG(log, 0, "Could not remove the empty folder [%lld] of db [%s] left by a cut rollover: %s",
             static_cast<long long>(newest), dbId_.toString().c_str(),
             err.AsString(kErrorFormatShort).c_str());
      removedAll = false;
      return CZuError::Success();
    }
    LM_LOG(log, 1,
           "Removed the empty folder [%lld] of db [%s] left by a cut rollover: ids up to [%lld] "
           "were numbered on in folder [%lld], where the numbering goes on",
           static_cast<long long>(newest), dbId_.toString().c_str(), static_cast<long long>(numbered),
           static_cast<long long>(current));
    std::vector<std::pair<int64_t, std::string>> folders;
    err = ListFolders(dbDirectory_, folders);
    if (err.IsError()) return err.Push(FX_HERE);
    newest = folders.empty() ? 0 : folders.front().first;
  }
  return CZuError::Success();
}

}  // namespace I2
