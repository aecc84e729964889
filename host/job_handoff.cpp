/*
 * Takes a job request that arrived over the network, submits its job to the running service and
 * sends the resulting status back. HandOffJob does this in one pass: read the fields, give up the
 * message, submit, then answer on the session found by handle. Failures are logged, not returned.
 */
#include "job_handoff.h"

#include <string>

#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ondemand/ondemand_svc.h"
#include "runtime/ev_debug.h"

namespace lmhost {

namespace {

constexpr int kAnswerSecs = 120;

}  // namespace

bool HandOffJob(IOnDemandSvcInterface* service, CTxNetworkServer* server, int64_t handle,
                WQMessageBase*& message) {
  // False means the message was not touched and is still the caller's to handle.
  if (message == nullptr || message->getTagID() != WQSession::OnDemandJobReq::kTag) return false;
  constexpr uint32_t kReq = WQSession::OnDemandJobReq::kTag;
  std::string text = message->getstring(1, 1, kReq, WQFieldNameHash("jobText"));
  const auto mode =
      static_cast<WQSession::OnDemandServiceMode>(message->getint64(2, kReq, WQFieldNameHash("jobMode")));
  // The text and mode were read out first, as the message is not to be used after this call.
  server->CleanXmlBuffer(message);

  EvDebug log;
  WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceStarted;
  CZuError submitted = service->SubmitJob(text, status, mode);
  if (submitted.IsError()) {
    log.error("SubmitJob of a handed-over job failed: %s", submitted.AsString().c_str());
    // A failed submission is still answered, so the sender learns of the refusal.
    status = WQSession::kOnDemandServiceRefused;
  }
  WQSession::OnDemandJobResp answer;
  answer.setint64(1, 1, static_cast<int64_t>(status), WQSession::OnDemandJobResp::kTag, 0xcdcff2);
  CTxNetwork* session = nullptr;
  CZuError err = server->AcquireSession(handle, &session);
  if (!err.IsError()) {
    bool timedOut = false;
    err = session->SendXMLMessage(&answer, 0, kAnswerSecs, timedOut);
    // A time-out is reported through the flag without an error, so it is made one here to be
    // logged.
    if (!err.IsError() && timedOut) err = FXErrorUtil::ErrorErrNo(FX_HERE, 110, "timed out");
    CZuError released = server->ReleaseSession(handle);
    // The session is released even when sending failed, and the earlier error is the one kept.
    if (!err.IsError()) err = released;
  }
  if (err.IsError()) log.error("Failed to answer a handed-over job: %s", err.AsString().c_str());
  // True even after a failure, because the message has already been consumed.
  return true;
}

}  // namespace lmhost
