/*
 * Runs one message session over a TLS channel: a client looks up the listener, connects, checks
 * its greeting, exchanges XML messages as frames and closes with a notice that the peer answers.
 * The live connection is a shared SessionCore in impl_; methods take their own reference and use
 * it outside impl_->mu, so a close in another thread does not free it beneath them. A client must
 * Connect before it sends or receives, and its Close drops the core, while the server side cannot
 * Connect and keeps its core after closing.
 */
#include "network/tx_network.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/site.h"
#include "messages/message_classes.h"
#include "messages/xml_decoder.h"
#include "net_settings.h"
#include "network/endpoints.h"
#include "runtime/ev_debug.h"
#include "tx_network_impl.h"

using netimpl::DeadlineFor;
using netimpl::Frame;
using netimpl::FrameType;
using netimpl::SessionCore;
using netimpl::Want;

namespace {

// How long a closing client waits for the answer to its close notice.
constexpr int kCloseAnswerSec = 5;
// How often a close awaited with a stop condition looks at it.
constexpr runtime::Duration kStopLook = std::chrono::seconds(1);

}  // namespace

namespace netimpl {

CZuError NotConnected(const FXCodeLocation& where) {
  return FXErrorUtil::ErrorErrNo(where, ENOTCONN, "Session is not connected");
}

}  // namespace netimpl

CTxNetwork::CTxNetwork() : impl_(std::make_unique<Impl>()) {}

CTxNetwork::CTxNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A client that still holds a session closes it here, which may wait for the peer's answer. A
// destructor cannot return the failure, so it is logged.
CTxNetwork::~CTxNetwork() {
  if (!impl_->serverSide && IsConnected()) {
    CZuError err = Disconnect();
    if (err.IsError()) {
      EvDebug log;
      log.DebugLvl("", 2, "Session closed without the peer's answer: %s",
                   err.AsString(kErrorFormatMessages).c_str());
    }
  }
}

// Works on local variables until the greeting has been checked, so a failure at any step leaves
// impl_ as it was.
CZuError CTxNetwork::Connect(const std::string& targetClient, const std::string& service,
                             int timeoutSec) {
  EvDebug log;
  if (impl_->serverSide) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "A server-side session cannot connect");
  }
  if (IsConnected()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Session is already connected [%s]",
                                   GetConnectionStr().c_str());
  }
  NetEndpoints::Endpoint endpoint;
  CZuError err = NetEndpoints::Lookup(targetClient, service, endpoint);
  if (err.IsError()) {
    return err.Push(FX_HERE, "No endpoint for [%s/%s]", targetClient.c_str(), service.c_str());
  }
  netimpl::NetSettings settings;
  err = netimpl::NetSettings::Load(settings);
  if (err.IsError()) return err.Push(FX_HERE);

  const std::string identity = PlatformSite::ClientName();
  // One deadline serves both the TLS handshake and the greeting, so a slow handshake leaves less
  // time for the hello.
  runtime::TimePoint deadline = netimpl::SetupDeadlineFor(timeoutSec);
  bool timedOut = false;
  std::unique_ptr<netimpl::TlsChannel> channel;
  err = netimpl::TlsChannel::Connect(endpoint.address, endpoint.port, targetClient, deadline,
                                     timedOut, channel);
  if (err.IsError()) {
    log.DebugLvl("", -1, "Cannot connect to [%s/%s]: %s", targetClient.c_str(), service.c_str(),
                 err.AsString(kErrorFormatMessages).c_str());
    return err.Push(FX_HERE);
  }
  std::string label = identity + " -> " + targetClient + "/" + service + " (" +
                      endpoint.address + ":" + std::to_string(endpoint.port) + ")";
  auto core = std::make_shared<SessionCore>(SessionCore::Mode::kClient, std::move(channel),
                                            settings.maxFrameBytes, label);
  // The listener names itself first: a stale endpoint whose port now
  // belongs to another listener is not taken for the one asked for.
  Frame hello;
  err = core->Receive(Want{Want::kHello}, deadline, hello, timedOut);
  if (err.IsError()) {
    core->End("no hello", true);
    return err.Push(FX_HERE, "No greeting from [%s]", label.c_str());
  }
  std::string helloClient;
  std::string helloService;
  netimpl::SplitHello(hello.payload, helloClient, helloService);
  // The certificate proves only the machine, so the service has to be compared too. Asked for
  // A/orders while the port now belongs to A/audit, the handshake succeeds but helloService
  // differs, and the call ends with ECONNREFUSED.
  if (helloClient != targetClient || helloService != service) {
    core->End("wrong listener", true);
    return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNREFUSED,
                                   "The listener at [%s:%d] is [%s/%s], not [%s/%s]",
                                   endpoint.address.c_str(), endpoint.port, helloClient.c_str(),
                                   helloService.c_str(), targetClient.c_str(), service.c_str());
  }
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    impl_->core = std::move(core);
    impl_->closedLocally = false;
    impl_->remoteName = targetClient;
  }
  log.DebugLvl("", 2, "Connected [%s]", label.c_str());
  return CZuError::Success();
}

