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
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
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
// Reader threads: while one runs callbacks, the other reads every session.
constexpr int kReaders = 2;
// The epoll tag of the kick eventfd (sessions are tagged with their handle,
// which is never 0).
constexpr uint64_t kKickTag = 0;

// A socket taken over from Asio once its handshake is done.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// One accepted connection: handshaking until `core` is set, then a session.
struct ServerSession {
  ServerSession(asio::io_context& io, tcp::socket s)
      : socket(std::move(s)), strand(asio::make_strand(io)), timer(io) {}

  tcp::socket socket;  // declared first: closed after the TLS state is gone
  OwnedFd owned;       // the same, after the handshake: closed after the TLS state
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

  std::mutex readMu;       // guards reading, readAgain, peerShut
  bool reading = false;    // a thread reads the session now
  bool readAgain = false;  // more arrived while it read: it reads again
  bool peerShut = false;   // the peer shut its side: read to the end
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
  // A reader thread: waits for sessions to become readable and reads them,
  // then runs the callbacks queued when none is running.
  void ReaderLoop();
  // Reads what the session has, on any thread; a thread that finds another
  // reading it leaves the rest to that one. Messages for the callback are
  // queued (false when none were).
  // peerShut: the wake-up said the peer shut its side down.
  bool ReadSession(const std::shared_ptr<ServerSession>& s, bool peerShut);
  // Has a reader thread read the kicked sessions and run queued callbacks.
  void Kick(int64_t handle);
  void RunCallbacksIfIdle();
  std::shared_ptr<ServerSession> Find(int64_t handle);
  void CloseReaderFds() {
    if (epollFd >= 0) ::close(epollFd);
    if (kickFd >= 0) ::close(kickFd);
    epollFd = kickFd = -1;
  }
  void Drop(const std::shared_ptr<ServerSession>& s, const std::string& why);
  // Removes the session from the table once it has ended and nothing holds
  // it; the socket is shut down then. Takes the table lock.
  void MaybeRemove(const std::shared_ptr<ServerSession>& s);
  // Runs queued callbacks one at a time, in order, until none is left.
  void RunCallbacks();

  CTxNetworkServer* const owner;
  const MessageCallback callback;

  asio::io_context io;  // declared first: outlives every socket below
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread ioThread;               // accepts and handshakes
  std::vector<std::thread> readers;  // read sessions and run callbacks
  int epollFd = -1;                  // the established sessions
  int kickFd = -1;                   // wakes a reader: kicked sessions, or stop
  std::shared_ptr<netimpl::TlsContext> tls;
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

  std::mutex kickMu;  // guards kicked
  std::vector<int64_t> kicked;

  std::mutex cbMu;  // guards cbQueue, cbRunning, cbStop
  std::deque<CallbackItem> cbQueue;
  bool cbRunning = false;  // a reader thread runs callbacks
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
      Drop(s, "TLS handshake refused: " + why);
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
  const int64_t handle = s->handle;
  s->core->SetResume([this, handle] {
    if (!stopping.load()) Kick(handle);
  });
  {
    std::lock_guard<std::mutex> guard(mu);
    s->ready = true;  // before a reader can see the session's first message
  }
  // From here on the readers own the socket's reading, without Asio.
  boost::system::error_code ec;
  s->owned.fd = s->socket.release(ec);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = static_cast<uint64_t>(handle);
  if (ec || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, s->owned.fd, &event) != 0) {
    Drop(s, "cannot watch the session: " + (ec ? ec.message() : std::string(strerror(errno))));
    return;
  }
  EvDebug log;
  log.DebugLvl("", 2, "Session [%s] opened", label.c_str());
  // What the peer sent right behind its handshake may already be in the
  // socket or in TLS; its edge has passed, so it is read now, not waited for.
  if (ReadSession(s, false)) Kick(0);
}

std::shared_ptr<ServerSession> CTxNetworkServer::Impl::Find(int64_t handle) {
  std::lock_guard<std::mutex> guard(mu);
  auto it = sessions.find(handle);
  return it == sessions.end() || !it->second->core ? nullptr : it->second;
}

