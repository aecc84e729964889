// TlsStream: the baseline's TLS connection, written directly on OpenSSL as
// a plain program would: TLS 1.3 only, cipher TLS_AES_128_GCM_SHA256, a
// pre-shared key presented under an identity (no certificates, no
// tickets), TCP_NODELAY, a blocking socket and blocking reads and writes.
// These are the sessions' own choices, so a baseline over it differs from
// the sessions only in what they add on top.
// Threads: one reader and one writer at a time; the object owns its socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssl_st;

namespace benchsupport {

class TlsStream {
 public:
  // Client: connects to 127.0.0.1:port and completes the handshake.
  static std::unique_ptr<TlsStream> Connect(int port, const std::string& identity,
                                            const std::vector<unsigned char>& key,
                                            std::string& why);
  // Server: takes over an accepted socket and completes the handshake.
  static std::unique_ptr<TlsStream> Accept(int fd, const std::vector<unsigned char>& key,
                                           std::string& why);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool WriteAll(const void* data, size_t len);
  bool ReadAll(void* data, size_t len);
  // Up to len bytes, at least one; 0 at the end of the stream or a failure.
  size_t ReadSome(void* data, size_t len);

 private:
  explicit TlsStream(int fd) : fd_(fd) {}
  static unsigned int ClientPsk(ssl_st* ssl, const char* hint, char* identity,
                                unsigned int maxIdentity, unsigned char* psk,
                                unsigned int maxPsk);
  static unsigned int ServerPsk(ssl_st* ssl, const char* identity, unsigned char* psk,
                                unsigned int maxPsk);

  int fd_;
  ssl_st* ssl_ = nullptr;
  std::string identity_;
  std::vector<unsigned char> key_;
};

}  // namespace benchsupport