CZuError CTxNetwork::SendXMLMessage(WQMessageBase* message, int, int timeoutSec, bool& timedOut) {
  timedOut = false;
  if (message == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No message to send");
  std::shared_ptr<SessionCore> core = impl_->Core();
  if (!core) return netimpl::NotConnected(FX_HERE);
  std::string text;
  int result = message->serialize(text, false);
  if (result != kWQXmlOk) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot write message [%s] as XML: %s",
                                   message->getTagName().c_str(), WQXmlResultText(result));
  }
  // The frame is counted as one byte longer than the text: with a limit of 1000, a text of 999
  // bytes passes and one of 1000 is refused before anything is sent.
  if (text.size() + 1 > core->MaxFrameBytes()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Message [%s] of %zu bytes is over the frame limit of %zu",
                                   message->getTagName().c_str(), text.size(),
                                   core->MaxFrameBytes());
  }
  // A peer that has already closed the session would never read the
  // message, though the socket still takes it: that send fails here.
  if (!core->IsGood()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNRESET, "Session [%s] ended before [%s] was sent",
                                   core->Label().c_str(), message->getTagName().c_str());
  }
  // Set ahead of the send, because the answer may arrive before Send returns.
  if (!netimpl::IsAnswerClass(message->getTagName())) core->ExpectAnswer();
  CZuError err = core->Send(netimpl::MakeFrame(FrameType::kMessage, text),
                            DeadlineFor(timeoutSec), timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "Send on [%s]", core->Label().c_str());
  return err;
}

CZuError CTxNetwork::ReceiveXMLMessage(void*, WQMessageBase*& message, void*, int,
                                       int timeoutSec, bool& timedOut) {
  message = nullptr;
  timedOut = false;
  std::shared_ptr<SessionCore> core = impl_->Core();
  if (!core) return netimpl::NotConnected(FX_HERE);
  Frame frame;
  CZuError err = core->Receive(Want{Want::kMessage}, DeadlineFor(timeoutSec), frame, timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  std::string why;
  message = XMLDecoder::unSerialize(frame.payload, &why);
  if (message == nullptr) {
    EvDebug log;
    log.DebugLvl("", -1, "Closing session [%s]: unreadable message from peer: %s",
                 core->Label().c_str(), why.c_str());
    // The frame is already off the stream and its content is lost, so the session ends instead of
    // going on with a gap the peer does not know of.
    core->End("unreadable message from peer", true);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Unreadable message on [%s]: %s",
                                   core->Label().c_str(), why.c_str());
  }
  return CZuError::Success();
}

// Sends the kClose frame that a client waits for in Close after its own notice. The core ends even
// when the send fails, and the send's error is reported only afterwards.
CZuError CTxNetwork::ReplyDisconnect(int timeoutSec, bool& timedOut) {
  timedOut = false;
  std::shared_ptr<SessionCore> core = impl_->Core();
  if (!core) return netimpl::NotConnected(FX_HERE);
  CZuError err = core->Send(netimpl::MakeFrame(FrameType::kClose, ""), DeadlineFor(timeoutSec),
                            timedOut);
  core->End("close notice answered", false);
  if (err.IsError()) return err.Push(FX_HERE);
  return err;
}

