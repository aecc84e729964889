#include "tls_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "network/endpoints.h"

namespace netimpl {

namespace {

constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";
constexpr size_t kMaxIdentity = 255;

std::string OpenSslErrors() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// The error queue must be empty before an OpenSSL call whose result
// SSL_get_error reads; looking is cheaper than clearing.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

int PollMs(runtime::Duration slice) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void PollFd(int fd, short events, runtime::Duration slice) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, PollMs(slice));
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that has gone must
// give an error, never a SIGPIPE that ends the process. Its data is the
// channel's SocketState.
int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* socket = static_cast<TlsChannel::SocketState*>(BIO_get_data(bio));
  ssize_t n = ::send(socket->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* socket = static_cast<TlsChannel::SocketState*>(BIO_get_data(bio));
  ssize_t n = ::recv(socket->fd, data, static_cast<size_t>(len), 0);
  // A read that got less than it asked for emptied the socket.
  socket->emptied = n > 0 ? n < len : n < 0;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lm-socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

bool AttachSocket(SSL* ssl, TlsChannel::SocketState* socket) {
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) return false;
  BIO_set_data(bio, socket);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

bool CommonSetup(SSL_CTX* ctx) {
  // Whole records (and what follows them) in one read from the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  // A peer that closes without the TLS alert has ended the stream; its
  // frames tell whether anything was cut short.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, kCipher) == 1;
}

void SetSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- TlsServerContext -------------------------------------------------------

CZuError TlsServerContext::Make(const NetSettings& settings,
                                std::shared_ptr<TlsServerContext>& out) {
  std::shared_ptr<TlsServerContext> context(new TlsServerContext());
  context->ctx_ = SSL_CTX_new(TLS_server_method());
  if (context->ctx_ == nullptr || !CommonSetup(context->ctx_)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot set up TLS for the listener: %s",
                                   OpenSslErrors().c_str());
  }
  SSL_CTX_set_num_tickets(context->ctx_, 0);
  SSL_CTX_set_options(context->ctx_, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context->ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(context->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_psk_server_callback(context->ctx_, &TlsChannel::ServerPsk);
  context->key_ = settings.siteKey;
  out = std::move(context);
  return CZuError::Success();
}

TlsServerContext::~TlsServerContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// ---- TlsChannel -------------------------------------------------------------

TlsChannel::TlsChannel(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) { socket_.fd = fd; }

TlsChannel::~TlsChannel() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
  OPENSSL_cleanse(clientKey_.data(), clientKey_.size());
}

unsigned int TlsChannel::ClientPsk(SSL* ssl, const char*, char* identity,
                                   unsigned int maxIdentity, unsigned char* psk,
                                   unsigned int maxPsk) {
  auto* self = static_cast<TlsChannel*>(SSL_get_app_data(ssl));
  if (self == nullptr || self->identity_.size() + 1 > maxIdentity ||
      self->clientKey_.size() > maxPsk) {
    return 0;
  }
  std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
  std::memcpy(psk, self->clientKey_.data(), self->clientKey_.size());
  return static_cast<unsigned int>(self->clientKey_.size());
}

unsigned int TlsChannel::ServerPsk(SSL* ssl, const char* identity, unsigned char* psk,
                                   unsigned int maxPsk) {
  auto* self = static_cast<TlsChannel*>(SSL_get_app_data(ssl));
  if (self == nullptr || identity == nullptr) return 0;
  std::string name(identity, strnlen(identity, kMaxIdentity + 1));
  // The identity names a client: it must be usable as one.
  if (name.size() > kMaxIdentity || !NetEndpoints::IsValidName(name)) return 0;
  const std::vector<uint8_t>& key = self->server_->key_;
  if (key.size() > maxPsk) return 0;
  std::memcpy(psk, key.data(), key.size());
  self->peerIdentity_ = name;
  return static_cast<unsigned int>(key.size());
}

CZuError TlsChannel::Connect(const std::string& address, int port, const NetSettings& settings,
                             const std::string& identity, runtime::TimePoint deadline,
                             bool& timedOut, std::unique_ptr<TlsChannel>& out) {
  static SSL_CTX* clientContext = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx != nullptr && CommonSetup(ctx)) {
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_psk_client_callback(ctx, &TlsChannel::ClientPsk);
      return ctx;
    }
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return static_cast<SSL_CTX*>(nullptr);
  }();
  timedOut = false;
  if (clientContext == nullptr) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot set up TLS for sessions: %s",
                                   OpenSslErrors().c_str());
  }
  if (identity.empty() || identity.size() > kMaxIdentity) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "This machine has no usable client name [%s]",
                                   identity.c_str());
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Bad endpoint [%s:%d]", address.c_str(), port);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "socket: %s", strerror(errno));
  std::unique_ptr<TlsChannel> channel(new TlsChannel(fd, true));
  SetSocketOptions(fd);

  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot connect to [%s:%d]: %s",
                                     address.c_str(), port, strerror(errno));
    }
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      runtime::Duration slice = runtime::ExternalWaitSlice(deadline);
      if (slice <= runtime::Duration::zero()) {
        timedOut = true;
        return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "Connect to [%s:%d] timed out",
                                       address.c_str(), port);
      }
      if (::poll(&p, 1, PollMs(slice)) > 0) break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, error, "Cannot connect to [%s:%d]: %s",
                                     address.c_str(), port, strerror(error));
    }
  }

  channel->identity_ = identity;
  channel->clientKey_ = settings.siteKey;
  channel->ssl_ = SSL_new(clientContext);
  if (channel->ssl_ == nullptr || !AttachSocket(channel->ssl_, &channel->socket_)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot make a TLS session: %s",
                                   OpenSslErrors().c_str());
  }
  SSL_set_app_data(channel->ssl_, channel.get());
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(channel->ssl_);
    if (r == 1) break;
    int error = SSL_get_error(channel->ssl_, r);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      std::string why = OpenSslErrors();
      channel->ended_ = true;
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, ECONNREFUSED,
          "TLS handshake with [%s:%d] failed (the peer may hold another site key): %s",
          address.c_str(), port, why.empty() ? "connection closed by peer" : why.c_str());
    }
    runtime::Duration slice = runtime::ExternalWaitSlice(deadline);
    if (slice <= runtime::Duration::zero()) {
      timedOut = true;
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "TLS handshake with [%s:%d] timed out",
                                     address.c_str(), port);
    }
    PollFd(fd, events, slice);
  }
  out = std::move(channel);
  return CZuError::Success();
}

