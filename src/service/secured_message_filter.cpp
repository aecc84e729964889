// The secured-message filter step of the dispatcher: with the setting
// "DM_ONLY_ACCEPT_V2_BROWSE" on, every message is checked before dispatch
// and a refused one is freed here.
#include "common/logging.h"
#include "indexclient/secured_message_handler.h"
#include "network/tx_network_server.h"
#include "service/log_manager_svc_interface.h"
#include "service/request_session.h"

namespace I2 {

// On success the message stays with the caller. Each error return first hands it to
// CleanXmlBuffer, so the caller must not dispatch it after an error.
CZuError LogManagerSvcInterface::checkAndFilterSecuredMessage(CTxNetworkServer* server,
                                                              int64_t handle,
                                                              WQMessageBase*& message) {
  Utils::DbgLogger log;
  LM_LOG(log, 2, "Secure browse reg key [DM_ONLY_ACCEPT_V2_BROWSE] found with value [%d]",
         m_v2BrowseOnly);
  // With the setting at 0 no session is borrowed and the message passes unchecked.
  if (m_v2BrowseOnly == 0) return CZuError::Success();

  RequestSession session(server, handle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LM_LOG(log, -1, "Failed to acquire session from handle [%lld], err [%s]",
           static_cast<long long>(handle), acquired.AsString().c_str());
    server->CleanXmlBuffer(message);
    return acquired;
  }
  SecuredMessageHandler handler;
  CZuError checked = handler.checkAndFilterSecuredMessage(session.Get(), message);
  // Given back before the verdict is looked at, so accepted and refused messages share one
  // release.
  CZuError released = session.Release();
  if (released.IsError()) {
    LM_LOG(log, 0, "Failed to Release session for handle [%lld], err [%s]",
           static_cast<long long>(handle), released.AsString().c_str());
    // A failed release drops the message even if it passed the check, and this error is returned
    // in place of any the check gave.
    server->CleanXmlBuffer(message);
    return released;
  }
  if (checked.IsError()) {
    server->CleanXmlBuffer(message);
    return checked.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace I2
