// The backup stream handler's life and its log items: initialisation, the
// batches of index commands, the commit and the end of the stream. Queueing
// finished logs is in bkp_stream_uploads.cpp.
#include "shipping/bkp_stream_handler.h"

#include "appmgr/focus.h"
#include "indexclient/idx_logs_register.h"
#include "indexutils/hubvane_call_helper.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/held_job_logs.h"
#include "shipping/server_time.h"
#include "shipping/stream_info_fields.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

using ull = unsigned long long;

// Stream flag of a client in cloud laptop mode.
constexpr uint32_t kCloudLaptopMode = 0x2000;

// The messages nest list, command, item, record. Each accessor call below takes the tag of the
// message it is called on, not of the child it returns.
constexpr uint32_t kListTag = Indexing::IdxCommandList::kTag;
constexpr uint32_t kCommandTag = Indexing::IdxCommand::kTag;
constexpr uint32_t kItemTag = Indexing::IdxCommandItem::kTag;
constexpr uint32_t kRecordTag = Indexing::IdxCommandRecord::kTag;

}  // namespace

// Initialize gives this callback to the logging client; a log file reported through it comes back
// to the stream handler here. The path is passed on as a fresh copy, leaving the caller's string
// untouched.
CZuError LMPushLogFileCallBack::HandleLogFile(Indexing::StreamInfo& info, const std::string& path) {
  if (m_handler == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Stream handler not set");
  return m_handler->HandleLogFile(info, std::string(path));
}

BkpStreamHandler::BkpStreamHandler(UploadsHandler* uploads) : m_uploads(uploads) {}

// The fallback is resolved at each use, not in the constructor, so a handler built with its own
// uploads object does not reach for the service's instance here.
UploadsHandler& BkpStreamHandler::Uploads() {
  return m_uploads != nullptr ? *m_uploads : *UploadsHandler::Instance();
}

// Copies the stream's fields before the steps that can fail, so a handler whose initialisation
// failed still knows its job and stream name when it is ended.
CZuError BkpStreamHandler::Initialize(Indexing::StreamInfo& info, bool skipLoggingClient) {
  TxCriticalSectionLock guard(&m_lock);
  m_streamName = StreamFields::StreamName(info);
  m_jobId = StreamFields::JobId(info);
  m_clientName = StreamFields::ClientName(info);
  m_backupSet = StreamFields::BackupSet(info);
  m_altDbName = StreamFields::AltDbName(info);
  m_appType = StreamFields::AppType(info);
  m_jobAttribute = StreamFields::JobAttribute(info);
  m_useLoggingClient = !skipLoggingClient;
  m_streamHandle = GetBkpStreamHandle(m_jobId, m_streamName);
  LM_LOG_JOB(m_log, 0, m_jobId,
             "Initializing Backup Stream, Stream Name [%s], AppType [%d], clientName [%s], "
             "stream Handle [%llu] ",
             m_streamName.c_str(), m_appType, m_clientName.c_str(), static_cast<ull>(m_streamHandle));

  const uint32_t flags = StreamFields::Flags(info);
  if (m_useLoggingClient) {
    // The callback is a member, so the pointer given here stays good as long as this handler
    // lives. A failure returns at once, and the log registration below is then not reached.
    CZuError err = m_loggingClient.InitializeParams(
        m_jobId, StreamFields::StreamParam(info), m_streamName, m_altDbName,
        StreamFields::JobAttribute(info), StreamFields::HubgroupId(info),
        static_cast<uint64_t>(static_cast<int64_t>(m_appType)), static_cast<int>(flags), "",
        m_clientName, m_backupSet, true, true, &m_pushCallback, false, false);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  // Tests a single bit, whatever else is set: flags 0x2001 enable registration, flags 0x1001 do
  // not.
  if ((flags & kCloudLaptopMode) != 0) {
    LM_LOG_JOB(m_log, 0, m_jobId, "Enabling log registration for stream [%s] as it is cloud laptop mode",
               m_streamName.c_str());
    m_registerLogs = true;
    CZuError err = IdxLogsRegister::Instance()->EnableLogRegistration();
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

// Writes the current server time into the command's record, reached through its item. Commands of
// a type other than 0 or 2, and those without an item or record, pass unchanged with success: type
// 1 returns before any time is fetched. The caller must hold m_lock, since a failure sets
// m_firstError.
CZuError BkpStreamHandler::StampServerTime(WQMessageBase& command) {
  const uint32_t type = static_cast<uint32_t>(command.getint64(1, kCommandTag, 0xb25794));
  if (type != 0 && type != 2) return CZuError::Success();
  WQMessageBase* item = command.getObjectAccessor(true, false, 2, 2, kCommandTag, 0x317b13,
                                                  Indexing::IdxCommandItem::kModule,
                                                  Indexing::IdxCommandItem::kNumber);
  WQMessageBase* record =
      item == nullptr ? nullptr
                      : item->getObjectAccessor(true, false, 1, 1, kItemTag, 0x85cd80,
                                                Indexing::IdxCommandRecord::kModule,
                                                Indexing::IdxCommandRecord::kNumber);
  if (record == nullptr) return CZuError::Success();
  unsigned long time = 0;
  const int code = GetCurrentServerTime(time);
  // Failure is judged by the time still being 0; the returned code serves just for the message.
  // Recording the error makes HandleLogItems refuse later batches.
  if (time == 0) {
    CZuError err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Failed to fetch ServerTime , ret [%d]", code);
    m_firstError = err.AsString(kErrorFormatShort);
    return err;
  }
  record->setint64(7, 7, static_cast<int64_t>(time), kRecordTag, 0x538baf);
  return CZuError::Success();
}

CZuError BkpStreamHandler::HandleLogItems(Indexing::IdxCommandList& list) {
  TxCriticalSectionLock guard(&m_lock);
  // The first recorded error is final for the stream: nothing in these methods clears it, so later
  // batches stop here and CommitLogs refuses as well.
  if (!m_firstError.empty()) {
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22, "No more items from this stream will be handled due to previous error [%s]",
        m_firstError.c_str());
  }
  bool stamp = false;
  // Asked once per batch, so one answer covers the whole list. A failure here is returned without
  // being recorded, which leaves the stream open to a later batch.
  CZuError err = Utils::HubvaneCallHelper::Instance(false)->UseServerTimeStamp(m_backupSet, stamp);
  if (err.IsError()) return err.Push(FX_HERE);

  // The list holds plain message values; each is handed on as a command.
  for (const WQMessageBase& item : list.getlistobject(1, 1, kListTag, 0x160a88, true)) {
    Indexing::IdxCommand command;
    static_cast<WQMessageBase&>(command) = item;
    if (stamp) {
      err = StampServerTime(command);
      if (err.IsError()) return err;
    }
    // Commands go out one by one with no rollback: if the third of five fails, the first two have
    // already been handed over and the last two are not tried.
    err = m_loggingClient.GotCommand(command);
    if (err.IsError()) {
      m_firstError = err.AsString(kErrorFormatShort);
      return err.Push(FX_HERE);
    }
  }
  return CZuError::Success();
}

CZuError BkpStreamHandler::CommitLogs() {
  TxCriticalSectionLock guard(&m_lock);
  // An ended stream is reported first, even if an item error was recorded too. After an item error
  // the open logs are not pushed, since the stream's items are incomplete.
  if (m_ended)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Stream [%s] has ended", m_streamName.c_str());
  if (!m_firstError.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Error [%s] while handling items",
                                   m_firstError.c_str());
  // A failed push is not stored in m_firstError, so a later commit is not refused on its account.
  CZuError err = m_loggingClient.PushAllOpenLogsForPlayback();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError BkpStreamHandler::HandleEndStream() {
  TxCriticalSectionLock guard(&m_lock);
  LM_LOG_JOB(m_log, 1, m_jobId, "Ending Backup Stream, Stream Name [%s]", m_streamName.c_str());
  // Every queue is marked whatever fails before; the first failure is the
  // result, so a failed commit is not hidden by the queues' success.
  CZuError result;
  if (m_useLoggingClient) {
    // CommitLogs takes m_lock again on this thread, so the lock has to allow re-entry by its
    // holder. An item error recorded earlier also surfaces here, as the result of the end.
    result = CommitLogs();
    if (result.IsError()) result.Push(FX_HERE);
  }
  for (const auto& [db, queues] : m_uploadQueues) {
    for (UploadHandle_t handle : queues.handles) {
      CZuError marked = Uploads().MarkComplete(handle);
      if (marked.IsError() && !result.IsError()) result = marked.Push(FX_HERE);
    }
  }
  // Set after the commit, because CommitLogs turns an ended stream away, and set even when a step
  // failed. Ending twice with the logging client in use therefore returns the "has ended" error.
  m_ended = true;
  return result;
}

// Hands the stream's queues over to the held logs if at least one still has pending work; with no
// queues or none pending it succeeds without doing anything.
CZuError BkpStreamHandler::HoldUndelivered() {
  TxCriticalSectionLock guard(&m_lock);
  std::vector<UploadHandle_t> handles;
  bool undelivered = false;
  for (const auto& [db, queues] : m_uploadQueues) {
    for (UploadHandle_t handle : queues.handles) {
      // Collected before the pending test, so the hold covers the whole set: with pending counts
      // 0, 4 and 0, all three handles are passed on.
      handles.push_back(handle);
      if (Uploads().GetPendingWork(handle) != 0) undelivered = true;
    }
  }
  if (!undelivered) return CZuError::Success();
  HeldJob job;
  // Taken from the focus, not from m_clientName, which holds the name the stream info carried.
  job.clientName = TXPI_Focus::getFocusClientName(false);
  job.backupSet = m_backupSet;
  job.jobId = m_jobId;
  job.appType = static_cast<uint32_t>(m_appType);
  job.jobAttribute = m_jobAttribute;
  job.altDbName = m_altDbName;
  LM_LOG_JOB(m_log, 0, m_jobId, "Holding the undelivered logs of stream [%s] for the job",
             m_streamName.c_str());
  CZuError err = HeldJobLogs::Instance().Hold(Uploads(), job, handles);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Returns a copy made under the lock, so the caller's list is unaffected by queues added later. An
// unknown database gives an empty list, and find, unlike operator[], adds no entry for it.
std::vector<UploadHandle_t> BkpStreamHandler::UploadHandles(const DbIdentifier& db) {
  TxCriticalSectionLock guard(&m_lock);
  auto it = m_uploadQueues.find(db);
  return it == m_uploadQueues.end() ? std::vector<UploadHandle_t>() : it->second.handles;
}

}  // namespace I2
