#include "service/unsupported_requests.h"

#include <cerrno>

#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/browse_replies.h"
#include "service/message_fields.h"
#include "service/process_req_param.h"
#include "service/request_session.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr uint32_t kFlagsHash = 0xcfee87;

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
    case Indexing::SendIdxLogsReq::kTag: {
      constexpr uint32_t kReplyTag = Indexing::IdxLogsStatus::kTag;
      made = std::make_unique<Indexing::IdxLogsStatus>();
      made->setstring(2, 2, request.getstring(1, 1, tag, 0x2e8c29), kReplyTag, 0x2e8c29);
      made->setstring(3, 6, request.getstring(5, 11, tag, 0x4818a1), kReplyTag, 0x4818a1);
      made->setint64(4, 10, 1, kReplyTag, 0xcdcff2);
      made->setint64(5, 11, 0, kReplyTag, kFlagsHash);
      break;
    }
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
