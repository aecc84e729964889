// TlsChannel: one TCP connection under TLS 1.3 with the site's pre-shared
// key (cipher TLS_AES_128_GCM_SHA256, no certificates, no session tickets).
// The PSK identity is the connecting machine's client name; the listener
// keeps the identity the handshake proved. The socket is non-blocking; the
// channel's calls never block longer than their deadline (process clock,
// waited in real-time slices of runtime::ExternalWaitSlice).
//
// Threads: one writer at a time (Write serialises whole buffers) and one
// reader at a time (the caller's rule) may run together. Shutdown may come
// from any thread and makes later calls fail.
// Lock order: writeMu_ before sslMu_; sslMu_ is held only inside one OpenSSL
// call sequence, never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "net_settings.h"
#include "runtime/clock.h"

struct ssl_st;
struct ssl_ctx_st;

namespace netimpl {

// The listener's TLS set-up: holds the key for the handshakes it answers.
class TlsServerContext {
 public:
  static CZuError Make(const NetSettings& settings, std::shared_ptr<TlsServerContext>& out);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

 private:
  friend class TlsChannel;
  TlsServerContext() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::vector<uint8_t> key_;
};

class TlsChannel {
 public:
  enum class Io { kOk, kWouldBlock, kClosed, kFailed };
  enum class Step { kDone, kWantRead, kWantWrite, kPeerGone, kFailed };

  // Client: connects to address:port and completes the handshake by the
  // deadline, presenting identity.
  static CZuError Connect(const std::string& address, int port, const NetSettings& settings,
                          const std::string& identity, runtime::TimePoint deadline,
                          bool& timedOut, std::unique_ptr<TlsChannel>& out);
  // Listener: wraps an accepted socket, which stays owned by the caller.
  // Null (why set) when the TLS state cannot be made.
  static std::unique_ptr<TlsChannel> ForAccepted(int fd,
                                                 std::shared_ptr<TlsServerContext> context,
                                                 std::string& why);

  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // One non-blocking step of the listener's handshake.
  Step Handshake(std::string& why);

  // Writes all of data, or fails. A deadline that runs out (timedOut) or a
  // failure part-way leaves the stream unusable: the channel shuts down.
  CZuError Write(const char* data, size_t len, runtime::TimePoint deadline, bool& timedOut);
  // Appends what can be read without waiting, up to about maxBytes: kOk when
  // something was read (more may follow), kWouldBlock when nothing was
  // there, kClosed at the peer's end of stream, kFailed (why set) on error.
  // `until` says when a read that got something stops.
  enum class Until {
    // TLS holds nothing unread: enough for level-triggered waiting.
    kTlsEmpty,
    // The socket is empty, for edge-triggered waiting; a read from the
    // socket that got less than it asked for shows it empty, so no read is
    // wasted on finding out. Only while the peer has not shut its side:
    // its end, already in the socket, would raise no new edge.
    kSocketEmpty,
    // A read would block or the stream has ended.
    kWouldBlock,
  };
  Io Read(std::string& out, size_t maxBytes, Until until, std::string& why);
  // The stream has ended (its end was read, or it failed): every later
  // Read gives kClosed.
  bool StreamEnded();
  // Nothing arrived that was not read: TLS holds nothing unread and the
  // socket has neither data nor the peer's end (one look, no read).
  bool Quiet();
  // True when TLS holds nothing unread since the last Read: the next data
  // can only come from the socket.
  bool Drained();
  // Waits up to slice of real time for the socket to become readable.
  void PollReadable(runtime::Duration slice) const;

  // Sends the TLS close alert when the stream is still usable, then shuts
  // the socket down.
  void CloseNotify();
  // Shuts the socket down both ways; pending and later calls fail.
  void Shutdown();

  // The identity the peer proved (listener side).
  const std::string& PeerIdentity() const { return peerIdentity_; }

  // What the socket layer under TLS knows (reader role only).
  struct SocketState {
    int fd = -1;
    bool emptied = false;  // the last read from the socket left it empty
  };

 private:
  friend class TlsServerContext;
  TlsChannel(int fd, bool ownsFd);
  static unsigned int ClientPsk(ssl_st* ssl, const char* hint, char* identity,
                                unsigned int maxIdentity, unsigned char* psk,
                                unsigned int maxPsk);
  static unsigned int ServerPsk(ssl_st* ssl, const char* identity, unsigned char* psk,
                                unsigned int maxPsk);

  const int fd_;
  const bool ownsFd_;
  std::mutex writeMu_;  // guards the order of whole writes
  std::mutex sslMu_;    // guards ssl_, ended_
  ssl_st* ssl_ = nullptr;
  bool ended_ = false;    // the TLS stream may take no more calls
  bool drained_ = false;  // the last read wanted more from the socket
  char readBuffer_[16 * 1024];
  SocketState socket_;  // the reader's (guarded by sslMu_ like ssl_)
  std::atomic<bool> shutDown_{false};
  std::shared_ptr<TlsServerContext> server_;  // listener side
  std::vector<uint8_t> clientKey_;            // client side
  std::string identity_;                      // client side: presented
  std::string peerIdentity_;                  // listener side: proved
};

}  // namespace netimpl
