// Delivery of a local queue's oldest file: the index server of the stream's
// database plays the file back where it lies, asked with one
// Indexing::PlayBackReq per index engine type.
#include <algorithm>
#include <string>
#include <vector>

#include "common/db_keys.h"
#include "common/logging.h"
#include "foundation/path.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/index_dir_manager.h"
#include "network/tx_network.h"
#include "shipping/upload_messages.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

unsigned long long Ull(UploadHandle_t handle) { return static_cast<unsigned long long>(handle); }

// Files a local queue sends over its sessions before it closes them to have
// the index server confirm them: what an outage can make go again. Each
// close costs the next file a new session, so not often.
constexpr size_t kConfirmEvery = 512;
// Seconds the index server has to answer a close notice (as a send of a
// playback request has).
constexpr int kCloseAnswerSecs = 120;

// The engine type of the index cache's own engine, used when a queue names none.
constexpr App::IdxDbEngineType kPlaybackEngineType = static_cast<App::IdxDbEngineType>(1);

// Puts the alternate database name into info when the central server says
// the backup set's logs go by it. False when the question failed (info is
// then unchanged and the next delivery asks again).
bool ChooseDbName(Indexing::StreamInfo& info) {
  const std::string backupSet = UploadMessages::BackupSetName(info);
  bool useAltName = false;
  CZuError query = Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(backupSet, useAltName, true);
  if (query.IsError()) {
    Utils::DbgLogger log;
    LM_LOG(log, 3, "Alternate name query failed for backup set [%s]: %s", backupSet.c_str(),
           query.AsString().c_str());
    return false;
  }
  if (useAltName) UploadMessages::SetDbName(info, UploadMessages::AltDbName(info));
  return true;
}

}  // namespace