bool CTxNetworkServer::Impl::ReadSession(const std::shared_ptr<ServerSession>& s,
                                         bool peerShut) {
  {
    std::lock_guard<std::mutex> guard(s->readMu);
    s->peerShut = s->peerShut || peerShut;
    peerShut = s->peerShut;
    if (s->reading) {
      s->readAgain = true;
      return false;
    }
    s->reading = true;
  }
  bool queued = false;
  for (;;) {
    bool ended = false;
    bool stop = stopping.load() || s->core->ReadingPaused();  // resuming kicks it
    if (!stop) {
      SessionCore::Pump pump = s->core->PumpFromReactor(peerShut);
      if (!pump.forCallback.empty()) {
        {
          std::lock_guard<std::mutex> guard(mu);
          s->queued += static_cast<int>(pump.forCallback.size());
        }
        std::lock_guard<std::mutex> guard(cbMu);
        for (std::string& text : pump.forCallback) cbQueue.push_back({s, std::move(text)});
        queued = true;
      }
      ended = pump.ended;
      stop = pump.ended || pump.paused;
      if (pump.more && !stop) continue;
    }
    {
      std::lock_guard<std::mutex> guard(s->readMu);
      if (s->readAgain && !stop) {
        s->readAgain = false;
        peerShut = s->peerShut;
        continue;
      }
      s->reading = false;
      s->readAgain = false;
    }
    if (ended) {
      EvDebug log;
      log.DebugLvl("", 2, "Session [%s] ended", s->core->Label().c_str());
      MaybeRemove(s);
    }
    return queued;
  }
}

void CTxNetworkServer::Impl::Kick(int64_t handle) {
  if (handle != 0) {
    std::lock_guard<std::mutex> guard(kickMu);
    kicked.push_back(handle);
  }
  uint64_t one = 1;
  static_cast<void>(::write(kickFd, &one, sizeof one));
}

void CTxNetworkServer::Impl::ReaderLoop() {
  epoll_event events[16];
  for (;;) {
    int n = ::epoll_wait(epollFd, events, 16, -1);
    if (stopping.load()) {
      Kick(0);  // the next reader leaves too
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      EvDebug log;
      log.DebugLvl("", -1, "Session server [%s/%s] cannot wait for sessions: %s",
                   clientName.c_str(), serviceName.c_str(), strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kKickTag) {
        uint64_t count = 0;
        static_cast<void>(::read(kickFd, &count, sizeof count));
        std::vector<int64_t> handles;
        {
          std::lock_guard<std::mutex> guard(kickMu);
          handles.swap(kicked);
        }
        for (int64_t handle : handles) {
          if (auto s = Find(handle)) ReadSession(s, false);
        }
      } else if (auto s = Find(static_cast<int64_t>(events[i].data.u64))) {
        ReadSession(s, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      }
    }
    // On this thread, with no hand-off: the other reader reads on
    // meanwhile, however long the callbacks take.
    RunCallbacksIfIdle();
  }
}

void CTxNetworkServer::Impl::RunCallbacksIfIdle() {
  {
    std::lock_guard<std::mutex> guard(cbMu);
    if (cbRunning || cbStop || cbQueue.empty()) return;
    cbRunning = true;
  }
  RunCallbacks();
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

void CTxNetworkServer::Impl::RunCallbacks() {
  for (;;) {
    CallbackItem item;
    {
      std::lock_guard<std::mutex> guard(cbMu);
      if (cbStop || cbQueue.empty()) {
        cbRunning = false;
        return;
      }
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
  err = netimpl::TlsContext::ForServer(clientName, d.tls);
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
  d.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  d.kickFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event kick{};
  kick.events = EPOLLIN | EPOLLET;
  kick.data.u64 = kKickTag;
  if (d.epollFd < 0 || d.kickFd < 0 ||
      ::epoll_ctl(d.epollFd, EPOLL_CTL_ADD, d.kickFd, &kick) != 0) {
    int error = errno;
    d.acceptor->close(ec);
    static_cast<void>(NetEndpoints::Withdraw(clientName, serviceName));
    d.CloseReaderFds();
    d.port = 0;
    return FXErrorUtil::ErrorErrNo(FX_HERE, error, "Cannot wait for sessions of [%s/%s]: %s",
                                   clientName.c_str(), serviceName.c_str(), strerror(error));
  }
  d.started = true;
  d.work.emplace(d.io.get_executor());
  d.StartAccept();
  d.ioThread = std::thread([&d] { d.io.run(); });
  for (int i = 0; i < kReaders; ++i) d.readers.emplace_back([&d] { d.ReaderLoop(); });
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
  d.Kick(0);
  bool fromCallback = false;
  for (std::thread& reader : d.readers) {
    if (reader.get_id() == std::this_thread::get_id()) {
      fromCallback = true;
      log.DebugLvl("", -1, "Session server [%s/%s] stopped from its own callback",
                   d.clientName.c_str(), d.serviceName.c_str());
      reader.detach();
    } else {
      reader.join();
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
  if (!fromCallback) d.CloseReaderFds();  // else this thread still waits on them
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