bool CTxNetwork::IsConnected() const { return impl_->Core() != nullptr; }

bool CTxNetwork::IsConnectionGood() {
  std::shared_ptr<SessionCore> core = impl_->Core();
  return core && core->IsGood();
}

bool CTxNetwork::SendsWithoutWaiting() {
  std::shared_ptr<SessionCore> core = impl_->Core();
  return core && core->Writable();
}

void CTxNetwork::AbortConnection() {
  std::shared_ptr<SessionCore> core;
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    core = impl_->core;
    impl_->closedLocally = true;
  }
  // Called after the lock is released, so calls that need impl_->mu do not wait for it.
  if (core) core->End("aborted by this side", true);
}

CZuError CTxNetwork::Disconnect() { return Close(DeadlineFor(kCloseAnswerSec)); }

CZuError CTxNetwork::DisconnectAnswered(int answerSecs, const std::function<bool()>& stop) {
  std::shared_ptr<SessionCore> core = impl_->Core();
  // Asked before Close, because closing ends the session and Close gives no error of its own when
  // the session is missing or had already ended; afterwards the two cases could not be told apart.
  const bool good = core && core->IsGood();
  CZuError err = Close(netimpl::SetupDeadlineFor(answerSecs), stop);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!good) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNRESET,
                                   "The session ended before its close notice was answered");
  }
  return CZuError::Success();
}

// The server side sends a bare kClose frame and ends without waiting; a client sends an XML notice
// and waits for a kClose frame, the only wait that stop affects. Either way a failed exchange does
// not prevent the teardown, and its error is returned last.
CZuError CTxNetwork::Close(runtime::TimePoint answerDeadline, const std::function<bool()>& stop) {
  std::shared_ptr<SessionCore> core = impl_->Core();
  if (!core) return CZuError::Success();
  CZuError result;
  bool timedOut = false;
  if (impl_->serverSide) {
    if (core->IsGood()) {
      result = core->Send(netimpl::MakeFrame(FrameType::kClose, ""),
                          DeadlineFor(kCloseAnswerSec), timedOut);
    }
    core->End("closed by this side", true);
  } else {
    if (core->IsGood()) {
      WQSession::CloseNotice notice;
      result = SendXMLMessage(&notice, 0, kCloseAnswerSec, timedOut);
      Frame answer;
      // With stop, the answer is awaited a slice at a time.
      while (!result.IsError()) {
        if (stop && stop()) {
          result = FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED,
                                           "Stopped while awaiting the answer to the close notice");
          break;
        }
        // With stop and an answer deadline 2.5 s away, the waits end at 1, 2 and 2.5 s; the last
        // equals answerDeadline, so its timeout is final. Without stop there is a single wait.
        const runtime::TimePoint until =
            stop ? std::min(answerDeadline, runtime::DeadlineAfter(kStopLook)) : answerDeadline;
        result = core->Receive(Want{Want::kClose}, until, answer, timedOut);
        if (!result.IsError() || !timedOut || until == answerDeadline) break;
        // A slice that merely ran out is not a failure; left in place, its error would end the
        // loop and be returned as the result.
        result = CZuError::Success();
      }
    }
    core->CloseGracefully();
  }
  {
    // Dropping a client's core lets the object Connect again and keeps the destructor from closing
    // twice. The server's core stays, so GetRemoteClientName still finds one after the close.
    std::lock_guard<std::mutex> guard(impl_->mu);
    impl_->closedLocally = true;
    if (!impl_->serverSide) impl_->core.reset();
  }
  if (result.IsError()) return result.Push(FX_HERE, "Close notice not answered");
  return result;
}

std::string CTxNetwork::GetConnectionStr() const {
  std::shared_ptr<SessionCore> core = impl_->Core();
  return core ? core->Label() : std::string("not connected");
}

// remoteName outlives a client's close, so the core is tested as well; without that, the last
// peer's name would be returned for a closed session. On error, name is left untouched.
CZuError CTxNetwork::GetRemoteClientName(CZuString& name) const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  if (!impl_->core || impl_->remoteName.empty()) return netimpl::NotConnected(FX_HERE);
  name = impl_->remoteName;
  return CZuError::Success();
}