std::unique_ptr<TlsChannel> TlsChannel::ForAccepted(int fd,
                                                    std::shared_ptr<TlsServerContext> context,
                                                    std::string& why) {
  SetSocketOptions(fd);
  std::unique_ptr<TlsChannel> channel(new TlsChannel(fd, false));
  channel->server_ = std::move(context);
  channel->ssl_ = SSL_new(channel->server_->ctx_);
  if (channel->ssl_ == nullptr || !AttachSocket(channel->ssl_, &channel->socket_)) {
    why = OpenSslErrors();
    return nullptr;
  }
  SSL_set_app_data(channel->ssl_, channel.get());
  return channel;
}

TlsChannel::Step TlsChannel::Handshake(std::string& why) {
  std::lock_guard<std::mutex> guard(sslMu_);
  if (ended_ || shutDown_.load()) {
    why = "connection shut down";
    return Step::kFailed;
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_accept(ssl_);
  if (r == 1) return Step::kDone;
  int error = SSL_get_error(ssl_, r);
  if (error == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  ended_ = true;
  why = OpenSslErrors();
  if (why.empty()) {
    // Closed before a handshake: a probe of the port, not an attack.
    why = errno != 0 ? strerror(errno) : "connection closed by peer";
    return Step::kPeerGone;
  }
  return Step::kFailed;
}

CZuError TlsChannel::Write(const char* data, size_t len, runtime::TimePoint deadline,
                           bool& timedOut) {
  timedOut = false;
  std::lock_guard<std::mutex> order(writeMu_);
  size_t sent = 0;
  while (sent < len) {
    short events = 0;
    std::string why;
    {
      std::lock_guard<std::mutex> guard(sslMu_);
      if (ended_ || shutDown_.load()) {
        return FXErrorUtil::ErrorErrNo(FX_HERE, EPIPE, "Session is closed");
      }
      ClearErrors();
      errno = 0;
      size_t chunk = std::min<size_t>(len - sent, INT_MAX);
      int n = SSL_write(ssl_, data + sent, static_cast<int>(chunk));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else {
        ended_ = true;
        why = OpenSslErrors();
        if (why.empty()) why = errno != 0 ? strerror(errno) : "connection closed by peer";
      }
    }
    if (events == 0) {
      Shutdown();
      return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNRESET, "Send failed: %s", why.c_str());
    }
    runtime::Duration slice = runtime::ExternalWaitSlice(deadline);
    if (slice <= runtime::Duration::zero()) {
      timedOut = true;
      // Part of a frame may be out: the stream cannot be used any more.
      Shutdown();
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT,
                                     "Send timed out after %zu of %zu bytes", sent, len);
    }
    PollFd(fd_, events, slice);
  }
  return CZuError::Success();
}

