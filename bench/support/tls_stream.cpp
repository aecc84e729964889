/*
 * Carries a byte stream over TLS 1.3 on a loopback or accepted TCP socket, authenticated by a
 * pre-shared key. Connect and Accept each build a stream that owns its socket from the start,
 * store the key in it, and run the handshake, during which OpenSSL calls back for that key. Only a
 * stream whose handshake succeeded is returned; otherwise the result is null and the reason is in
 * why. Reads and writes then loop over OpenSSL calls until the requested bytes have moved or the
 * connection fails.
 */
#include "tls_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace benchsupport {

namespace {

constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";

// Equal minimum and maximum versions pin the protocol to TLS 1.3. Read-ahead lets OpenSSL take
// more than one record from the socket per system call.
bool CommonSetup(SSL_CTX* ctx) {
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, kCipher) == 1;
}

// Reports the oldest queued OpenSSL error, or the preset text when the queue is empty. Clearing
// the rest keeps stale errors from being blamed for a later failure on this thread.
std::string Errors() {
  char buffer[256] = "connection closed";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Runs inside SSL_connect. The identity is copied with its terminating zero, so 7 characters need
// 8 bytes; returning 0 tells OpenSSL there is no key.
unsigned int TlsStream::ClientPsk(SSL* ssl, const char*, char* identity, unsigned int maxIdentity,
                                  unsigned char* psk, unsigned int maxPsk) {
  auto* self = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  if (self->identity_.size() + 1 > maxIdentity || self->key_.size() > maxPsk) return 0;
  std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
  std::memcpy(psk, self->key_.data(), self->key_.size());
  return static_cast<unsigned int>(self->key_.size());
}

// Runs inside SSL_accept. The identity must be non-empty but does not select a key: the stream
// holds just one. No certificate is configured to fall back on, so returning 0 makes the handshake
// fail.
unsigned int TlsStream::ServerPsk(SSL* ssl, const char* identity, unsigned char* psk,
                                  unsigned int maxPsk) {
  auto* self = static_cast<TlsStream*>(SSL_get_app_data(ssl));
  if (identity == nullptr || identity[0] == '\0' || self->key_.size() > maxPsk) return 0;
  std::memcpy(psk, self->key_.data(), self->key_.size());
  return static_cast<unsigned int>(self->key_.size());
}

std::unique_ptr<TlsStream> TlsStream::Connect(int port, const std::string& identity,
                                              const std::vector<unsigned char>& key,
                                              std::string& why) {
  // Built once, on the first call, and shared by later connections. A failed build leaves null for
  // the life of the process, so later calls fail too.
  static SSL_CTX* context = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx != nullptr && CommonSetup(ctx)) {
      SSL_CTX_set_psk_client_callback(ctx, &TlsStream::ClientPsk);
      return ctx;
    }
    return static_cast<SSL_CTX*>(nullptr);
  }();
  if (context == nullptr) {
    why = "no TLS context: " + Errors();
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The stream takes the descriptor before it is checked, so every early return closes it; the
  // destructor skips a negative one.
  std::unique_ptr<TlsStream> stream(new TlsStream(fd));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    why = std::string("connect: ") + std::strerror(errno);
    return nullptr;
  }
  NoDelay(fd);
  stream->identity_ = identity;
  stream->key_ = key;
  stream->ssl_ = SSL_new(context);
  if (stream->ssl_ == nullptr || SSL_set_fd(stream->ssl_, fd) != 1) {
    why = Errors();
    return nullptr;
  }
  // Must precede the handshake, because the key callback finds its stream through this pointer.
  // The object's address stays the same when the unique_ptr is returned.
  SSL_set_app_data(stream->ssl_, stream.get());
  if (SSL_connect(stream->ssl_) != 1) {
    why = "handshake: " + Errors();
    return nullptr;
  }
  return stream;
}

std::unique_ptr<TlsStream> TlsStream::Accept(int fd, const std::vector<unsigned char>& key,
                                             std::string& why) {
  static SSL_CTX* context = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx != nullptr && CommonSetup(ctx)) {
      // A TLS 1.3 server sends session tickets after the handshake by default; a count of zero
      // stops them, which SSL_OP_NO_TICKET alone does not.
      SSL_CTX_set_num_tickets(ctx, 0);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
      SSL_CTX_set_psk_server_callback(ctx, &TlsStream::ServerPsk);
      return ctx;
    }
    return static_cast<SSL_CTX*>(nullptr);
  }();
  // Ownership of fd passes here, so the caller must not close it even when Accept returns null.
  std::unique_ptr<TlsStream> stream(new TlsStream(fd));
  if (context == nullptr) {
    why = "no TLS context: " + Errors();
    return nullptr;
  }
  NoDelay(fd);
  stream->key_ = key;
  stream->ssl_ = SSL_new(context);
  if (stream->ssl_ == nullptr || SSL_set_fd(stream->ssl_, fd) != 1) {
    why = Errors();
    return nullptr;
  }
  SSL_set_app_data(stream->ssl_, stream.get());
  if (SSL_accept(stream->ssl_) != 1) {
    why = "handshake: " + Errors();
    return nullptr;
  }
  return stream;
}

// SSL_set_fd leaves the socket open when the SSL object is freed, so it is closed separately. The
// key bytes are wiped before the vector releases them.
TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// SSL_write takes an int length, so 3 GiB goes as 2,147,483,647 bytes and then 1,073,741,825.
// After false, part of the data may already have been sent.
bool TlsStream::WriteAll(const void* data, size_t len) {
  const char* at = static_cast<const char*>(data);
  while (len > 0) {
    int n = SSL_write(ssl_, at, static_cast<int>(std::min<size_t>(len, INT_MAX)));
    if (n <= 0) return false;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

size_t TlsStream::ReadSome(void* data, size_t len) {
  int n = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// One SSL_read yields at most one record, 16,384 bytes, so 40,000 bytes need at least three
// passes. After false, the start of the buffer may already be filled.
bool TlsStream::ReadAll(void* data, size_t len) {
  char* at = static_cast<char*>(data);
  while (len > 0) {
    size_t n = ReadSome(at, len);
    if (n == 0) return false;
    at += n;
    len -= n;
  }
  return true;
}

}  // namespace benchsupport
