/*
 * Sends playback requests for received files to the index server and settles their records by the
 * result. PlayDueFiles takes the due list of one directory and gives each file to PlayOne, which
 * reads the record again, checks the file and calls HandToIndexServer. That function cuts the
 * engine-type list down to those not confirmed, and from this PlayOne decides whether to forget,
 * narrow or keep the record. A kept file ends the run, so later files do not overtake it.
 */
#include "shipping/playback_handoff.h"

#include "common/db_keys.h"
#include "common/logging.h"
#include "foundation/path.h"
#include "indexclient/action_log_validator.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/hubvane_call_helper.h"
#include "network/tx_network.h"
#include "shipping/log_file_type.h"
#include "shipping/pending_playbacks.h"
#include "shipping/receipt_target.h"
#include "shipping/upload_messages.h"

namespace I2 {

namespace {

// Used twice for each engine type: for the send and again for the wait on the answered close.
constexpr int kHandoffSendSecs = 120;
constexpr int kDefaultEngineType = 1;

// Whether the stored file may be played back: an action log must be valid.
bool Playable(const ReceiptTarget& target) {
  // Other types, such as the job-commit file, pass unchecked. For an action log, a validator that
  // fails counts the same as one that finds it invalid.
  if (target.fileType != Indexing::LOG_FILE_TYPE_INDEX_LOG) return true;
  Utils::DbgLogger log;
  ActionLogValidator validator;
  bool valid = false;
  CZuError err = validator.isValid(target.path, valid);
  if (!err.IsError() && !valid)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", "The action log is not valid");
  if (!err.IsError()) return true;
  LM_LOG(log, -1, "Not sending play back request for Log file [%s] as it is invalid, err [%s]",
         target.path.c_str(), err.AsString().c_str());
  return false;
}

// What became of one due file.
enum class Outcome { kPlayed, kDropped, kKept };

Outcome PlayOne(const PendingPlaybacks::Due& due, const std::string& ownFile,
                const Utils::QuitFlagChecker_t& quit) {
  Utils::DbgLogger log;
  PendingPlaybacks& records = PendingPlaybacks::Instance();
  Indexing::TransferFileReq request;
  ReceiptTarget target;
  bool exists = false;
  CZuError err = PendingPlaybacks::ReadRecord(due.recordPath, request);
  if (!err.IsError()) err = ResolveTarget(request, target);
  if (!err.IsError()) err = CZuPath::Exists(target.path, exists);
  if (!err.IsError() && !exists)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "The file [%s] is not here", due.filePath.c_str());
  // Playable is reached only when nothing failed before, and it logs its own reason; that is why
  // only err is logged below.
  if (err.IsError() || !Playable(target)) {
    // Nothing to play: the transfer never completed, or the record is damaged.
    if (err.IsError())
      LM_LOG(log, 1, "Dropping pending playback [%s]: %s", due.recordPath.c_str(),
             err.AsString().c_str());
    // Forget leaves the record alone if another receipt holds it. The outcome is still kDropped,
    // so the files after this one go on.
    static_cast<void>(records.Forget(due.filePath, ownFile));
    return Outcome::kDropped;
  }
  std::vector<int> engineTypes = target.engineTypes;
  if (engineTypes.empty()) engineTypes.push_back(kDefaultEngineType);
  // Copied after the default is filled in. An empty list becomes {1}; if 1 is then missed, the
  // lists are equal and the record is not rewritten for nothing.
  const std::vector<int> wanted = engineTypes;
  HandToIndexServer(target.info, target.path, target.fileType, engineTypes, quit);
  if (engineTypes.empty()) {
    err = records.Forget(due.filePath, ownFile);
    if (err.IsError()) LM_LOG(log, 1, "%s", err.AsString().c_str());
    return Outcome::kPlayed;
  }
  // Some types took the file. With {1, 2} wanted and 2 missed, the record is cut to {2}, so the
  // next try does not send to 1 again.
  if (engineTypes != wanted) {
    err = records.Narrow(due.filePath, engineTypes);
    if (err.IsError()) LM_LOG(log, 1, "%s", err.AsString().c_str());
  }
  LM_LOG(log, 0, "Playback of [%s] is kept to be tried again", target.path.c_str());
  return Outcome::kKept;
}

}  // namespace

