// DBTransactionHandler: the transaction log on disk (properties, folders,
// "transactions.al").
#include <fcntl.h>

#include <cstdlib>
#include <vector>

#include "common/logging.h"
#include "foundation/directory.h"
#include "foundation/file.h"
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

// Reads the folder file's records up to its end; a torn or damaged tail is
// cut off at the end of the last whole record. lastId = the id of the last
// transaction read (0 when none).
CZuError ReadAndMendFolderFile(const std::string& path, int64_t& lastId) {
  lastId = 0;
  CZuFile file;
  CZuError err = file.Open(path, O_RDWR, 0600);
  if (err.IsError()) return err.Push(FX_HERE);
  WQMessageBaseFileHandler reader(&file);
  int64_t wholeEnd = 0;
  for (;;) {
    WQMessageBase* object = nullptr;
    const int result = reader.GetObjectFromFile(object);
    std::unique_ptr<WQMessageBase> owned(object);
    if (result == kWQObjEnd) return CZuError::Success();
    if (result != kWQObjOk || owned == nullptr) break;
    if (owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag) lastId = tx::TransactionId(*owned);
    err = file.Seek(0, SEEK_CUR, &wholeEnd);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  Utils::DbgLogger log;
  LM_LOG(log, -1, "Cutting the damaged end of [%s] at [%lld]", path.c_str(),
         static_cast<long long>(wholeEnd));
  err = file.Truncate(wholeEnd);
  if (!err.IsError()) err = file.Flush();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

CZuError DBTransactionHandler::WriteProperties() {
  Utils::DbgLogger log;
  const int64_t lastId = tx::PropsLastId(properties_);
  if (transactionIdTracker_ != lastId) {
    LM_LOG(log, -1,
           "Transaction Id [%lld] for db [%s] seems to be corrupted. Current "
           "transactionIdTracker [%lld]",
           static_cast<long long>(lastId), dbId_.toString().c_str(),
           static_cast<long long>(transactionIdTracker_));
    return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Transaction id is corrupted");
  }
  std::string text;
  if (properties_.serialize(text, false) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Can't serialise the properties of db [%s]",
                                   dbId_.toString().c_str());
  LM_LOG(log, -1, "Writing transaction Id [%lld] to db [%s].", static_cast<long long>(lastId),
         dbId_.toString().c_str());
  PublishedFile props;
  CZuError err = props.Create(CZuPath::Append(dbDirectory_, kPropsName).str(), 0600);
  if (!err.IsError()) err = props.File().Write(text.data(), text.size(), nullptr);
  if (!err.IsError()) err = props.Publish();
  if (err.IsError()) {
    LM_LOG(log, -1, "Write Properties failed for live logs of db [%s] err [%s] ",
           dbId_.toString().c_str(), err.AsString(kErrorFormatShort).c_str());
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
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
  err = CZuDirectory::Create(folderPath, true, 0700);
  if (err.IsError()) return err.Push(FX_HERE);
  CZuFile file;
  err = file.Open(currentLogFile_, O_WRONLY | O_CREAT, 0600);
  Indexing::LiveUpdateHeader header;
  tx::SetHeaderFolderId(header, folder);
  WQMessageBaseFileHandler writer(&file);
  const int result = err.IsError() ? kWQObjNoFile : writer.AddObjectToFile(header);
  if (result == kWQObjOk) err = file.Flush();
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
  if (!err.IsError() && onDisk > tx::PropsLastId(properties_)) SetLastId(onDisk);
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
                                                     int64_t startId, int64_t& lastLoaded) {
  const std::string path = CZuPath::Append(folderPath, kLogName).str();
  CZuFile file;
  CZuError opened = file.Open(path, O_RDONLY, 0600);
  WQMessageBaseFileHandler reader(&file);
  for (;;) {
    WQMessageBase* object = nullptr;
    const int result = opened.IsError() ? kWQObjNoFile : reader.GetObjectFromFile(object);
    std::unique_ptr<WQMessageBase> owned(object);
    if (result == kWQObjEnd) return CZuError::Success();
    if (result != kWQObjOk || owned == nullptr) {
      if (opened.IsError()) return opened.Push(FX_HERE);
      Utils::DbgLogger log;
      LM_LOG(log, -1, "Got error while reading the log file [%s]", path.c_str());
      return FXErrorUtil::ErrorErrNo(FX_HERE, 1001, "Trancation file [%s] is corrupted",
                                     path.c_str());
    }
    if (owned->getTagID() != Indexing::IdxLiveUpdateReq::kTag) continue;
    const int64_t id = tx::TransactionId(*owned);
    if (id < startId) continue;
    std::unique_ptr<Indexing::IdxLiveUpdateReq> req(
        static_cast<Indexing::IdxLiveUpdateReq*>(owned.release()));
    pendingQueue_.push(std::move(req));
    lastLoaded = id;
  }
}

CZuError DBTransactionHandler::FindMaxTransactionAndFolderIdFromDisk(int64_t& maxId,
                                                                     int64_t& folder) {
  maxId = 0;
  folder = 0;
  std::vector<std::string> folders;
  (void)CZuDirectory::Walk(dbDirectory_, folders, 0, true, Utils::IdxLogDirWalker);
  std::string best;
  for (const std::string& path : folders) {
    const int64_t n = std::atoll(CZuPath::GetBaseName(path).c_str());
    if (n > folder) {
      folder = n;
      best = path;
    }
  }
  if (folder == 0) return CZuError::Success();
  (void)ReadAndMendFolderFile(CZuPath::Append(best, kLogName).str(), maxId);
  return CZuError::Success();
}

}  // namespace I2
