#include "network/tx_network_server.h"

// Asio's headers need <utility> first with Boost 1.74 under C++20.
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "messages/xml_decoder.h"
#include "net_settings.h"
#include "network/endpoints.h"
#include "network/tx_network.h"
#include "runtime/ev_debug.h"
#include "tx_network_impl.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using netimpl::SessionCore;
using netimpl::TlsChannel;

namespace {

constexpr int kHandshakeSec = 30;
constexpr int kHelloSec = 30;

// One accepted connection: handshaking until `core` is set, then a session.
struct ServerSession {
  ServerSession(asio::io_context& io, tcp::socket s)
      : socket(std::move(s)), strand(asio::make_strand(io)), timer(io) {}

  tcp::socket socket;  // declared first: closed after the TLS state is gone
  asio::strand<asio::io_context::executor_type> strand;  // orders this session's handlers
  asio::steady_timer timer;                               // handshake time limit
  runtime::TimePoint handshakeDeadline;
  std::unique_ptr<TlsChannel> handshaking;  // until the handshake is done
  std::shared_ptr<SessionCore> core;        // after it
  std::unique_ptr<CTxNetwork> facade;
  int64_t handle = 0;
  // Guarded by the server's table lock:
  bool ready = false;  // handshake done, may be acquired
  int acquired = 0;    // AcquireSession holds
  int queued = 0;      // callbacks queued or running
};

struct CallbackItem {
  std::shared_ptr<ServerSession> session;
  std::string text;
};

}  // namespace

struct CTxNetworkServer::Impl {
  Impl(CTxNetworkServer* owner, MessageCallback callback)
      : owner(owner), callback(std::move(callback)) {}

  void StartAccept();
  void OnAccepted(const boost::system::error_code& ec, tcp::socket socket);
  void ContinueHandshake(const std::shared_ptr<ServerSession>& s);
  void ArmHandshakeTimer(const std::shared_ptr<ServerSession>& s);
  void Register(const std::shared_ptr<ServerSession>& s);
  void ArmRead(const std::shared_ptr<ServerSession>& s);
  void OnReadable(const std::shared_ptr<ServerSession>& s);
  void Drop(const std::shared_ptr<ServerSession>& s, const std::string& why);
  // Removes the session from the table once it has ended and nothing holds
  // it; the socket is shut down then. Takes the table lock.
  void MaybeRemove(const std::shared_ptr<ServerSession>& s);
  void CallbackLoop();

  CTxNetworkServer* const owner;
  const MessageCallback callback;

  asio::io_context io;  // declared first: outlives every socket below
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread ioThread;
  std::thread callbackThread;
  std::shared_ptr<netimpl::TlsServerContext> tls;
  size_t maxFrameBytes = netimpl::kDefaultMaxFrameBytes;
  std::string clientName;
  std::string serviceName;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};

  std::mutex stateMu;  // guards started, stopped (Start and Stop)
  bool started = false;
  bool stopped = false;

  std::mutex mu;  // guards sessions, nextHandle and the guarded fields of each session
  std::map<int64_t, std::shared_ptr<ServerSession>> sessions;
  int64_t nextHandle = 0;

  std::mutex cbMu;  // guards cbQueue, cbStop
  std::condition_variable cbCv;
  std::deque<CallbackItem> cbQueue;
  bool cbStop = false;
};

void CTxNetworkServer::Impl::StartAccept() {
  acceptor->async_accept(
      [this](const boost::system::error_code& ec, tcp::socket socket) {
        OnAccepted(ec, std::move(socket));
      });
}

void CTxNetworkServer::Impl::OnAccepted(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopping.load()) return;
  EvDebug log;
  if (ec) {
    log.DebugLvl("", -1, "Accept on [%s/%s] failed: %s", clientName.c_str(), serviceName.c_str(),
                 ec.message().c_str());
    StartAccept();
    return;
  }
  auto s = std::make_shared<ServerSession>(io, std::move(socket));
  std::string why;
  s->handshaking = TlsChannel::ForAccepted(s->socket.native_handle(), tls, why);
  if (!s->handshaking) {
    log.DebugLvl("", -1, "Cannot set up TLS for a connection: %s", why.c_str());
  } else {
    {
      std::lock_guard<std::mutex> guard(mu);
      s->handle = ++nextHandle;
      sessions[s->handle] = s;
    }
    s->handshakeDeadline = netimpl::SetupDeadlineFor(kHandshakeSec);
    asio::post(s->strand, [this, s] {
      if (stopping.load()) return;
      ArmHandshakeTimer(s);
      ContinueHandshake(s);
    });
  }
  StartAccept();
}

