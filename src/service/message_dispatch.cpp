// The incoming-message dispatcher: every request that reaches the service
// over the network comes through IncomingMsgXMLCallback, called by the
// session server's readers one at a time. The dispatcher takes the message, re-arms the
// idle handshake, filters it, wraps it in a ProcessReqParam and, by its
// tag, queues a request processor on a service pool or does the work in the
// callback. A request only an index server sends tells the upload queues
// backing off towards its machine that it is back (UploadsHandler::Sighted).
// It reads at most a few fields and does no file or index work
// itself, but for one case: a log-file request of a stream with nothing
// queued is handed to the stream's handler in the callback, as far as that
// needs no wait (HandleStreamRequest).
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "common/logging.h"
#include "common/ordering_keys.h"
#include "common/secret_mask.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/uploads_handler.h"

namespace I2 {

namespace {

using ull = unsigned long long;

// The session layer's close notice.
constexpr uint32_t kCloseNoticeTag = WQSession::CloseNotice::kTag;
// Code of the acknowledgement that refuses an archive request that does not
// ask for silent archiving (-1 as a 32-bit value).
constexpr uint32_t kNotSilentAckCode = 0xFFFFFFFFu;

void LogAcquireFailure(Utils::DbgLogger& log, int64_t handle, const CZuError& error) {
  LM_LOG(log, 0, "Failed to acquire session from handle [%llu], err [%s]",
         static_cast<ull>(handle), error.AsString().c_str());
}

// Releases session; a failure is logged. Returns the release result.
CZuError ReleaseLogged(Utils::DbgLogger& log, RequestSession& session) {
  CZuError released = session.Release();
  if (released.IsError())
    LM_LOG(log, 0, "Failed to release session for handle [%llu], err [%s]",
           static_cast<ull>(session.Handle()), released.AsString().c_str());
  return released;
}

// The acknowledgement of a stream request, and the request's name in the
// line a failed send logs.
struct StreamAck {
  std::unique_ptr<WQMessageBase> message;
  const char* name;
};

StreamAck MakeStreamAck(uint32_t tag) {
  switch (tag) {
    case Indexing::BeginStreamReq::kTag:
      return {std::make_unique<Indexing::BeginStreamAck>(), "BeginStream"};
    case Indexing::HandleLogFileReq::kTag:
      return {std::make_unique<Indexing::HandleLogFileAck>(), "handleLogFile"};
    case Indexing::HandleLogItemsReq::kTag:
      return {std::make_unique<Common::Ack>(), "handleLogItems"};
    default:
      return {std::make_unique<Indexing::EndStreamAck>(), "EndStream"};
  }
}

// The stream request's name in its line at level 3; null for log items,
// which log nothing.
const char* StreamRequestName(uint32_t tag) {
  switch (tag) {
    case Indexing::BeginStreamReq::kTag:
      return "Begin Stream";
    case Indexing::HandleLogFileReq::kTag:
      return "Handle Log File";
    case Indexing::EndStreamReq::kTag:
      return "End Stream";
    default:
      return nullptr;
  }
}

// Requests only an index server sends: its machine is seen again by the
// upload queues that back off towards it.
bool FromIndexServer(uint32_t tag) {
  return tag == Indexing::TransactionComplete::kTag || tag == Indexing::JobPlaybackDone::kTag ||
         tag == Indexing::FetchLogsAndPushReq::kTag;
}

uint64_t CatalogKey(int64_t jobId) {
  char name[64];
  std::snprintf(name, sizeof name, "hvxCatalogArchiveIndex_%lld", static_cast<long long>(jobId));
  return Utils::OrderingKey64(name);
}

}  // namespace

CZuError LogManagerSvcInterface::IncomingMsgXMLCallback(int kind, CTxNetworkServer* server,
                                                        int64_t handle, WQMessageBase* message) {
  if (server == nullptr || kind != CTxNetworkServer::kXmlMessage || message == nullptr)
    return CZuError::Success();
  const uint32_t tag = message->getTagID();
  if (tag != kCloseNoticeTag) StopIdleTimer();
  CZuError filtered = checkAndFilterSecuredMessage(server, handle, message);
  if (filtered.IsError()) return filtered;
  if (FromIndexServer(tag) && UploadsHandler::Instance()->AwaitsSight())
    UploadsHandler::Instance()->Sighted(RequestSession(server, handle).ProvenPeer());

  auto* record = new ProcessReqParam(this, server, handle, message);
  switch (tag) {
    case kCloseNoticeTag:
      return HandleSessionClose(record);
    case Indexing::BeginStreamReq::kTag:
      return HandleStreamRequest(record, ProcessBeginStreamReq);
    case Indexing::HandleLogFileReq::kTag:
      return HandleStreamRequest(record, ProcessHandleLogFileReq);
    case Indexing::HandleLogItemsReq::kTag:
      return HandleStreamRequest(record, ProcessHandleLogItemsReq);
    case Indexing::EndStreamReq::kTag:
      return HandleStreamRequest(record, ProcessEndStreamReq);
    case Indexing::CommitItemsReq::kTag:
      return HandleCommitItemsRequest(record);
    case JobManager::ArchiveIndexParam::kTag:
      return HandleArchiveRequest(record);
    case JobManager::ArchiveIndexParamList::kTag:
      return QueuePlain(record, ProcessSilentBatchArchivingReq);
    case Indexing::FetchValidStreamsReq::kTag:
      return QueuePlain(record, ProcessFetchstreamsReq);
    case Indexing::FetchFilesforStreamsReq::kTag:
      return QueuePlain(record, ProcessFetchFilesReq);
    case Indexing::TransferFileReq::kTag:
      return QueuePlain(record, ProcessTransferFileReq);
    case Indexing::TransferStatusReq::kTag:
      return QueuePlain(record, ProcessTransferStatusReq);
    case Indexing::FetchLogsAndPushReq::kTag:
      record->sender = RequestSession(server, handle).ProvenPeer();
      return HandleReconRequest(record, ProcessFetchLogsAndPushReq);
    case Indexing::SendIdxLogsReq::kTag:
      record->sender = RequestSession(server, handle).ProvenPeer();
      return HandleReconRequest(record, ProcessSendIdxLogsReq);
    case Indexing::JobPlaybackDone::kTag:
      record->sender = RequestSession(server, handle).ProvenPeer();
      return HandlePlaybackDone(record);
    case Indexing::IndexCacheCleanupReq::kTag: {
      Utils::DbgLogger log;
      LM_LOG(log, 0, "Received IndexCache Cleanup request. Starting new thread.");
      record->sender = RequestSession(server, handle).ProvenPeer();
      return QueuePlain(record, ProcessCleanupReq);
    }
    case Indexing::DoJobCommitReq::kTag:
      return QueuePlain(record, ProcessDoJobCommitReq);
    case Indexing::CheckLogInCacheReq::kTag:
      return QueuePlain(record, CheckLogInCache);
    case Indexing::ClearIndexServerSessionReq::kTag:
      return QueuePlain(record, ClearIndexServerSession);
    case Indexing::CollectIdxLegacyReq::kTag:
    case Indexing::CollectIdxDatabaseReq::kTag:
      record->sender = RequestSession(server, handle).ProvenPeer();
      return HandleCollectRequest(record);
    case Indexing::AnomalyCheckReq::kTag:
      return QueuePlain(record, ProcessAnomalyCheckReq);
    case Indexing::CalculateLoadMetricsReq::kTag:
      return QueuePlain(record, ProcessCalculateLoadMetricsReq);
    case Indexing::GetIdxDbStatisticsReq::kTag:
      return QueuePlain(record, ProcessGetIdxDbStatistics);
    case databrowse::SecuredBrowseRequest::kTag:
      return HandleSecuredBrowseRequest(record);
    case databrowse::BrowseRequest::kTag:
    case Indexing::IdxLiveUpdateReq::kTag:
    case Indexing::TransactionComplete::kTag:
    case Indexing::IdxLiveTransacationInfoForDbReq::kTag:
    case Indexing::RolloverLiveLogs::kTag:
      return HandleCallbackThreadRequest(record);
    default:
      delete record;
      return CZuError::Success();
  }
}

CZuError LogManagerSvcInterface::QueueRecord(SvcPool pool, std::optional<uint64_t> key,
                                             TxThreadPool::WorkBody body,
                                             ProcessReqParam* record) {
  CZuError queued = WorkQueue().Queue(pool, key, body, record);
  if (queued.IsError()) {
    // A request no worker will ever see is freed here, not lost.
    Utils::DbgLogger log;
    LM_LOG(log, -1, "Failed to queue request [%s] from handle [%llu], err [%s]",
           record->message->getTagName().c_str(), static_cast<ull>(record->sessionHandle),
           queued.AsString().c_str());
    delete record;
    queued.Push(FX_HERE);
  }
  return queued;
}

CZuError LogManagerSvcInterface::QueuePlain(ProcessReqParam* record,
                                            TxThreadPool::WorkBody processor) {
  return QueueRecord(SvcPool::kGeneral, std::nullopt, processor, record);
}

CZuError LogManagerSvcInterface::HandleSessionClose(ProcessReqParam* record) {
  Utils::DbgLogger log;
  RequestSession session(record->server, record->sessionHandle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LogAcquireFailure(log, record->sessionHandle, acquired);
    delete record;
    return acquired;
  }
  bool timedOut = false;
  CZuError replied = session.Get()->ReplyDisconnect(kReplySendSecs, timedOut);
  if (replied.IsError())
    LM_LOG(log, 0, "Failed to Reply disconnect for handle %llu], err [%s]",
           static_cast<ull>(record->sessionHandle), replied.AsString().c_str());
  CZuError released = ReleaseLogged(log, session);
  delete record;
  return released;
}

CZuError LogManagerSvcInterface::HandleStreamRequest(ProcessReqParam* record,
                                                     TxThreadPool::WorkBody processor) {
  Utils::DbgLogger log;
  RequestSession session(record->server, record->sessionHandle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LogAcquireFailure(log, record->sessionHandle, acquired);
    delete record;
    return acquired;
  }
  const uint32_t tag = record->message->getTagID();
  uint64_t jobId = 0;
  std::string streamName;
  (void)fields::StreamOfRequest(*record->message, jobId, streamName);
  uint64_t key = GetBkpStreamHandle(jobId, streamName);
  if (const char* name = StreamRequestName(tag))
    LM_LOG(log, 3, "%s : stream serial id [%llu]", name, static_cast<ull>(key));

  // A log-file request of a stream with nothing queued is handled here as
  // far as it needs no wait; its log's delivery, when this thread claims it,
  // runs once the acknowledgement is sent and the session released, and
  // only while it needs no wait either (the scopes end after the return).
  UploadsHandler::NoWaitScope noWait;
  TxThreadPool::ClaimScope deliverHere;
  if (tag == Indexing::HandleLogFileReq::kTag && getPendingWork(key) == 0 &&
      HandleLogFileOnCallback(*record->message)) {
    delete record;
  } else {
    // The record belongs to the processor from here on.
    CZuError queued = QueueRecord(SvcPool::kGeneral, key, processor, record);
    if (queued.IsError()) {
      // Not acknowledged: the producer must not count on work that never runs.
      (void)ReleaseLogged(log, session);
      return queued;
    }
  }
  StreamAck ack = MakeStreamAck(tag);
  CZuError sent = session.Send(ack.message.get());
  if (sent.IsError())
    LM_LOG(log, 0, "Failed to send ack for %s err [%s]", ack.name, sent.AsString().c_str());
  return ReleaseLogged(log, session);
}

CZuError LogManagerSvcInterface::HandleCommitItemsRequest(ProcessReqParam* record) {
  Utils::DbgLogger log;
  uint64_t jobId = 0;
  std::string streamName;
  (void)fields::StreamOfRequest(*record->message, jobId, streamName);
  uint64_t key = GetBkpStreamHandle(jobId, streamName);
  size_t pending = getPendingWork(key);
  if (pending != 0) {
    LM_LOG(log, 0, "There is some pending work for this stream [%s], pending count [%zu]",
           streamName.c_str(), pending);
    return QueueRecord(SvcPool::kCommit, std::nullopt, ProcessCommitItemsReq, record);
  }
  return QueueRecord(SvcPool::kGeneral, key, ProcessCommitItemsReq, record);
}

CZuError LogManagerSvcInterface::HandleReconRequest(ProcessReqParam* record,
                                                    TxThreadPool::WorkBody processor) {
  Utils::DbgLogger log;
  RequestSession session(record->server, record->sessionHandle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LogAcquireFailure(log, record->sessionHandle, acquired);
    delete record;
    return acquired;
  }
  uint64_t key = Utils::OrderingKey64(fields::ReconKeyName(*record->message));
  CZuError queued = QueueRecord(SvcPool::kRecon, key, processor, record);
  CZuError released = ReleaseLogged(log, session);
  return queued.IsError() ? queued : released;
}

CZuError LogManagerSvcInterface::HandlePlaybackDone(ProcessReqParam* record) {
  Utils::DbgLogger log;
  RequestSession session(record->server, record->sessionHandle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LogAcquireFailure(log, record->sessionHandle, acquired);
    delete record;
    return acquired;
  }
  CZuError queued = QueuePlain(record, ProcessJobPlaybackDoneReq);
  CZuError released = ReleaseLogged(log, session);
  return queued.IsError() ? queued : released;
}

CZuError LogManagerSvcInterface::HandleArchiveRequest(ProcessReqParam* record) {
  Utils::DbgLogger log;
  WQMessageBase& request = *record->message;
  LM_LOG(log, 0, "Processing Archive Index Param session for handle [%llu]",
         static_cast<ull>(record->sessionHandle));
  std::string xml;
  (void)request.serialize(xml, false);
  // The job's command line carries its token ("-jt"), as may token fields.
  LM_LOG(log, 0, "inXml=%s", Utils::MaskSecrets(xml).c_str());

  if (!fields::IsSilentArchive(request)) {
    LM_LOG(log, -1, "Failed to process Archive Index. Reason: Not Silent Archiving");
    return RefuseArchiveRequest(record, kNotSilentAckCode, "Sent Acknowledgment");
  }

  const int64_t jobId = fields::ArchiveJobId(request);
  const uint64_t setKey = static_cast<uint64_t>(jobId);
  std::optional<uint64_t> workKey;
  if (fields::IsCatalogArchive(request)) {
    workKey = CatalogKey(jobId);
    TxCriticalSectionLock guard(&m_archiverLock);
    m_runningArchivers.insert(setKey);
  } else {
    TxCriticalSectionLock guard(&m_archiverLock);
    if (m_runningArchivers.count(setKey) != 0) {
      LM_LOG_JOB(log, -1, jobId, "Attempted to run more than one Archiver for a job");
      CZuError duplicate = FXErrorUtil::ErrorErrNo(
          FX_HERE, EINVAL, "Attempted to run more than one Archiver for job %llu",
          static_cast<ull>(setKey));
      guard.resetCriticalSection(nullptr);
      // The refusal reaches the requester only through the acknowledgement.
      (void)RefuseArchiveRequest(record, static_cast<uint32_t>(duplicate.GetErrorCode()),
                                 "Sent Acknowledgment for SilentLogArchiving");
      return CZuError::Success();
    }
    m_runningArchivers.insert(setKey);
  }

  CZuError queued = QueueRecord(SvcPool::kGeneral, workKey, ProcessSilentArchiving, record);
  if (queued.IsError()) {
    // A job that never runs must not keep its id in the set.
    TxCriticalSectionLock guard(&m_archiverLock);
    m_runningArchivers.erase(setKey);
  }
  return queued;
}

CZuError LogManagerSvcInterface::RefuseArchiveRequest(ProcessReqParam* record, uint32_t code,
                                                      const char* sentText) {
  Utils::DbgLogger log;
  RequestSession session(record->server, record->sessionHandle);
  delete record;
  Common::Ack ack;
  fields::SetAckCode(ack, code);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LogAcquireFailure(log, session.Handle(), acquired);
    return acquired;
  }
  CZuError sent = session.Send(&ack);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  else
    LM_LOG(log, 3, "%s", sentText);
  return ReleaseLogged(log, session);
}

