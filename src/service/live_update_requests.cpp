// The requests handled on the callback thread itself: erase browse
// requests (turned into live-update transactions), live-update requests,
// the index server's completions, latest-id queries and rollovers, each
// answered on the session it came on before the callback returns. A
// secured browse request reaches here as the plain one it carries.
#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "foundation/zu_string.h"
#include "indexutils/idx_db_info_cache.h"
#include "messages/message_classes.h"
#include "network/host_names.h"
#include "network/tx_network.h"
#include "service/browse_replies.h"
#include "service/log_manager_svc_interface.h"
#include "service/process_req_param.h"
#include "service/request_session.h"
#include "service/unsupported_requests.h"
#include "transactions/live_update_fields.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

namespace {

using ull = unsigned long long;
constexpr uint32_t kBrowseTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kReqTag = Indexing::IdxLiveUpdateReq::kTag;

// Returns null for a null owner or an unset field, so lookups can be chained without a test after
// each step. The isSet test comes first, so the accessor is asked only for a child that is there.
WQMessageBase* ChildOf(WQMessageBase* owner, uint32_t ordinal, uint32_t index, uint32_t hash,
                       uint32_t module, uint32_t number) {
  if (owner == nullptr || !owner->isSet(ordinal, owner->getTagID(), hash)) return nullptr;
  return owner->getObjectAccessor(true, false, ordinal, index, owner->getTagID(), hash, module,
                                  number);
}

// The live-update transaction of an erase request; null when the request
// lacks the database it names. engineType = the database entity's engine.
std::unique_ptr<Indexing::IdxLiveUpdateReq> TransactionOfErase(WQMessageBase& browse,
                                                               int& engineType) {
  // Walks container, entity, database entity and database information. A gap at any level passes
  // null down the chain, so the single test of dbInfo covers all four, and entity and dbEntity may
  // be dereferenced after it.
  WQMessageBase* container = ChildOf(&browse, 18, 21, 0xa3b61e, databrowse::EntityContainer::kModule,
                                     databrowse::EntityContainer::kNumber);
  WQMessageBase* entity = ChildOf(container, 2, 2, 0x50569e, databrowse::BrowseEntity::kModule,
                                  databrowse::BrowseEntity::kNumber);
  WQMessageBase* dbEntity = ChildOf(entity, 2, 2, 0x13a4f7, databrowse::DatabaseEntity::kModule,
                                    databrowse::DatabaseEntity::kNumber);
  WQMessageBase* dbInfo = ChildOf(dbEntity, 3, 6, 0x2c764c, databrowse::DatabaseInfo::kModule,
                                  databrowse::DatabaseInfo::kNumber);
  if (dbInfo == nullptr) return nullptr;
  constexpr uint32_t kDbEntityTag = databrowse::DatabaseEntity::kTag;
  // Written only once the database is known to be present; on the null return the caller's value
  // stays as it was.
  engineType = static_cast<int32_t>(dbEntity->getint64(12, kDbEntityTag, 0x6fa717));
  int32_t written = static_cast<int32_t>(entity->getint64(32, databrowse::BrowseEntity::kTag, 0x4de77e));
  // Zero counts as not given, and the generic entity's value is used instead. If the entity holds
  // 0 and the generic entity 7, written becomes 7; with no generic entity it stays 0.
  if (written == 0) {
    WQMessageBase* generic = ChildOf(&browse, 3, 3, 0x9de3e3, TxEntities::GenericEntity::kModule,
                                     TxEntities::GenericEntity::kNumber);
    if (generic != nullptr)
      written = static_cast<int32_t>(generic->getint64(38, TxEntities::GenericEntity::kTag, 0xb7fa8b));
  }
  // Set before browse is put into the transaction below, so the nested request carries this value.
  // The caller's message itself is changed.
  browse.setstring(13, 13, "", kBrowseTag, 0x763531);

  auto req = std::make_unique<Indexing::IdxLiveUpdateReq>();
  req->setstring(4, 4, dbEntity->getstring(2, 2, kDbEntityTag, 0xb0b209), kReqTag, 0xe8cdc9);
  req->setint64(1, 1, 0, kReqTag, 0x5cafa3);
  req->setObjectAccessor(*dbInfo, 5, 8, kReqTag, 0x2c764c);
  WQMessageBase* range = ChildOf(&browse, 6, 6, 0x6fae70, databrowse::BrowseTimeRange::kModule,
                                 databrowse::BrowseTimeRange::kNumber);
  // The time range is optional; without one, fields 10 and 11 are left unset rather than written
  // as 0.
  if (range != nullptr) {
    constexpr uint32_t kRangeTag = databrowse::BrowseTimeRange::kTag;
    // The two ends cross over by position: range field 2 goes to field 10 and field 1 to field 11.
    // A range with field 1 = 100 and field 2 = 200 gives 10 = 200 and 11 = 100. The matching
    // hashes on both sides show the pairing.
    req->setint64(10, 13, static_cast<int32_t>(range->getint64(2, kRangeTag, 0xcff997)), kReqTag, 0xcff997);
    req->setint64(11, 14, static_cast<int32_t>(range->getint64(1, kRangeTag, 0x361fe8)), kReqTag, 0x361fe8);
  }
  req->setint64(3, 3, written, kReqTag, 0xad84fb);
  req->setObjectAccessor(browse, 6, 9, kReqTag, 0xd057f);
  return req;
}

// A completion counts only from a machine the site lists as an index
// server of the database for that engine type.
bool IsIndexServerOf(const CTxNetwork* session, const db_id_t& key, int engineType) {
  CZuString remote;
  // A sender that cannot be named is not accepted, and neither is one whose server list cannot be
  // fetched below.
  if (session == nullptr || session->GetRemoteClientName(remote).IsError()) return false;
  std::vector<Utils::IdxSrvrInfo> servers;
  if (Utils::IdxDbInfoCache::Instance()
          ->FetchOrSetIdxSrvrForDb(key.second, key.first, 0, TransactionMgr::Instance()->GetClientName(),
                                   servers)
          .IsError())
    return false;
  // One entry must satisfy both conditions: it lists the engine type, and its client name equals
  // the remote name exactly. An entry whose server name cannot be taken apart is skipped, and the
  // search goes on.
  for (const Utils::IdxSrvrInfo& server : servers) {
    bool engine = false;
    for (App::IdxDbEngineType e : server.engineTypes) engine = engine || static_cast<int>(e) == engineType;
    std::string host, client;
    int first = 0, second = 0;
    if (engine && !DemangleHostName(server.serverName, host, client, first, second).IsError() &&
        client == remote.c_str())
      return true;
  }
  return false;
}

}  // namespace

