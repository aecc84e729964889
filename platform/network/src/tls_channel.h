// TlsChannel: one TCP connection under TLS 1.3 (cipher
// TLS_AES_128_GCM_SHA256) on which both sides present their machine's
// certificate, issued by the site's authority. Each side verifies the
// other's chain against the authority, refuses a revoked or expired
// certificate and one that does not name a single valid machine name (CN
// and DNS name alike); the listener also refuses a name with no machine at
// the site, the connecting side a name other than the machine it meant to
// reach. The name proved is the peer's identity. Reconnects resume a
// session kept with that machine (tickets, the newest first, each used
// once), and the checks run again.
// The socket is non-blocking; the channel's calls never block longer than
// their deadline (process clock, waited in real-time slices of
// runtime::ExternalWaitSlice).
//
// Threads: one writer at a time (Write serialises whole buffers) and one
// reader at a time (the caller's rule) may run together. Shutdown may come
// from any thread and makes later calls fail.
// Lock order: writeMu_ before sslMu_ before TlsContext::mu_; sslMu_ is held
// only inside one OpenSSL call sequence, never across a wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "runtime/clock.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct x509_st;
struct X509_crl_st;

namespace netimpl {

// The TLS set-up of one machine of the site: its key and certificate (the
// key file must be owner-only; its bytes are wiped once loaded and never
// logged), the site's authority, and its revocation list, read again when
// the file changes. Shared by the sessions made with it; any thread.
class TlsContext {
 public:
  enum class Role { kClient, kServer };
  // A listener's set-up for the machine `machine` of this process's site.
  static CZuError ForServer(const std::string& machine, std::shared_ptr<TlsContext>& out);
  // The set-up for connecting as this process's machine: kept for the
  // process and made again when the site, the machine or its key or
  // certificate file changes.
  static CZuError ForClient(std::shared_ptr<TlsContext>& out);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The checks of a finished handshake (new or resumed) beyond the chain:
  // the name (set in name), revocation, expiry and, for a listener, that
  // the site has the machine; expected (connecting side) is the machine
  // meant. False with why set when the peer is refused.
  bool CheckPeer(ssl_st* ssl, const std::string& expected, std::string& name, std::string& why);

 private:
  friend class TlsChannel;
  struct FileStamp {
    ino_t inode = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp& other) const = default;
  };
  static FileStamp StampOf(const std::string& path);
  static CZuError Make(Role role, const std::string& root, const std::string& machine,
                       std::shared_ptr<TlsContext>& out);
  static int NewSession(ssl_st* ssl, ssl_session_st* session);
  TlsContext(Role role, std::string root, std::string machine);
  // Reads the revocation list again when its file changed; false when the
  // list cannot be read or is not the authority's. Holds mu_.
  bool RefreshRevocations(std::string& why);
  // The newest resumable session with machine, taken out (the caller's
  // reference), or null.
  ssl_session_st* SessionFor(const std::string& machine);

  const Role role_;
  const std::string root_;
  const std::string machine_;
  ssl_ctx_st* ctx_ = nullptr;
  x509_st* authority_ = nullptr;
  FileStamp keyStamp_;   // of the files loaded (client contexts are made again
  FileStamp certStamp_;  // when they change)
  std::mutex mu_;        // guards crl_, crlStamp_, sessions_
  X509_crl_st* crl_ = nullptr;
  FileStamp crlStamp_;
  // Connecting side: the tickets kept per peer machine, newest last (at
  // most kTicketsKept), so handshakes made at once can each resume one.
  std::map<std::string, std::vector<ssl_session_st*>> sessions_;
};

class TlsChannel {
 public:
  enum class Io { kOk, kWouldBlock, kClosed, kFailed };
  enum class Step { kDone, kWantRead, kWantWrite, kPeerGone, kFailed };

  // Client: connects to address:port as this process's machine and
  // completes the handshake by the deadline with the machine `expected`.
  static CZuError Connect(const std::string& address, int port, const std::string& expected,
                          runtime::TimePoint deadline, bool& timedOut,
                          std::unique_ptr<TlsChannel>& out);
  // Listener: wraps an accepted socket, which stays owned by the caller.
  // Null (why set) when the TLS state cannot be made.
  static std::unique_ptr<TlsChannel> ForAccepted(int fd,
                                                 std::shared_ptr<TlsContext> context,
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
  // The socket reports room to write (one look, no wait): a Write of one
  // TLS record (up to 16 KiB) then goes out without waiting, since the
  // kernel takes a write up to a segment whenever it reports room.
  bool Writable() const;

  // Sends the TLS close alert when the stream is still usable, then shuts
  // the socket down.
  void CloseNotify();
  // Shuts the socket down both ways; pending and later calls fail.
  void Shutdown();

  // The machine the peer's certificate names (after the handshake).
  const std::string& PeerIdentity() const { return peerIdentity_; }

  // What the socket layer under TLS knows (reader role only).
  struct SocketState {
    int fd = -1;
    bool emptied = false;  // the last read from the socket left it empty
  };

 private:
  friend class TlsContext;
  TlsChannel(int fd, bool ownsFd);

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
  std::shared_ptr<TlsContext> context_;
  std::string expected_;      // client side: the machine meant
  std::string peerIdentity_;  // proved by the peer's certificate
};

}  // namespace netimpl
