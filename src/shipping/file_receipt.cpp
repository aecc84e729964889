#include "shipping/file_receipt.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/db_keys.h"
#include "common/logging.h"
#include "foundation/path.h"
#include "indexclient/action_log_validator.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "shipping/log_file_type.h"
#include "shipping/pending_playbacks.h"
#include "shipping/upload_messages.h"

namespace I2 {

namespace {

constexpr uint32_t kReqTag = Indexing::TransferFileReq::kTag;
constexpr int kTransferSecs = 1800;
constexpr int kSendSecs = 120;
constexpr int kDefaultEngineType = 1;

// One directory's turn: receipts of one stream directory run their answer,
// receipt and playback one after another, in the order they took the turn.
class DirectoryTurns {
 public:
  static DirectoryTurns& Instance() {
    static DirectoryTurns* const turns = new DirectoryTurns();
    return *turns;
  }
  void Take(const std::string& dir) {
    std::unique_lock<std::mutex> guard(lock_);
    Turn& turn = turns_[dir];
    ++turn.users;
    turnFree_.wait(guard, [&turn] { return !turn.held; });
    turn.held = true;
  }
  void Give(const std::string& dir) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = turns_.find(dir);
    it->second.held = false;
    if (--it->second.users == 0) turns_.erase(it);
    turnFree_.notify_all();
  }

 private:
  struct Turn {
    bool held = false;
    size_t users = 0;
  };
  std::mutex lock_;  // guards turns_
  std::condition_variable turnFree_;
  std::map<std::string, Turn> turns_;
};

class TurnHolder {
 public:
  explicit TurnHolder(std::string dir) : dir_(std::move(dir)) {
    DirectoryTurns::Instance().Take(dir_);
  }
  ~TurnHolder() { DirectoryTurns::Instance().Give(dir_); }
  TurnHolder(const TurnHolder&) = delete;
  TurnHolder& operator=(const TurnHolder&) = delete;