CZuError UploadsHandler::UploadLocal(UploadEntry* entry) {
  // Work on copies: the queue's members are only touched under its lock.
  UploadFileInfo file(Indexing::LOG_FILE_TYPE_INDEX_LOG, std::string());
  Indexing::StreamInfo info;
  std::vector<App::IdxDbEngineType> engineTypes;
  std::string dir;
  std::vector<PlaybackSession> held;
  bool dbNameChosen = false;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    if (entry->files.empty() && entry->complete && !entry->sent.empty()) {
      // Completed after its last file was sent: only the close is left.
      held.swap(entry->playbackSessions);
      entryGuard.resetCriticalSection(nullptr);
      return ConfirmPlayback(entry, held);
    }
    if (entry->files.empty()) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Empty queue for stream [%s], handle [ %llu ]",
                                     UploadMessages::StreamName(entry->streamInfo).c_str(),
                                     Ull(entry->ownHandle));
    }
    file = entry->files.front();
    info = entry->streamInfo;
    engineTypes = entry->engineTypes;
    dir = entry->playbackDir;
    dbNameChosen = entry->dbNameChosen;
    held.swap(entry->playbackSessions);
  }

  if (dir.empty()) {
    CZuError err = IndexDirManager::Instance()->GetStreamComponentLogDir(&info, dir);
    if (err.IsError()) {
      ReleasePlaybackSessions(held);
      {
        TxCriticalSectionLock entryGuard(&entry->lock);
        ResendLocked(entry);
      }
      static_cast<void>(SubmitForRetry(entry));
      return err.Push(FX_HERE, "No log directory for stream [%s]",
                      UploadMessages::StreamName(info).c_str());
    }
    TxCriticalSectionLock entryGuard(&entry->lock);
    entry->playbackDir = dir;
  }

  // After the directory: the logs lie under the name the stream gave.
  const bool choosing = !dbNameChosen;
  if (choosing) dbNameChosen = ChooseDbName(info);
  const std::string path = CZuPath::Append(dir, file.name).str();
  CZuError err = UploadForPlayback(&info, path, file.type, engineTypes, held);
  bool confirm = false;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    // The queue keeps the database name chosen at its first delivery, what
    // the playback changed (engine types) and the sessions, unless it is
    // already gone.
    if (choosing && dbNameChosen) {
      entry->streamInfo = info;
      entry->dbNameChosen = true;
    }
    entry->engineTypes = engineTypes;
    if (!entry->removed) held.swap(entry->playbackSessions);
    if (err.IsError()) {
      // The sessions are given back: what went over them goes again.
      ResendLocked(entry);
    } else if (!entry->removed && !entry->files.empty()) {
      entry->sent.splice(entry->sent.end(), entry->files, entry->files.begin());
      // A queue coming back from failed deliveries has its first file
      // confirmed at once: only a confirmation ends the run of failures.
      confirm = (entry->files.empty() && entry->complete) || entry->sent.size() >= kConfirmEvery ||
                entry->retryCount > 0;
      if (confirm) held.swap(entry->playbackSessions);
    }
  }
  if (confirm) return ConfirmPlayback(entry, held);
  ReleasePlaybackSessions(held);
  if (err.IsError()) {
    // Like a remote target, a local one is tried again by the retry loop.
    static_cast<void>(SubmitForRetry(entry));
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

CZuError UploadsHandler::UploadLocalWithoutWait(UploadEntry* entry, bool& delivered) {
  delivered = false;
  UploadFileInfo file(Indexing::LOG_FILE_TYPE_INDEX_LOG, std::string());
  std::vector<App::IdxDbEngineType> engineTypes;
  std::string dir;
  std::vector<PlaybackSession> held;
  std::unique_ptr<Indexing::PlayBackReq> request;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    // Settled: its first delivery chose the folder and the database name
    // and found a session for each engine type, and this file does not make
    // the sent files due for confirmation.
    if (entry->removed || entry->files.empty() || entry->playbackDir.empty() ||
        !entry->dbNameChosen || entry->engineTypes.empty() || entry->retryCount > 0 ||
        entry->playbackSessions.size() != entry->engineTypes.size() ||
        (entry->files.size() == 1 && entry->complete) || entry->sent.size() + 1 >= kConfirmEvery) {
      return CZuError::Success();
    }
    for (const PlaybackSession& lent : entry->playbackSessions) {
      if (!lent.session->SendsWithoutWaiting()) return CZuError::Success();
    }
    file = entry->files.front();
    engineTypes = entry->engineTypes;
    dir = entry->playbackDir;
    held.swap(entry->playbackSessions);
    request.swap(entry->playbackRequest);
    if (request == nullptr) {
      request = std::make_unique<Indexing::PlayBackReq>();
      UploadMessages::FillPlayBackReq(*request, file.type, std::string(), entry->streamInfo);
    }
  }
  delivered = true;

  Utils::DbgLogger log;
  const std::string path = CZuPath::Append(dir, file.name).str();
  UploadMessages::SetPlayBackFile(*request, file.type, path);
  bool sentAll = true;
  for (App::IdxDbEngineType engineType : engineTypes) {
    auto lent = std::find_if(held.begin(), held.end(), [&](const PlaybackSession& p) {
      return p.engineType == static_cast<int>(engineType);
    });
    LM_LOG(log, 5, "Sending Playback request for logFilePath [%s]", path.c_str());
    bool timedOut = false;
    CZuError err = lent == held.end()
                       ? FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No session for engine type [%d]",
                                                 static_cast<int>(engineType))
                       : lent->session->SendXMLMessage(request.get(), 0, 120, timedOut);
    if (err.IsError() || timedOut) {
      LM_LOG(log, 1, "Playback request for [%s] not sent, left to the pool: %s", path.c_str(),
             err.AsString().c_str());
      sentAll = false;
      break;
    }
  }

  TxCriticalSectionLock entryGuard(&entry->lock);
  if (entry->removed) {
    // Discarded meanwhile: its sessions end here, unanswered.
    entryGuard.resetCriticalSection(nullptr);
    for (PlaybackSession& lent : held) lent.session->AbortConnection();
    ReleasePlaybackSessions(held);
    return CZuError::Success();
  }
  held.swap(entry->playbackSessions);
  request.swap(entry->playbackRequest);
  bool due = !sentAll;
  if (sentAll) {
    entry->sent.splice(entry->sent.end(), entry->files, entry->files.begin());
    // Completed meanwhile: the close that confirms the sent files is the
    // pool's.
    due = entry->files.empty() && entry->complete;
  }
  if (!due) return CZuError::Success();
  CZuError err = SubmitWork(entry);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError UploadsHandler::ConfirmPlayback(UploadEntry* entry, std::vector<PlaybackSession>& held) {
  CZuError err;
  for (PlaybackSession& lent : held) {
    // A stopping service does not wait out the answer: what the session
    // carried stays listed and goes again.
    CZuError closed =
        lent.session->DisconnectAnswered(kCloseAnswerSecs, [this] { return Stopping(); });
    if (closed.IsError() && !err.IsError()) err = closed;
  }
  // Closed sessions are not kept by the cache.
  ReleasePlaybackSessions(held);
  bool ended = false;
  std::string stream;
  {
    TxCriticalSectionLock entryGuard(&entry->lock);
    stream = UploadMessages::StreamName(entry->streamInfo);
    if (err.IsError()) {
      ResendLocked(entry);
    } else {
      // Delivered: the index server confirmed every file sent.
      entry->sent.clear();
      entry->Delivered();
      ended = entry->files.empty() && entry->complete;
    }
  }
  if (err.IsError()) {
    static_cast<void>(SubmitForRetry(entry));
    return err.Push(FX_HERE, "The index server did not confirm the playback requests of stream [%s]",
                    stream.c_str());
  }
  if (ended) static_cast<void>(DestroyQueue(entry, false));
  return CZuError::Success();
}