// engineTypes is both input and result: on return it holds the types still to be served, and empty
// means that all confirmed. info is a copy, so setting another database name in it does not reach
// the caller.
void HandToIndexServer(Indexing::StreamInfo info, const std::string& path, int64_t fileType,
                       std::vector<int>& engineTypes, const Utils::QuitFlagChecker_t& quit) {
  Utils::DbgLogger log;
  if (engineTypes.empty()) engineTypes.push_back(kDefaultEngineType);
  const std::string backupSet = UploadMessages::BackupSetName(info);
  bool useAltName = false;
  static_cast<void>(
      Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(backupSet, useAltName, true));
  // Changed before dbKey and the requests are made, so both carry the same database name.
  if (useAltName) UploadMessages::SetDbName(info, UploadMessages::AltDbName(info));
  const std::string dbKey = Utils::FormBackupSetAndDbName(backupSet, UploadMessages::DbName(info));

  Utils::DbToIdxSrvrSessionCache* cache = Utils::DbToIdxSrvrSessionCache::Instance();
  std::vector<int> missed;
  for (size_t i = 0; i < engineTypes.size(); ++i) {
    const int engineType = engineTypes[i];
    Indexing::PlayBackReq request;
    UploadMessages::FillPlayBackReq(request, static_cast<Indexing::LogFileType>(fileType), path,
                                    info);
    CTxNetwork* server = nullptr;
    std::string serverName;
    CZuError err = cache->GetOrderedSession(dbKey, engineType, CZuPath::GetParent(path), server,
                                            serverName);
    if (err.IsError()) {
      LM_LOG(log, -1,
             " Failed to get session to Index Server Process for Database Id [%s] "
             "DBEngineType[%d], err [%s]",
             dbKey.c_str(), engineType, err.AsString().c_str());
      // Without a session the rest is not tried: if {1, 2, 3} fails at 2, both 2 and 3 are added
      // to whatever was missed before. A failed send, by contrast, marks only its own type and the
      // loop goes on.
      missed.insert(missed.end(), engineTypes.begin() + static_cast<std::ptrdiff_t>(i),
                    engineTypes.end());
      break;
    }
    LM_LOG(log, 5, "Sending Playback request for database Id [%s] logFilePath [%s]", dbKey.c_str(),
           path.c_str());
    bool timedOut = false;
    err = server->SendXMLMessage(&request, 0, kHandoffSendSecs, timedOut);
    // A timeout is reported apart from err, so it is made an error here; otherwise the request
    // would pass as sent.
    if (!err.IsError() && timedOut)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", "The playback request timed out");
    if (err.IsError()) {
      LM_LOG(log, -1,
             " Failed to send playback request to Index Server Process for Database Id [%s] , "
             "err [%s]",
             dbKey.c_str(), err.AsString().c_str());
      missed.push_back(engineType);
    } else {
      // The request has no answer: the answered close notice of its session
      // says the index server took it (one that went down may not have).
      err = server->DisconnectAnswered(kHandoffSendSecs, [&quit] { return quit.ShouldQuit(); });
      if (err.IsError()) {
        LM_LOG(log, -1, "The index server of [%s] did not confirm the playback of [%s]: %s",
               dbKey.c_str(), path.c_str(), err.AsString().c_str());
        missed.push_back(engineType);
      }
    }
    // A closed session is not kept by the cache.
    err = cache->ReleaseSession(serverName, server);
    if (err.IsError()) LM_LOG(log, 1, "%s", err.AsString().c_str());
  }
  engineTypes = std::move(missed);
}

// Goes through the list as it was when DueIn returned it. A played or dropped file lets the next
// one follow; a kept one or a shutdown ends the run with error 22, and the remaining records stay
// for a later pass.
CZuError PlayDueFiles(const std::string& dir, const std::string& ownFile,
                      const Utils::QuitFlagChecker_t& quit) {
  for (const PendingPlaybacks::Due& due : PendingPlaybacks::Instance().DueIn(dir, ownFile)) {
    if (quit.ShouldQuit())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service shut down while playing back [%s]",
                                     dir.c_str());
    if (PlayOne(due, ownFile, quit) == Outcome::kKept)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The playback of [%s] is kept",
                                     due.filePath.c_str());
  }
  return CZuError::Success();
}

}  // namespace I2
