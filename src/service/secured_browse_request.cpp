// The dispatcher's branch for secured (signed) browse requests, on the
// callback thread: the signature and then the caller are checked; a request
// that fails either, or whose protected text is not a browse request, is
// answered with a refusal and never dispatched; an accepted one goes on as
// the plain browse request it carries.
#include <memory>
#include <string>

#include "common/logging.h"
#include "foundation/zu_string.h"
#include "indexclient/secured_message_handler.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "runtime/ev_debug.h"
#include "service/browse_replies.h"
#include "service/log_manager_svc_interface.h"
#include "service/process_req_param.h"
#include "service/request_session.h"

namespace I2 {

namespace {

using ull = unsigned long long;
constexpr char kTamperedText[] =
    "Secured browse request's system attributes have been tempered by the client.";
// Error code of the refusal entry.
constexpr int64_t kTamperedCode = 30;

void LogReleaseFailure(Utils::DbgLogger& log, int64_t handle, const CZuError& error) {
  LM_LOG(log, 0, "Failed to Release session for handle [%lld], err [%s]",
         static_cast<long long>(handle), error.AsString().c_str());
}

}  // namespace

CZuError LogManagerSvcInterface::HandleSecuredBrowseRequest(ProcessReqParam* record) {
  Utils::DbgLogger log;
  std::unique_ptr<ProcessReqParam> owned(record);
  SecuredMessageHandler handler;
  CZuString client;
  {
    RequestSession session(record->server, record->sessionHandle);
    CZuError acquired = session.Acquire();
    if (acquired.IsError()) {
      LM_LOG(log, -1, "Failed to acquire session from handle [%lld], err [%s]",
             static_cast<long long>(record->sessionHandle), acquired.AsString().c_str());
      return acquired;
    }
    // No name proved: the caller check fails.
    if (session.Get()->GetRemoteClientName(client).IsError()) client = "";
    CZuError released = session.Release();
    if (released.IsError()) LogReleaseFailure(log, record->sessionHandle, released);
  }

  auto* secured = static_cast<databrowse::SecuredBrowseRequest*>(record->message);
  std::string requestText = SecuredMessageHandler::ProtectedRequest(*secured);
  std::string attributesText = SecuredMessageHandler::ProtectedAttributes(*secured);
  bool accepted = handler.verifySignature(requestText, attributesText) &&
                  handler.verifyCallerIntegrity(client.c_str(), secured);
  std::unique_ptr<WQMessageBase> browse(accepted ? handler.convertSecuredToRegularBrowse(secured)
                                                 : nullptr);
  if (browse == nullptr) {
    // Tampered with, or nothing to dispatch: refused alike.
    RequestSession session(record->server, record->sessionHandle);
    CZuError acquired = session.Acquire();
    if (acquired.IsError()) {
      LM_LOG(log, -1, "Failed to acquire session from handle [%lld], err [%s]",
             static_cast<long long>(record->sessionHandle), acquired.AsString().c_str());
      return acquired;
    }
    std::unique_ptr<WQMessageBase> refusal = FailedBrowseResponse(kTamperedCode, kTamperedText);
    CZuError sent = session.Send(refusal.get());
    if (sent.IsError()) LM_LOG(log, -1, "Error in sending message 'errorMessage' [%s]", kTamperedText);
    CZuError released = session.Release();
    if (released.IsError()) LogReleaseFailure(log, record->sessionHandle, released);
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", kTamperedText);
  }

  // The record owns the plain request from here on.
  delete record->message;
  record->message = browse.release();
  if (EvDebug::getDebugLevel() > 5) {
    std::string xml;
    (void)record->message->serialize(xml, false);
    LM_LOG(log, 6, "Decrypted browse Request [%lu] : [%s]",
           static_cast<unsigned long>(record->message->getTagID()), xml.c_str());
  }
  return HandleCallbackThreadRequest(owned.release());
}

}  // namespace I2