void CTxNetworkServer::Impl::ArmHandshakeTimer(const std::shared_ptr<ServerSession>& s) {
  runtime::Duration slice = runtime::ExternalWaitSlice(s->handshakeDeadline);
  s->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min<runtime::Duration>(slice, std::chrono::seconds(1))));
  std::weak_ptr<ServerSession> weak = s;
  s->timer.async_wait(asio::bind_executor(s->strand, [this, weak](boost::system::error_code ec) {
    auto s = weak.lock();
    if (!s || ec || s->core || stopping.load()) return;
    if (runtime::GetClock().Now() >= s->handshakeDeadline) {
      Drop(s, "TLS handshake not finished in time");
      return;
    }
    ArmHandshakeTimer(s);
  }));
}

void CTxNetworkServer::Impl::ContinueHandshake(const std::shared_ptr<ServerSession>& s) {
  if (stopping.load() || !s->handshaking) return;
  std::string why;
  TlsChannel::Step step = s->handshaking->Handshake(why);
  std::weak_ptr<ServerSession> weak = s;
  auto next = asio::bind_executor(s->strand, [this, weak](boost::system::error_code ec) {
    auto s = weak.lock();
    if (!s || ec) return;
    ContinueHandshake(s);
  });
  switch (step) {
    case TlsChannel::Step::kDone:
      s->timer.cancel();
      Register(s);
      return;
    case TlsChannel::Step::kWantRead:
      s->socket.async_wait(tcp::socket::wait_read, std::move(next));
      return;
    case TlsChannel::Step::kWantWrite:
      s->socket.async_wait(tcp::socket::wait_write, std::move(next));
      return;
    case TlsChannel::Step::kPeerGone: {
      EvDebug log;
      log.DebugLvl("", 2, "Connection to [%s/%s] closed before its handshake: %s",
                   clientName.c_str(), serviceName.c_str(), why.c_str());
      Drop(s, "");
      return;
    }
    case TlsChannel::Step::kFailed:
      Drop(s, "TLS handshake failed (a peer without the site key?): " + why);
      return;
  }
}

void CTxNetworkServer::Impl::Register(const std::shared_ptr<ServerSession>& s) {
  std::string identity = s->handshaking->PeerIdentity();
  std::string label = clientName + "/" + serviceName + " <- " + identity + " (session " +
                      std::to_string(s->handle) + ")";
  s->core = std::make_shared<SessionCore>(SessionCore::Mode::kServer, std::move(s->handshaking),
                                          maxFrameBytes, label);
  auto impl = std::make_unique<CTxNetwork::Impl>();
  impl->core = s->core;
  impl->remoteName = identity;
  impl->serverSide = true;
  s->facade = std::make_unique<CTxNetwork>(std::move(impl));

  bool timedOut = false;
  std::string hello = clientName;
  hello.push_back('\0');
  hello += serviceName;
  CZuError err = s->core->Send(netimpl::MakeFrame(netimpl::FrameType::kHello, hello),
                               netimpl::DeadlineFor(kHelloSec), timedOut);
  if (err.IsError()) {
    Drop(s, "greeting not sent: " + err.AsString(kErrorFormatMessages));
    return;
  }
  std::weak_ptr<ServerSession> weak = s;
  s->core->SetResume([this, weak] {
    if (stopping.load()) return;
    if (auto s = weak.lock()) {
      asio::post(s->strand, [this, weak] {
        if (auto s = weak.lock()) OnReadable(s);
      });
    }
  });
  {
    std::lock_guard<std::mutex> guard(mu);
    s->ready = true;
  }
  EvDebug log;
  log.DebugLvl("", 2, "Session [%s] opened", label.c_str());
  // What the peer sent right behind its handshake may already be in the
  // socket or in TLS; its edge has passed, so it is read now, not waited for.
  OnReadable(s);
}

void CTxNetworkServer::Impl::ArmRead(const std::shared_ptr<ServerSession>& s) {
  std::weak_ptr<ServerSession> weak = s;
  s->socket.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(s->strand, [this, weak](boost::system::error_code ec) {
                         auto s = weak.lock();
                         if (!s || ec == asio::error::operation_aborted) return;
                         OnReadable(s);
                       }));
}

