#include "service/unsupported_requests.h"

#include <cerrno>

#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/message_fields.h"
#include "service/process_req_param.h"
#include "service/request_session.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr uint32_t kErrorTextHash = 0xc4d208;
constexpr uint32_t kFlagsHash = 0xcfee87;
// The database collector's flag of a failed collection.
constexpr int64_t kCollectFailedFlag = 0x1;
// BrowseResponse status of a failed request.
constexpr int64_t kBrowseFailed = 3;

template <class Reply>
std::unique_ptr<WQMessageBase> WithErrorText(uint32_t ordinal, uint32_t index,
                                             const std::string& text) {
  auto reply = std::make_unique<Reply>();
  reply->setstring(ordinal, index, text, Reply::kTag, kErrorTextHash);
  return reply;
}

// A BrowseResponse with status 3 and one error entry.
std::unique_ptr<WQMessageBase> FailedBrowseResponse(int64_t code, const std::string& text) {
  auto reply = std::make_unique<databrowse::BrowseResponse>();
  constexpr uint32_t kTag = databrowse::BrowseResponse::kTag;
  reply->setint64(1, 1, kBrowseFailed, kTag, 0xaaf72a);
  databrowse::BrowseError error;
  error.setint64(1, 1, code, databrowse::BrowseError::kTag, 0x9cb015);
  error.setstring(2, 2, text, databrowse::BrowseError::kTag, 0xb7ecdf);
  std::vector<WQMessageBase> errors{error};
  reply->setlistobject(4, 7, &errors, kTag, 0x75014c);
  return reply;
}

// The browse request's context echoed in its response.
void EchoBrowseContext(WQMessageBase& request, WQMessageBase& reply) {
  constexpr uint32_t kRequestTag = databrowse::BrowseRequest::kTag;
  constexpr uint32_t kReplyTag = databrowse::BrowseResponse::kTag;
  WQMessageBase* context = request.getObjectAccessor(true, false, 2, 2, kRequestTag, 0x508296,
                                                     databrowse::BrowseContext::kModule,
                                                     databrowse::BrowseContext::kNumber);
  if (context != nullptr) {
    WQMessageBase*& echoed = reply.getObjectAccessor(true, true, 3, 6, kReplyTag, 0x508296,
                                                     databrowse::BrowseContext::kModule,
                                                     databrowse::BrowseContext::kNumber);
    echoed->setstring(1, 1,
                      context->getstring(1, 1, databrowse::BrowseContext::kTag, 0x3a3e51),
                      databrowse::BrowseContext::kTag, 0x3a3e51);
  }
  WQMessageBase* container = request.getObjectAccessor(true, false, 18, 21, kRequestTag, 0xa3b61e,
                                                       databrowse::EntityContainer::kModule,
                                                       databrowse::EntityContainer::kNumber);
  WQMessageBase* entity =
      container == nullptr
          ? nullptr
          : container->getObjectAccessor(true, false, 2, 2, databrowse::EntityContainer::kTag,
                                         0x50569e, databrowse::BrowseEntity::kModule,
                                         databrowse::BrowseEntity::kNumber);
  if (entity != nullptr)
    reply.setstring(2, 2, entity->getstring(6, 6, databrowse::BrowseEntity::kTag, 0x1b7539),
                    kReplyTag, 0x1b7539);
}

// Erase operations of a browse request: the ones answered at all.
bool IsEraseOperation(const WQMessageBase& request) {
  uint32_t op = static_cast<uint32_t>(request.getint64(1, databrowse::BrowseRequest::kTag, 0xbc38bb));
  return op == 7 || op == 13 || op == 18;
}

}  // namespace

CZuError NotSupportedError(const WQMessageBase& request) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s requests are not supported yet",
                                 request.getTagName().c_str());
}

WQMessageBase* RefusalReply(WQMessageBase& request, const CZuError& refusal,
                            std::unique_ptr<WQMessageBase>& made) {
  const std::string text = refusal.AsString(kErrorFormatShort);
  const uint32_t tag = request.getTagID();
  switch (tag) {
    case Indexing::CollectIdxDatabaseReq::kTag:
      made = WithErrorText<Indexing::CollectIdxDatabaseResp>(1, 1, text);
      made->setint64(2, 5, kCollectFailedFlag, Indexing::CollectIdxDatabaseResp::kTag, kFlagsHash);
      break;
    case Indexing::CollectIdxLegacyReq::kTag:
      made = WithErrorText<Indexing::CollectIdxLegacyResp>(2, 2, text);
      made->setint64(1, 1, fields::CollectType(request), Indexing::CollectIdxLegacyResp::kTag,
                     0x368f3a);
      made->setint64(3, 6, 0, Indexing::CollectIdxLegacyResp::kTag, kFlagsHash);
      break;
    case Indexing::SendIdxLogsReq::kTag: {
      constexpr uint32_t kReplyTag = Indexing::IdxLogsStatus::kTag;
      made = std::make_unique<Indexing::IdxLogsStatus>();
      made->setstring(2, 2, request.getstring(1, 1, tag, 0x2e8c29), kReplyTag, 0x2e8c29);
      made->setstring(3, 6, request.getstring(5, 11, tag, 0x4818a1), kReplyTag, 0x4818a1);
      made->setint64(4, 10, 1, kReplyTag, 0xcdcff2);
      made->setint64(5, 11, 0, kReplyTag, kFlagsHash);
      break;
    }
    case databrowse::BrowseRequest::kTag:
      if (!IsEraseOperation(request)) return nullptr;
      made = FailedBrowseResponse(22, text);
      EchoBrowseContext(request, *made);
      break;
    case databrowse::SecuredBrowseRequest::kTag:
    case Indexing::IdxLiveUpdateReq::kTag:
      made = FailedBrowseResponse(22, text);
      break;
    case Indexing::IdxLiveTransacationInfoForDbReq::kTag: {
      // A query that cannot be answered reports transaction id 0.
      constexpr uint32_t kReplyTag = Indexing::IdxLiveTransacationInfoForDbResp::kTag;
      made = std::make_unique<Indexing::IdxLiveTransacationInfoForDbResp>();
      made->setstring(1, 1, request.getstring(1, 1, tag, 0xe949e9), kReplyTag, 0xe949e9);
      made->setstring(2, 5, request.getstring(2, 5, tag, 0x2e8c29), kReplyTag, 0x2e8c29);
      made->setint64(3, 9, 0, kReplyTag, 0xb79c99);
      break;
    }
    case Indexing::RolloverLiveLogs::kTag:
      // Sent back unchanged: nothing rolled over.
      return &request;
    default:
      return nullptr;
  }
  return made.get();
}

void* RefuseUnsupportedRequest(void* arg) {
  Utils::DbgLogger log;
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  CZuError refusal = NotSupportedError(*record->message);
  LM_LOG(log, -1, "Refused request from handle [%llu]: %s",
         static_cast<ull>(record->sessionHandle), refusal.AsString(kErrorFormatShort).c_str());
  std::unique_ptr<WQMessageBase> made;
  WQMessageBase* reply = RefusalReply(*record->message, refusal, made);
  if (reply != nullptr) {
    RequestSession session(record->server, record->sessionHandle);
    if (!session.AcquireLogged(log).IsError()) {
      CZuError sent = session.Send(reply);
      if (sent.IsError())
        LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
      session.ReleaseLogged(log);
    }
  }
  delete record;
  return nullptr;
}

}  // namespace I2
