/*
 * Borrows a session from the server by handle, sends replies on it and gives it back. A non-null
 * session_ is the mark of a held session: Acquire sets it, Send requires it, and Release or
 * HandOver clears it. The logged variants wrap the plain ones and differ only in reporting a
 * failure.
 */
#include "service/request_session.h"

#include <cerrno>

#include "network/tx_network.h"
#include "network/tx_network_server.h"

namespace I2 {

CZuError SendReply(CTxNetwork* session, WQMessageBase* message) {
  bool timedOut = false;
  CZuError sent = session->SendXMLMessage(message, 0, kReplySendSecs, timedOut);
  if (sent.IsError()) return sent.Push(FX_HERE);
  // A time-out arrives through the flag while the call itself reports success, so it is turned
  // into an error here.
  if (timedOut) return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "The reply timed out");
  return sent;
}

RequestSession::~RequestSession() { (void)Release(); }

CZuError RequestSession::Acquire() {
  CZuError acquired = server_->AcquireSession(handle_, &session_);
  if (acquired.IsError()) {
    // Keeps the destructor from releasing a session that was never obtained.
    session_ = nullptr;
    return acquired.Push(FX_HERE);
  }
  return acquired;
}

CZuError RequestSession::Release() {
  if (session_ == nullptr) return CZuError::Success();
  // Cleared before the server call, so a failed release is not tried again by the destructor.
  session_ = nullptr;
  CZuError released = server_->ReleaseSession(handle_);
  if (released.IsError()) released.Push(FX_HERE);
  return released;
}

CZuError RequestSession::AcquireLogged(Utils::DbgLogger& log) {
  CZuError acquired = Acquire();
  if (acquired.IsError())
    LM_LOG(log, -1, "Failed to Acquire Session for handle [%llu], err [%s]",
           static_cast<unsigned long long>(handle_), acquired.AsString().c_str());
  return acquired;
}

void RequestSession::ReleaseLogged(Utils::DbgLogger& log) {
  CZuError released = Release();
  if (released.IsError())
    LM_LOG(log, -1, "Failed to Release Session for handle [%llu], err[%s]",
           static_cast<unsigned long long>(handle_), released.AsString().c_str());
}

std::string RequestSession::ProvenPeer() {
  // Takes and returns the session itself, so call it with none held: afterwards session_ is null
  // in every case.
  if (Acquire().IsError()) return "";
  CZuString remote;
  const bool known = !session_->GetRemoteClientName(remote).IsError();
  (void)Release();
  return known ? std::string(remote.c_str()) : std::string();
}

CZuError RequestSession::Send(WQMessageBase* message) {
  if (session_ == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No session held for handle [%lld]",
                                   static_cast<long long>(handle_));
  CZuError sent = SendReply(session_, message);
  if (sent.IsError()) sent.Push(FX_HERE);
  return sent;
}

}  // namespace I2