void CTxNetworkServer::Impl::OnReadable(const std::shared_ptr<ServerSession>& s) {
  if (stopping.load()) return;
  SessionCore::Pump pump = s->core->PumpFromReactor();
  if (!pump.forCallback.empty()) {
    {
      std::lock_guard<std::mutex> guard(mu);
      s->queued += static_cast<int>(pump.forCallback.size());
    }
    std::lock_guard<std::mutex> guard(cbMu);
    for (std::string& text : pump.forCallback) cbQueue.push_back({s, std::move(text)});
    cbCv.notify_one();
  }
  if (pump.ended) {
    EvDebug log;
    log.DebugLvl("", 2, "Session [%s] ended", s->core->Label().c_str());
    MaybeRemove(s);
    return;
  }
  if (pump.paused) return;
  if (pump.more) {
    std::weak_ptr<ServerSession> weak = s;
    asio::post(s->strand, [this, weak] {
      if (auto s = weak.lock()) OnReadable(s);
    });
    return;
  }
  ArmRead(s);
}

void CTxNetworkServer::Impl::Drop(const std::shared_ptr<ServerSession>& s,
                                  const std::string& why) {
  if (!why.empty()) {
    EvDebug log;
    log.DebugLvl("", -1, "Refused a connection to [%s/%s]: %s", clientName.c_str(),
                 serviceName.c_str(), why.c_str());
  }
  boost::system::error_code ignored;
  s->timer.cancel();
  s->socket.shutdown(tcp::socket::shutdown_both, ignored);
  if (s->core) s->core->End(why.empty() ? "dropped" : why, true);
  std::lock_guard<std::mutex> guard(mu);
  if (s->acquired == 0 && s->queued == 0) sessions.erase(s->handle);
}

void CTxNetworkServer::Impl::MaybeRemove(const std::shared_ptr<ServerSession>& s) {
  bool remove = false;
  {
    std::lock_guard<std::mutex> guard(mu);
    if (s->acquired == 0 && s->queued == 0 && s->core && s->core->Ended()) {
      remove = sessions.erase(s->handle) > 0;
    }
  }
  if (remove) s->core->End("released", true);
}

void CTxNetworkServer::Impl::CallbackLoop() {
  for (;;) {
    CallbackItem item;
    {
      std::unique_lock<std::mutex> lock(cbMu);
      cbCv.wait(lock, [this] { return cbStop || !cbQueue.empty(); });
      if (cbStop) return;
      item = std::move(cbQueue.front());
      cbQueue.pop_front();
    }
    std::string why;
    WQMessageBase* message = XMLDecoder::unSerialize(item.text, &why);
    if (message == nullptr) {
      EvDebug log;
      log.DebugLvl("", -1, "Closing session [%s]: unreadable message from peer: %s",
                   item.session->core->Label().c_str(), why.c_str());
      item.session->core->End("unreadable message from peer", true);
    } else {
      callback(kXmlMessage, owner, item.session->handle, message);
    }
    {
      std::lock_guard<std::mutex> guard(mu);
      --item.session->queued;
    }
    MaybeRemove(item.session);
  }
}

CTxNetworkServer::CTxNetworkServer(MessageCallback callback)
    : impl_(std::make_unique<Impl>(this, std::move(callback))) {}

CTxNetworkServer::~CTxNetworkServer() { Stop(); }

CZuError CTxNetworkServer::Start(const std::string& clientName, const std::string& serviceName) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> state(d.stateMu);
  if (d.started) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Session server [%s/%s] was started before",
                                   d.clientName.c_str(), d.serviceName.c_str());
  }
  if (!NetEndpoints::IsValidName(clientName) || !NetEndpoints::IsValidName(serviceName)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Bad client or service name [%s/%s]",
                                   clientName.c_str(), serviceName.c_str());
  }
  netimpl::NetSettings settings;
  CZuError err = netimpl::NetSettings::Load(settings);
  if (err.IsError()) return err.Push(FX_HERE);
  err = netimpl::TlsServerContext::Make(settings, d.tls);
  if (err.IsError()) return err.Push(FX_HERE);
  d.maxFrameBytes = settings.maxFrameBytes;
  d.clientName = clientName;
  d.serviceName = serviceName;

  boost::system::error_code ec;
  d.acceptor = std::make_unique<tcp::acceptor>(d.io);
  tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  d.acceptor->open(local.protocol(), ec);
  if (!ec) d.acceptor->bind(local, ec);
  if (!ec) d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Cannot listen for [%s/%s]: %s",
                                   clientName.c_str(), serviceName.c_str(), ec.message().c_str());
  }
  d.port = d.acceptor->local_endpoint().port();
  err = NetEndpoints::Publish(clientName, serviceName, d.port);
  if (err.IsError()) {
    d.acceptor->close(ec);
    d.port = 0;
    return err.Push(FX_HERE);
  }
  d.started = true;
  d.work.emplace(d.io.get_executor());
  d.StartAccept();
  d.ioThread = std::thread([&d] { d.io.run(); });
  d.callbackThread = std::thread([&d] { d.CallbackLoop(); });
  EvDebug log;
  log.DebugLvl("", 1, "Session server [%s/%s] listens on port %d", clientName.c_str(),
               serviceName.c_str(), d.port.load());
  return CZuError::Success();
}

