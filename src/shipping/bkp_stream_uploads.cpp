// Queueing a backup stream's finished logs: admission of the file, the
// upload queues of its database (opened at the database's first log, one
// per index server), and the log register of cloud laptop mode.
#include <utility>

#include "appmgr/focus.h"
#include "common/log_info.h"
#include "common/names.h"
#include "indexclient/idx_logs_register.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/idx_db_info_cache.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"
#include "network/host_names.h"
#include "shipping/bkp_stream_handler.h"
#include "shipping/log_file_admission.h"
#include "shipping/stream_info_fields.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

// The engine type that cloud laptop mode expects of a database's first
// index server.
constexpr auto kLaptopEngineType = static_cast<App::IdxDbEngineType>(2);
// Stands for the index cache root in directories named for another machine.
constexpr char kCacheMacro[] = "%IDXCHE%";

// A server may list several engine types, and one match is enough. A server that lists none gives
// false.
bool HasEngineType(const Utils::IdxSrvrInfo& server, App::IdxDbEngineType type) {
  for (App::IdxDbEngineType t : server.engineTypes)
    if (t == type) return true;
  return false;
}

}  // namespace

// The answer decides the name under which queues are looked up in m_uploadQueues, so a change
// halfway through a stream would lead to a second set of queues for the same database.
bool BkpStreamHandler::UseAltDbName(const std::string& backupSet) {
  auto known = m_altNameAnswers.find(backupSet);
  if (known != m_altNameAnswers.end()) return known->second;
  bool useAltName = false;
  // Returning before the emplace leaves the set absent from m_altNameAnswers.
  // HandleLogFileWithoutWait tests for that entry, so it keeps declining the set's logs until a
  // waiting call gets an answer.
  if (Utils::HubvaneCallHelper::Instance(false)->UseAltDbName(backupSet, useAltName, true).IsError())
    return false;
  m_altNameAnswers.emplace(backupSet, useAltName);
  return useAltName;
}

// The handled flag is dropped here: with mayWait true no early success return is taken, so the
// error alone tells the outcome.
CZuError BkpStreamHandler::HandleLogFile(Indexing::StreamInfo& info, const std::string& path) {
  TxCriticalSectionLock guard(&m_lock);
  bool handled = false;
  return QueueLogFileLocked(info, path, true, handled);
}

CZuError BkpStreamHandler::HandleLogFileWithoutWait(Indexing::StreamInfo& info,
                                                    const std::string& path, bool& handled) {
  // Cleared before the lock is tried, so a busy lock comes back as success with handled false,
  // which means the log still has to be queued by another call.
  handled = false;
  if (!m_lock.enter(false)) return CZuError::Success();
  CZuError err = QueueLogFileLocked(info, path, false, handled);
  // The lock was entered by hand, not through a guard, so a return added between enter and leave
  // would keep it held.
  m_lock.leave();
  return err;
}