 private:
  std::string dir_;
};

CZuError Failed(const char* text) { return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", text); }

// Asks the index server of the stream's database to play path back, once
// per engine type (the database name replaced by the alternate one when the
// backup set's logs go by it).
bool HandToIndexServer(Indexing::StreamInfo& info, const std::string& path, int64_t fileType,
                       std::vector<int> engineTypes) {
  Utils::DbgLogger log;
  if (engineTypes.empty()) engineTypes.push_back(kDefaultEngineType);
  const std::string backupSet = UploadMessages::BackupSetName(info);
  bool useAltName = false;
  static_cast<void>(
      Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(backupSet, useAltName, true));
  if (useAltName) UploadMessages::SetDbName(info, UploadMessages::AltDbName(info));
  const std::string dbKey = Utils::FormBackupSetAndDbName(backupSet, UploadMessages::DbName(info));

  Utils::DbToIdxSrvrSessionCache* cache = Utils::DbToIdxSrvrSessionCache::Instance();
  for (int engineType : engineTypes) {
    Indexing::PlayBackReq request;
    UploadMessages::FillPlayBackReq(request, static_cast<Indexing::LogFileType>(fileType), path,
                                    info);
    CTxNetwork* server = nullptr;
    std::string serverName;
    CZuError err = cache->GetSession(dbKey, engineType, server, serverName);
    if (err.IsError()) {
      LM_LOG(log, -1,
             " Failed to get session to Index Server Process for Database Id [%s] "
             "DBEngineType[%d], err [%s]",
             dbKey.c_str(), engineType, err.AsString().c_str());
      return false;
    }
    LM_LOG(log, 5, "Sending Playback request for database Id [%s] logFilePath [%s]", dbKey.c_str(),
           path.c_str());
    bool timedOut = false;
    err = server->SendXMLMessage(&request, 0, kSendSecs, timedOut);
    const bool sent = !err.IsError() && !timedOut;
    if (!sent)
      LM_LOG(log, -1,
             " Failed to send playback request to Index Server Process for Database Id [%s] , "
             "err [%s]",
             dbKey.c_str(), err.AsString().c_str());
    err = cache->ReleaseSession(serverName, server);
    if (err.IsError()) LM_LOG(log, 1, "%s", err.AsString().c_str());
    if (!sent) return false;
  }
  return true;
}

// What a transfer request names: the stream, the file's place in this
// machine's cache, its type and the engine types to play it back with.
struct ReceiptTarget {
  Indexing::StreamInfo info;
  std::string fileName;
  std::string dir;
  std::string path;
  int64_t fileType = 0;
  std::vector<int> engineTypes;
};

CZuError ResolveTarget(WQMessageBase& request, ReceiptTarget& target) {
  Utils::DbgLogger log;
  target.fileType = request.getint64(1, kReqTag, 0x28dad6);
  target.fileName = request.getstring(2, 2, kReqTag, 0x25c627);
  WQMessageBase* nested =
      request.getObjectAccessor(true, false, 3, 6, kReqTag, 0xc4684e, Indexing::StreamInfo::kModule,
                                Indexing::StreamInfo::kNumber);
  if (nested != nullptr) static_cast<WQMessageBase&>(target.info) = *nested;
  target.engineTypes = request.getlistint(4, 7, kReqTag, 0x853c3c, true);
  CZuError err = nested == nullptr ? Failed("The transfer request names no stream")
                                   : IndexDirManager::Instance()->GetStreamComponentLogDir(
                                         &target.info, target.dir);
  if (err.IsError()) {
    LM_LOG(log, -1,
           "Failed to create Log Directory for client [%s], job Id[%llu ], stream Id [%s] , "
           "err [%s]",
           target.info.getstring(11, 20, Indexing::StreamInfo::kTag, 0xb304f6).c_str(),
           static_cast<unsigned long long>(UploadMessages::JobId(target.info)),
           UploadMessages::StreamName(target.info).c_str(), err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  if (!Utils::IsSafePathName(target.fileName)) {
    LM_LOG(log, -1, "Refused file name [%s] for directory [%s]", target.fileName.c_str(),
           target.dir.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refused file name [%s]", target.fileName.c_str());
  }
  target.path = CZuPath::Append(target.dir, target.fileName).str();
  return CZuError::Success();
}

// Checks a stored action log and hands the file to the index server; then
// forgets its pending-playback record, unless the hand-off failed (the next
// start of the service tries again). An invalid log is never played.
CZuError PlayStoredFile(ReceiptTarget& target, const std::string& recordPath) {
  Utils::DbgLogger log;
  if (target.fileType == Indexing::LOG_FILE_TYPE_INDEX_LOG) {
    ActionLogValidator validator;
    bool valid = false;
    CZuError err = validator.isValid(target.path, valid);
    if (!err.IsError() && !valid) err = Failed("The action log is not valid");
    if (err.IsError()) {
      LM_LOG(log, -1, "Not sending play back request for Log file [%s] as it is invalid, err [%s]",
             target.path.c_str(), err.AsString().c_str());
      static_cast<void>(ForgetPendingPlayback(recordPath));
      return err.Push(FX_HERE);
    }
  }
  if (!HandToIndexServer(target.info, target.path, target.fileType, target.engineTypes)) {
    LM_LOG(log, 0, "Playback of [%s] is kept for the next start of the service",
           target.path.c_str());
    return CZuError::Success();
  }
  CZuError err = ForgetPendingPlayback(recordPath);
  if (err.IsError()) LM_LOG(log, 1, "%s", err.AsString().c_str());
  return CZuError::Success();
}

}  // namespace

CZuError ReceiveTransferredFile(CTxNetwork* session, WQMessageBase& request) {
  Utils::DbgLogger log;
  ReceiptTarget target;
  CZuError err = ResolveTarget(request, target);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string& fileName = target.fileName;
  const std::string& dir = target.dir;
  const std::string& path = target.path;
  const std::string clientName =
      target.info.getstring(11, 20, Indexing::StreamInfo::kTag, 0xb304f6);

  TurnHolder turn(dir);
  bool exists = false;
  if (target.fileType != Indexing::LOG_FILE_TYPE_JOB_COMMIT) {
    err = CZuPath::Exists(path, exists);
    if (err.IsError()) {
      LM_LOG(log, -1, "Failed to check existence of file [%s] at dir [%s], err [%s]",
             fileName.c_str(), dir.c_str(), err.AsString().c_str());
      return err.Push(FX_HERE);
    }
  }
  // Once answered for, the file is the sender's no more: its playback is
  // recorded first, so that it survives this service.
  std::string recordPath;
  err = RecordPendingPlayback(request, path, recordPath);
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to record the playback of [%s], err [%s]", path.c_str(),
           err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  Indexing::TransferFileResp answer;
  answer.setint64(2, 5, exists ? 0 : 1, Indexing::TransferFileResp::kTag, 0x32326c);
  bool timedOut = false;
  err = session->SendXMLMessage(&answer, 0, kSendSecs, timedOut);
  if (err.IsError() || timedOut) {
    if (!err.IsError()) err = Failed("The answer timed out");
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  if (!exists) {
    LM_LOG(log, 5, "Receiving file [%s]", path.c_str());
    txsFilexferRequest record;
    err = Utils::ReceiveIndexUploadRequest(session, record, kTransferSecs);
    if (err.IsError()) {
      LM_LOG(log, -1, "Failed to receive complete upload request, err [%s]",
             err.AsString().c_str());
      return err.Push(FX_HERE);
    }
    // The sender's destination must lie in this machine's cache; the file
    // itself goes to the directory derived above, where it was looked for.
    record.destPath[sizeof record.destPath - 1] = '\0';
    std::string translated;
    if (record.destPath[0] != '\0')
      err = Utils::TranslateIndexCacheNetworkMacro(record.destPath, clientName, translated);
    if (!err.IsError() && std::strcmp(record.fileName, fileName.c_str()) != 0)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The transfer names file [%.200s], not [%s]",
                                    record.fileName, fileName.c_str());
    if (err.IsError()) {
      LM_LOG(log, -1, "Failed to translate index macro cache path, err [%s]",
             err.AsString().c_str());
      bool refusalTimedOut = false;
      static_cast<void>(
          session->PutFileResponse(false, record, clientName, kTransferSecs, refusalTimedOut));
      static_cast<void>(ForgetPendingPlayback(recordPath));
      return err.Push(FX_HERE);
    }
    if (dir.size() >= sizeof record.destPath) {
      err = Failed("The log directory does not fit a transfer record");
      LM_LOG(log, -1, "Failed to receive File [%s] at Directory [%s], err [%s]", fileName.c_str(),
             dir.c_str(), err.AsString().c_str());
      static_cast<void>(ForgetPendingPlayback(recordPath));
      return err;
    }
    std::memcpy(record.destPath, dir.c_str(), dir.size() + 1);
    err = session->PutFileResponse(true, record, clientName, kTransferSecs, timedOut);
    if (err.IsError() || timedOut) {
      if (!err.IsError()) err = Failed("The file transfer timed out");
      LM_LOG(log, -1, "Failed to receive File [%s] at Directory [%s], err [%s]", fileName.c_str(),
             dir.c_str(), err.AsString().c_str());
      return err.Push(FX_HERE);
    }
  }
  // A log already here is checked like a received one before it is played.
  err = PlayStoredFile(target, recordPath);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError ReplayPendingPlaybacks() {
  Utils::DbgLogger log;
  std::vector<PendingPlayback> pending;
  CZuError err = ListPendingPlaybacks(pending);
  if (err.IsError()) return err.Push(FX_HERE);
  for (PendingPlayback& one : pending) {
    Indexing::TransferFileReq request;
    ReceiptTarget target;
    bool exists = false;
    err = request.unserialize(one.requestXml) == 0
              ? ResolveTarget(request, target)
              : Failed("The pending playback record cannot be read");
    if (!err.IsError()) err = CZuPath::Exists(target.path, exists);
    if (err.IsError() || !exists) {
      // Nothing to play: the transfer never completed, or the record is damaged.
      LM_LOG(log, 1, "Dropping pending playback [%s]: %s", one.recordPath.c_str(),
             err.IsError() ? err.AsString().c_str() : "the file is not here");
      static_cast<void>(ForgetPendingPlayback(one.recordPath));
      continue;
    }
    LM_LOG(log, 0, "Playing back [%s] received before the last stop", target.path.c_str());
    TurnHolder turn(target.dir);
    static_cast<void>(PlayStoredFile(target, one.recordPath));
  }
  return CZuError::Success();
}

}  // namespace I2