CZuError LogManagerSvcInterface::HandleCollectRequest(ProcessReqParam* record) {
  Utils::DbgLogger log;
  const bool legacy = record->message->getTagID() == Indexing::CollectIdxLegacyReq::kTag;
  const int32_t type = fields::CollectType(*record->message);
  TxThreadPool::WorkBody processor = nullptr;
  if (legacy) {
    if (type == 0) processor = ProcessCollectReportsReq;
    if (type == 1) processor = ProcessCollectMaintenanceReq;
  } else {
    if (type == 0) processor = ProcessCollectDatabaseReq;
    if (type == 1) processor = ProcessCollectLiveLogsReq;
    if (type == 2) processor = ProcessCollectRFCReq;
  }
  if (processor == nullptr) {
    LM_LOG(log, -1, "%s",
           legacy ? "Invalid legacy collect type received." : "Invalid collect type received.");
    delete record;
    return CZuError::Success();
  }
  return QueuePlain(record, processor);
}

CZuError LogManagerSvcInterface::IncomingMsgXDRCallback(int kind, CTxNetworkServer* server,
                                                        int64_t handle, uint64_t messageId,
                                                        txsDatabuf_v2* buffer) {
  if (server == nullptr) return CZuError::Success();
  Utils::DbgLogger log;
  RequestSession session(server, handle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) LogAcquireFailure(log, handle, acquired);
  if (messageId == kCloseNoticeTag && !acquired.IsError()) {
    bool timedOut = false;
    CZuError replied = session.Get()->ReplyDisconnect(kReplySendSecs, timedOut);
    if (replied.IsError())
      LM_LOG(log, 0, "Failed to Reply disconnect for handle [%llu], err [%s]",
             static_cast<ull>(handle), replied.AsString().c_str());
  }
  if (kind == CTxNetworkServer::kXmlMessage) server->CleanXdrBuffer(messageId, buffer);
  // Only a hold of our own is given back: releasing a handle this call did
  // not acquire would drop another holder's hold on the session.
  if (acquired.IsError()) return acquired;
  CZuError released = session.Release();
  if (released.IsError())
    LM_LOG(log, 0, "Failed to Release session for handle [%llu], err [%s]",
           static_cast<ull>(handle), released.AsString().c_str());
  return released;
}

}  // namespace I2