void CTxNetworkServer::Stop() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> state(d.stateMu);
  if (!d.started || d.stopped) return;
  d.stopped = true;
  d.stopping = true;
  EvDebug log;
  CZuError err = NetEndpoints::Withdraw(d.clientName, d.serviceName);
  if (err.IsError()) {
    log.DebugLvl("", -1, "Cannot withdraw the endpoint of [%s/%s]: %s", d.clientName.c_str(),
                 d.serviceName.c_str(), err.AsString(kErrorFormatMessages).c_str());
  }
  asio::post(d.io, [&d] {
    boost::system::error_code ignored;
    d.acceptor->close(ignored);
  });

  // End every session; cancelling on each strand lets the I/O threads run dry.
  std::vector<std::shared_ptr<ServerSession>> all;
  {
    std::lock_guard<std::mutex> guard(d.mu);
    for (auto& entry : d.sessions) all.push_back(entry.second);
  }
  for (auto& s : all) {
    if (s->core) s->core->End("server stopping", true);
    asio::post(s->strand, [s] {
      boost::system::error_code ignored;
      s->timer.cancel();
      s->socket.cancel(ignored);
      s->socket.shutdown(tcp::socket::shutdown_both, ignored);
      if (s->handshaking) s->handshaking->Shutdown();
    });
  }

  std::deque<CallbackItem> dropped;
  {
    std::lock_guard<std::mutex> guard(d.cbMu);
    d.cbStop = true;
    dropped.swap(d.cbQueue);
  }
  d.cbCv.notify_all();
  if (d.callbackThread.joinable()) {
    if (d.callbackThread.get_id() == std::this_thread::get_id()) {
      log.DebugLvl("", -1, "Session server [%s/%s] stopped from its own callback",
                   d.clientName.c_str(), d.serviceName.c_str());
      d.callbackThread.detach();
    } else {
      d.callbackThread.join();
    }
  }
  d.work.reset();
  d.ioThread.join();
  {
    std::lock_guard<std::mutex> guard(d.mu);
    for (CallbackItem& item : dropped) --item.session->queued;
  }
  for (auto& s : all) d.MaybeRemove(s);
  {
    // Handshakes that never finished hold nothing.
    std::lock_guard<std::mutex> guard(d.mu);
    for (auto it = d.sessions.begin(); it != d.sessions.end();) {
      it = it->second->core ? std::next(it) : d.sessions.erase(it);
    }
  }
  d.port = 0;
  log.DebugLvl("", 1, "Session server [%s/%s] stopped", d.clientName.c_str(),
               d.serviceName.c_str());
}

int CTxNetworkServer::Port() const { return impl_->port.load(); }

CZuError CTxNetworkServer::AcquireSession(int64_t handle, CTxNetwork** session) {
  if (session == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No output for the session");
  std::lock_guard<std::mutex> guard(impl_->mu);
  auto it = impl_->sessions.find(handle);
  if (it == impl_->sessions.end() || !it->second->ready) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No session with handle [%lld]",
                                   static_cast<long long>(handle));
  }
  ++it->second->acquired;
  *session = it->second->facade.get();
  return CZuError::Success();
}

CZuError CTxNetworkServer::ReleaseSession(int64_t handle) {
  std::shared_ptr<ServerSession> s;
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    auto it = impl_->sessions.find(handle);
    if (it == impl_->sessions.end() || it->second->acquired <= 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Session [%lld] is not acquired",
                                     static_cast<long long>(handle));
    }
    --it->second->acquired;
    s = it->second;
  }
  impl_->MaybeRemove(s);
  return CZuError::Success();
}

void CTxNetworkServer::CleanXmlBuffer(WQMessageBase*& message) {
  delete message;
  message = nullptr;
}

void CTxNetworkServer::CleanXdrBuffer(uint64_t, txsDatabuf_v2*& buffer) {
  delete buffer;
  buffer = nullptr;
}