void UploadsHandler::ResendLocked(UploadEntry* entry) {
  entry->files.splice(entry->files.begin(), entry->sent);
}

CZuError UploadsHandler::UploadForPlayback(Indexing::StreamInfo* streamInfo,
                                           const std::string& logFilePath,
                                           Indexing::LogFileType type,
                                           std::vector<App::IdxDbEngineType>& engineTypes,
                                           std::vector<PlaybackSession>& held) {
  if (streamInfo == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Null Entry");
  Utils::DbgLogger log;
  if (engineTypes.empty()) engineTypes.push_back(kPlaybackEngineType);

  const std::string backupSet = UploadMessages::BackupSetName(*streamInfo);
  Utils::DbToIdxSrvrSessionCache* cache = Utils::DbToIdxSrvrSessionCache::Instance();
  for (App::IdxDbEngineType engineType : engineTypes) {
    Indexing::PlayBackReq request;
    UploadMessages::FillPlayBackReq(request, type, logFilePath, *streamInfo);
    const std::string dbKey =
        Utils::FormBackupSetAndDbName(backupSet, UploadMessages::DbName(*streamInfo));

    auto lent = std::find_if(held.begin(), held.end(), [&](const PlaybackSession& p) {
      return p.engineType == static_cast<int>(engineType);
    });
    if (lent == held.end()) {
      PlaybackSession fresh;
      fresh.engineType = static_cast<int>(engineType);
      // Logs of one directory go on one session, so they arrive in order.
      CZuError err = cache->GetOrderedSession(dbKey, fresh.engineType,
                                              CZuPath::GetParent(logFilePath), fresh.session,
                                              fresh.serverName);
      if (err.IsError()) {
        ReleasePlaybackSessions(held);
        return err.Push(FX_HERE);
      }
      held.push_back(std::move(fresh));
      lent = held.end() - 1;
    }
    LM_LOG(log, 5, "Sending Playback request for database Id [%s] logFilePath [%s]",
           dbKey.c_str(), logFilePath.c_str());
    bool timedOut = false;
    CZuError err = lent->session->SendXMLMessage(&request, 0, 120, timedOut);
    if (err.IsError() || timedOut) {
      ReleasePlaybackSessions(held);
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, 22,
          "Failed to send playback request to Index Server Process for Database Id [%s] , err [%s]",
          dbKey.c_str(), err.AsString().c_str());
    }
  }
  return CZuError::Success();
}

void UploadsHandler::ReleasePlaybackSessions(std::vector<PlaybackSession>& held) {
  Utils::DbToIdxSrvrSessionCache* cache = Utils::DbToIdxSrvrSessionCache::Instance();
  for (PlaybackSession& lent : held) {
    CZuError err = cache->ReleaseSession(lent.serverName, lent.session);
    if (err.IsError()) {
      Utils::DbgLogger log;
      LM_LOG(log, 1, "%s", err.AsString().c_str());
    }
  }
  held.clear();
}

}  // namespace I2