TlsChannel::Io TlsChannel::Read(std::string& out, size_t maxBytes, Until until,
                                std::string& why) {
  std::lock_guard<std::mutex> guard(sslMu_);
  if (ended_ || shutDown_.load()) return Io::kClosed;
  size_t total = 0;
  while (total < maxBytes) {
    ClearErrors();
    errno = 0;
    int n = SSL_read(ssl_, readBuffer_, sizeof readBuffer_);
    if (n > 0) {
      out.append(readBuffer_, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      if (SSL_has_pending(ssl_) == 0 &&
          (until == Until::kTlsEmpty || (until == Until::kSocketEmpty && socket_.emptied))) {
        // TLS holds nothing more: what follows is still in the socket, and
        // when the socket was emptied, arrives after this read.
        drained_ = true;
        return Io::kOk;
      }
      continue;
    }
    int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      drained_ = error == SSL_ERROR_WANT_READ;
      return total > 0 ? Io::kOk : Io::kWouldBlock;
    }
    ended_ = true;
    if (error == SSL_ERROR_ZERO_RETURN) return total > 0 ? Io::kOk : Io::kClosed;
    why = OpenSslErrors();
    if (why.empty()) {
      if (errno == 0 || errno == ECONNRESET || errno == EPIPE) {
        return total > 0 ? Io::kOk : Io::kClosed;
      }
      why = strerror(errno);
    }
    return total > 0 ? Io::kOk : Io::kFailed;
  }
  drained_ = false;
  return Io::kOk;
}

bool TlsChannel::Quiet() {
  {
    std::lock_guard<std::mutex> guard(sslMu_);
    if (ended_ || shutDown_.load() || SSL_has_pending(ssl_) != 0) return false;
  }
  char byte = 0;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
         (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool TlsChannel::StreamEnded() {
  std::lock_guard<std::mutex> guard(sslMu_);
  return ended_ || shutDown_.load();
}

bool TlsChannel::Drained() {
  std::lock_guard<std::mutex> guard(sslMu_);
  return drained_ && SSL_has_pending(ssl_) == 0;
}

void TlsChannel::PollReadable(runtime::Duration slice) const { PollFd(fd_, POLLIN, slice); }

void TlsChannel::CloseNotify() {
  {
    std::lock_guard<std::mutex> guard(sslMu_);
    if (!ended_ && !shutDown_.load()) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ended_ = true;
  }
  Shutdown();
}

void TlsChannel::Shutdown() {
  if (!shutDown_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace netimpl