// Works in the order look up, admit, open, queue, register. The two early success returns come
// before any step that changes the handler's state, so a caller told handled false can pass the
// same log again.
CZuError BkpStreamHandler::QueueLogFileLocked(Indexing::StreamInfo& info, const std::string& path,
                                              bool mayWait, bool& handled) {
  handled = false;
  WQMessageBase* db = StreamFields::Database(info);
  if (db == nullptr) {
    std::string xml;
    (void)info.serialize(xml, false);
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Database information is empty in stream [%s]",
                                   xml.c_str());
  }
  const std::string dbName = StreamFields::DbName(*db);
  const std::string secondId = StreamFields::SecondId(*db);
  const std::string thirdId = StreamFields::ThirdId(*db);
  const std::string backupSet = StreamFields::BackupSet(info);

  // Without waiting only a database whose queues are open, in a set whose
  // alternate-name answer is known and with no log register to call.
  if (!mayWait && (m_registerLogs || m_altNameAnswers.count(backupSet) == 0))
    return CZuError::Success();
  // In the call that may not wait, the check above has shown that the answer is stored, so
  // UseAltDbName returns it without asking the central server.
  const std::string shipName = UseAltDbName(backupSet) ? StreamFields::AltDbName(info) : dbName;
  // The key carries the name shipped under. If dbName is "sales" and the alternate name "sales_2"
  // is in use, the queues are filed under "sales_2", and the lookup for the next log must build
  // the same key.
  const DbIdentifier key(backupSet, shipName, secondId, thirdId);

  auto known = m_uploadQueues.find(key);
  if (!mayWait && known == m_uploadQueues.end()) return CZuError::Success();
  // From here on an error is the result of a real attempt at this log, so handled is already true
  // on the failure returns below.
  handled = true;
  DbQueues fresh;
  if (known == m_uploadQueues.end()) {
    // GetStreamComponentLogDir takes a pointer it could write through, so it gets a copy and the
    // caller's description stays as it was.
    Indexing::StreamInfo copy = info;
    CZuError err = IndexDirManager::Instance()->GetStreamComponentLogDir(&copy, fresh.sourceDir);
    if (!err.IsError()) err = ResolveLogFolder(fresh.sourceDir, fresh.resolvedDir);
    if (err.IsError()) return err.Push(FX_HERE);
    fresh.heldDir = HeldFolder::Open(fresh.resolvedDir);
  }
  // Refers either to the stored entry or to fresh. It must not be used after fresh is moved into
  // the map below.
  const DbQueues& folder = known != m_uploadQueues.end() ? known->second : fresh;
  std::string name;
  // Admission comes before OpenQueues, so a refused first log opens no queue and leaves no map
  // entry. The next log of the database resolves the folder anew.
  CZuError err = AdmitLogFile(path, folder.resolvedDir, folder.heldDir, name);
  if (err.IsError()) return err.Push(FX_HERE);

  if (known == m_uploadQueues.end()) {
    err = OpenQueues(info, dbName, shipName, backupSet, fresh);
    if (err.IsError()) return err.Push(FX_HERE);
    // Stored only after every queue has opened. After a failure the map has no entry, and the next
    // log starts again from the folder lookup.
    known = m_uploadQueues.emplace(key, std::move(fresh)).first;
  }
  for (UploadHandle_t handle : known->second.handles) {
    err = Uploads().UploadFile(handle, Indexing::LOG_FILE_TYPE_INDEX_LOG, name);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // Registration comes last, so a log is registered only after every queue of its database has
  // accepted it.
  if (m_registerLogs) {
    err = RegisterLog(info, shipName, name);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

// Works all or nothing: handles gather in a local list and reach queues only when the last
// server's queue is open. The caller has already checked that the description holds a database.
CZuError BkpStreamHandler::OpenQueues(const Indexing::StreamInfo& callerInfo,
                                      const std::string& dbName, const std::string& shipName,
                                      const std::string& backupSet, DbQueues& queues) {
  // The queues keep their own description: the caller's is not changed.
  Indexing::StreamInfo info = callerInfo;
  // Read before the loop, because the loop writes each server's client name into info.
  const std::string clientName = StreamFields::ClientName(info);
  const uint32_t appType = static_cast<uint32_t>(StreamFields::AppType(info));
  Utils::IdxDbInfoCache* cache = Utils::IdxDbInfoCache::Instance();
  std::vector<Utils::IdxSrvrInfo> servers;
  CZuError err = cache->FetchOrSetIdxSrvrForDb(shipName, backupSet, appType, clientName, servers);
  if (err.IsError()) return err.Push(FX_HERE);
  // A first server without the expected engine type makes the cached answer for the backup set
  // suspect, so the cache is cleared and the servers are fetched once more. The second answer is
  // used without repeating the test, so this cannot loop.
  if (m_registerLogs && !servers.empty() && !HasEngineType(servers.front(), kLaptopEngineType)) {
    err = cache->ClearCache(backupSet);
    if (!err.IsError())
      err = cache->FetchOrSetIdxSrvrForDb(shipName, backupSet, appType, clientName, servers);
    if (err.IsError()) return err.Push(FX_HERE);
  }

  WQMessageBase* db = StreamFields::Database(info);
  const std::string secondId = StreamFields::SecondId(*db);
  const std::string thirdId = StreamFields::ThirdId(*db);
  const std::string thisClient = TXPI_Focus::getFocusClientName(false);
  LM_LOG_JOB(m_log, 6, m_jobId, "Number of servers for this DB is [%zd]", servers.size());
  std::vector<UploadHandle_t> opened;
  for (Utils::IdxSrvrInfo& server : servers) {
    LM_LOG_JOB(m_log, 6, m_jobId, "Sending logs for database [%s] to Index Server [%s]",
               shipName.c_str(), server.serverName.c_str());
    std::string host, serverClient;
    int first = 0, second = 0;
    err = DemangleHostName(server.serverName, host, serverClient, first, second);
    UploadHandle_t handle = 0;
    if (!err.IsError()) {
      // The same copy serves all servers and is overwritten on each pass, so each queue is opened
      // with the client name of its own server.
      StreamFields::SetClientName(info, serverClient);
      // A server of this machine plays the log back where it lies: its
      // queue's destination is the log's own folder.
      const bool local = serverClient == thisClient;
      // The remote path is built with dbName, even where shipName is the alternate name that chose
      // the servers and keys the queues.
      const std::string destination =
          local ? queues.sourceDir
                : MakeLogDirPath(kCacheMacro, StreamFields::HubgroupId(info), backupSet,
                                 StreamFields::JobId(info), StreamFields::Flags(info), dbName,
                                 m_streamName, secondId, thirdId);
      ConnectionParam connection(server.serverName, LM_SVC_NAME, local ? thisClient : clientName,
                                 serverClient);
      err = Uploads().InitializeUploadQ(connection, info, queues.sourceDir, destination, false, 0,
                                        handle, server.engineTypes);
    }
    // Catches a server name that could not be taken apart as well as a queue that did not open. If
    // the third of three servers fails, the first two queues are released; the failed one never
    // entered the list.
    if (err.IsError()) {
      ReleaseQueues(opened);
      return err.Push(FX_HERE, "Failed to open the upload queue to [%s] for database [%s]",
                      server.serverName.c_str(), shipName.c_str());
    }
    opened.push_back(handle);
  }
  queues.handles = std::move(opened);
  return CZuError::Success();
}

void BkpStreamHandler::ReleaseQueues(const std::vector<UploadHandle_t>& handles) {
  for (UploadHandle_t handle : handles) {
    // An empty queue marked complete is removed at once.
    CZuError err = Uploads().MarkComplete(handle);
    // A failure is only logged and the loop goes on, so the remaining queues are still released
    // and the caller returns the error that brought it here.
    if (err.IsError()) LM_LOG_JOB(m_log, -1, m_jobId, "%s", err.AsString().c_str());
  }
}

// The stream id is mangled from the stream name and the database's second and third ids. The
// application type comes from the handler, while the other stream fields are read from info.
CZuError BkpStreamHandler::RegisterLog(Indexing::StreamInfo& info, const std::string& shipName,
                                       const std::string& name) {
  WQMessageBase* db = StreamFields::Database(info);
  const std::string streamId = Utils::MangleStreamId(
      StreamFields::StreamName(info), StreamFields::SecondId(*db), StreamFields::ThirdId(*db));
  std::vector<LogInfo_t> logs;
  logs.emplace_back(StreamFields::BackupSet(info), shipName, static_cast<uint32_t>(m_appType),
                    StreamFields::AltDbName(info), StreamFields::JobId(info),
                    StreamFields::HubgroupId(info), streamId, name,
                    StreamFields::Flags(info));
  LM_LOG_JOB(m_log, 7, m_jobId, "Registering stream [%s] log [%s]", streamId.c_str(),
             name.c_str());
  CZuError err = IdxLogsRegister::Instance()->RegisterLogs(logs);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