// Acquires the session, handles the message by its tag and releases the session. The result
// variable collects send errors, which are only logged; the caller gets the acquire error or the
// outcome of the release, so a failed transaction does not show in the return value.
CZuError LogManagerSvcInterface::HandleCallbackThreadRequest(ProcessReqParam* record) {
  Utils::DbgLogger log;
  // Takes the record over at once, so each return below frees it without a delete of its own.
  std::unique_ptr<ProcessReqParam> owned(record);
  RequestSession session(record->server, record->sessionHandle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    if (record->message->getTagID() != kBrowseTag)
      LM_LOG(log, 0, "Failed to acquire session from handle [%llu], err [%s]",
             static_cast<ull>(record->sessionHandle), acquired.AsString().c_str());
    return acquired;
  }
  WQMessageBase& message = *record->message;
  CZuError result;
  switch (message.getTagID()) {
    case kBrowseTag: {
      // A browse request that is no erase gets no reply here; control goes straight to the release
      // at the end.
      if (!IsEraseOperation(message)) break;
      int engineType = 0;
      std::unique_ptr<Indexing::IdxLiveUpdateReq> req =
          TransactionOfErase(message, engineType);
      int64_t id = 0;
      // A missing database becomes error 22 and then shares the failure reply with a refused
      // transaction. The condition also keeps a null request from reaching AddTransaction.
      CZuError added = req == nullptr
                           ? FXErrorUtil::ErrorErrNo(FX_HERE, 22, "The erase request names no database")
                           : TransactionMgr::Instance()->AddTransaction(std::move(req), engineType, id);
      // Logged before the outcome is tested; the id is still 0 when the request named no database.
      LM_LOG(log, 2, "Recieved erase request , created transaction id [%lld] ", static_cast<long long>(id));
      std::unique_ptr<WQMessageBase> reply;
      if (added.IsError()) {
        LM_LOG(log, -1, " Error in handling live update erase request [%s]", added.AsString().c_str());
        reply = FailedBrowseResponse(
            1, "There were error in applying the erase operation. Please check logs on Index Server");
      } else {
        reply = AcceptedBrowseResponse(id);
      }
      // Done for both the accepted and the failed reply. The message can still be read here
      // because the record kept it; the transaction was built as a separate object.
      EchoBrowseContext(message, *reply);
      result = session.Send(reply.get());
      break;
    }
    case kReqTag: {
      // The level is tested first, so the whole request is serialized only when the text will be
      // wanted.
      if (EvDebug::getDebugLevel() >= 3) {
        std::string text;
        (void)message.serialize(text, false);
        LM_LOG(log, 3, "Recieved live update request [ %s ]", text.c_str());
      }
      std::unique_ptr<Indexing::IdxLiveUpdateReq> req(static_cast<Indexing::IdxLiveUpdateReq*>(record->message));
      // The record must give the message up, as req now owns the same object and it would
      // otherwise be deleted twice. After the move below, the message reference must not be used,
      // since the transaction manager may already have freed it.
      record->ReleaseXmlMsgObj();
      int64_t id = 0;
      CZuError added = TransactionMgr::Instance()->AddTransaction(std::move(req), 1, id);
      std::unique_ptr<WQMessageBase> reply;
      if (added.IsError()) {
        LM_LOG(log, -1, " Error in handling live update request [%s]", added.AsString().c_str());
        reply = FailedBrowseResponse(
            1, "There were error in applying live update operation. Please check LogManager logs on Index Server");
      } else {
        LM_LOG(log, 1, "New live update transaction id [%lld] ", static_cast<long long>(id));
        reply = AcceptedBrowseResponse(id);
      }
      result = session.Send(reply.get());
      break;
    }
    case Indexing::TransactionComplete::kTag: {
      constexpr uint32_t kTag = Indexing::TransactionComplete::kTag;
      // The key holds the group first and the database name second; the index-server lookup takes
      // them the other way round.
      const db_id_t key(message.getstring(3, 6, kTag, 0xe8cdc9), message.getstring(2, 2, kTag, 0x2e8c29));
      const int64_t id = message.getint64(10, kTag, 0xad7fd5);
      const int engineType = static_cast<int32_t>(message.getint64(11, kTag, 0x6fa717));
      LM_LOG(log, 2, "Transaction [%lld] complete for db[%s:%s]", static_cast<long long>(id),
             key.first.c_str(), key.second.c_str());
      // Checked before the transaction manager hears of the completion, so a message from another
      // machine cannot finish a transaction. The sender gets no answer in either case; the log is
      // the only trace.
      if (!IsIndexServerOf(session.Get(), key, engineType)) {
        LM_LOG(log, 0, "Completion of transaction [%lld] for db [%s] dropped: the sender is not its index server",
               static_cast<long long>(id), key.toString().c_str());
        break;
      }
      CZuError handled = TransactionMgr::Instance()->HandleTransactionComplete(key, id, engineType);
      if (handled.IsError())
        LM_LOG(log, 0, "Completion of transaction [%lld] for db [%s]: %s", static_cast<long long>(id),
               key.toString().c_str(), handled.AsString().c_str());
      break;
    }
    case Indexing::IdxLiveTransacationInfoForDbReq::kTag: {
      constexpr uint32_t kTag = Indexing::IdxLiveTransacationInfoForDbReq::kTag;
      constexpr uint32_t kReplyTag = Indexing::IdxLiveTransacationInfoForDbResp::kTag;
      const std::string group = message.getstring(1, 1, kTag, 0xe949e9);
      const std::string name = message.getstring(2, 5, kTag, 0x2e8c29);
      // Stays 0 unless the lookup fills it. The lookup's result is not examined, so the requester
      // gets a response either way, with its group and name repeated in it.
      int64_t id = 0;
      (void)TransactionMgr::Instance()->GetLatestTransactionId(db_id_t(group, name), id);
      Indexing::IdxLiveTransacationInfoForDbResp reply;
      reply.setstring(1, 1, group, kReplyTag, 0xe949e9);
      reply.setstring(2, 5, name, kReplyTag, 0x2e8c29);
      reply.setint64(3, 9, id, kReplyTag, 0xb79c99);
      CZuError sent = session.Send(&reply);
      // Logged here and not stored in result, which keeps the common check below from logging the
      // same failure again.
      if (sent.IsError()) LM_LOG(log, 0, "Failed to send response");
      break;
    }
    case Indexing::RolloverLiveLogs::kTag:
      LM_LOG(log, 2, "Recieved rollover request for Live logs");
      (void)TransactionMgr::Instance()->RollOverAllDBTransactionFolders(
          static_cast<Indexing::RolloverLiveLogs&>(message));
      // The request object itself goes back as the answer, and only after the rollover call has
      // returned.
      result = session.Send(&message);
      break;
    default: {
      // Refused in the log only: an unasked message would land in the
      // peer's next receive.
      CZuError refusal = NotSupportedError(message);
      LM_LOG(log, -1, "Refused request from handle [%llu]: %s", static_cast<ull>(record->sessionHandle),
             refusal.AsString(kErrorFormatShort).c_str());
      break;
    }
  }
  // A failed send does not end the function, because the session still has to be released.
  if (result.IsError()) LM_LOG(log, 0, "Failed to send response [%s]", result.AsString().c_str());
  // Each case leaves by break so that it arrives here; a return inside the switch would skip this
  // release and its logging.
  CZuError released = session.Release();
  if (released.IsError())
    LM_LOG(log, 0, "Failed to release session for handle [%llu], err [%s]",
           static_cast<ull>(record->sessionHandle), released.AsString().c_str());
  return released;
}

}  // namespace I2
