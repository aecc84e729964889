// The requests handled on the callback thread itself (secured and plain
// browse requests, live-update transactions and their queries). Until
// live-update transactions are built each is refused there, with the reply
// its handler would send on failure.
#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/log_manager_svc_interface.h"
#include "service/process_req_param.h"
#include "service/request_session.h"
#include "service/unsupported_requests.h"

namespace I2 {

CZuError LogManagerSvcInterface::HandleCallbackThreadRequest(ProcessReqParam* record) {
  Utils::DbgLogger log;
  RequestSession session(record->server, record->sessionHandle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LM_LOG(log, 0, "Failed to acquire session from handle [%llu], err [%s]",
           static_cast<unsigned long long>(record->sessionHandle), acquired.AsString().c_str());
    delete record;
    return acquired;
  }
  CZuError refusal = NotSupportedError(*record->message);
  std::unique_ptr<WQMessageBase> made;
  WQMessageBase* reply = RefusalReply(*record->message, refusal, made);
  LM_LOG(log, -1, "Refused request from handle [%llu]: %s",
         static_cast<unsigned long long>(record->sessionHandle),
         refusal.AsString(kErrorFormatShort).c_str());
  if (reply != nullptr) {
    CZuError sent = session.Send(reply);
    if (sent.IsError()) LM_LOG(log, 0, "Failed to send response [%s]", sent.AsString().c_str());
  }
  CZuError released = session.Release();
  if (released.IsError())
    LM_LOG(log, 0, "Failed to release session for handle [%llu], err [%s]",
           static_cast<unsigned long long>(record->sessionHandle), released.AsString().c_str());
  delete record;
  return released;
}

}  // namespace I2
