/*
 * Carries a byte stream over mutual TLS 1.3 on non-blocking sockets, between machines whose
 * certificates come from one site authority. TlsContext holds what connections share: the OpenSSL
 * context, the revocation list and the client's resumption tickets. A client gets a finished
 * channel from Connect; a server calls ForAccepted and then repeats Handshake until it is done.
 * Both ends pass CheckPeer before data flows. Within a channel, sslMu_ guards the SSL object and
 * writeMu_ keeps whole writes in order; waiting for the socket happens outside sslMu_, so reads
 * and writes can take turns.
 */
#include "tls_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "authority/credential_files.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"
#include "network/endpoints.h"

namespace netimpl {

namespace {

constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";
// MachineName's 256-byte buffer depends on this limit: 255 characters and the ending NUL.
constexpr size_t kMaxIdentity = 255;

// Takes the calling thread's errors out of the queue, oldest first, so a second call returns "".
// Callers read an empty result as a connection that ended without a TLS error and then look at
// errno.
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

// Rounds up, since a wait of 0.4 ms cut to 0 would make the callers' retry loops spin. The lower
// bound of 0 matters as well, because poll takes a negative timeout as no limit.
int PollMs(runtime::Duration slice) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// The result of poll is dropped on purpose: after a timeout, a signal or an event the callers
// simply try again and check their deadline.
void PollFd(int fd, short events, runtime::Duration slice) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, PollMs(slice));
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that has gone must
// give an error, never a SIGPIPE that ends the process. Its data is the
// channel's SocketState.
int BioWrite(BIO* bio, const char* data, int len) {
  // The retry flags are how SSL_get_error tells "try again" from a broken connection. They must be
  // cleared on each call and set only for the passing errors, and errno must survive until the
  // caller reads it.
  BIO_clear_retry_flags(bio);
  auto* socket = static_cast<TlsChannel::SocketState*>(BIO_get_data(bio));
  ssize_t n = ::send(socket->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

// Also records whether the socket ran dry, which Read uses to stop without one more call. Asked
// for 16000 bytes, a result of 5000 sets emptied and a full 16000 does not. An end of stream (0)
// leaves it false, while an error, including "would block", sets it.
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

// OpenSSL flushes its BIO during the handshake and takes 0 as a failure. BioWrite sends at once,
// so there is nothing to flush and 1 is the right answer.
long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, on first use, and shared by all channels for the life of the process. It has no
// destroy callback, so freeing a BIO leaves the descriptor open; closing it is up to the channel
// or its caller.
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

// SSL_set_bio takes over the BIO, and one reference covers both directions when they are the same
// object. The BIO keeps a bare pointer to the socket state, which must therefore outlive the SSL
// object.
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
  // The same version as lower and upper bound leaves TLS 1.3 as the one choice, with a single
  // cipher suite, so a peer that cannot do both fails the handshake.
  return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, kCipher) == 1;
}

// Non-blocking mode is essential: Read, Write and the handshakes rely on "would block" to return
// and to honour deadlines. Connect's socket already has it, an accepted one may not. Without
// TCP_NODELAY small frames could wait for earlier data to be acknowledged.
void SetSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- TlsContext -------------------------------------------------------------

namespace {

// The free function is part of the type, so the smart pointers below carry no extra member and can
// be used like the standard ones on every early return.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Tickets and sessions made by one listener resume only with it.
constexpr unsigned char kSessionContext[] = "lm-session";
constexpr long kSessionLifetimeSec = 2 * 60 * 60;
// Tickets kept per peer machine: enough for the sessions a burst of upload
// queues opens to one index server at once.
constexpr size_t kTicketsKept = 64;

// For files that hold no secret, certificates and the revocation list; unlike LoadMachineKey it
// makes no check of owner or mode.
CZuError ReadPublished(const std::string& path, const char* what, std::string& text) {
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!err.IsError()) err = file.ReadWholeFile(text);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot read %s [%s]", what, path.c_str());
  return CZuError::Success();
}

CZuError LoadCertificate(const std::string& path, const char* what, Cert& cert) {
  std::string text;
  CZuError err = ReadPublished(path, what, text);
  if (err.IsError()) return err.Push(FX_HERE);
  // The BIO reads straight from text without a copy, so text has to stay alive and unchanged until
  // the BIO is gone. Only the first certificate in the file is taken.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  cert.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] holds no certificate (%s): %s",
                                   path.c_str(), what, OpenSslErrors().c_str());
  }
  return CZuError::Success();
}

// The machine's key: an owner-only file of this user; its bytes are wiped
// once parsed. The error never holds key material.
CZuError LoadMachineKey(const std::string& path, const std::string& machine, Key& key) {
  CZuFile file;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  CZuError err = file.Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (err.IsError()) {
    return err.Push(FX_HERE,
                    "Machine [%s] cannot read its key [%s] (lm-site add-machine issues it)",
                    machine.c_str(), path.c_str());
  }
  struct stat st {};
  // Looks at the open descriptor rather than the path, so the file that is checked is the file
  // that is read even if the path is replaced meanwhile.
  if (FXOs::Get().Fstat(file.GetFD(), &st) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot look at the key [%s]", path.c_str());
  }
  // Any bit for group or others refuses the key: 0640 & 077 leaves 040, while 0600 and 0400 leave
  // 0. The effective user must own it, and directories or devices are refused too.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, EACCES,
        "The key [%s] of machine [%s] is not owner-only (mode %04o): it must be a file of "
        "this user that only its owner may read (chmod 600)",
        path.c_str(), machine.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  std::string text;
  err = file.ReadWholeFile(text);
  if (!err.IsError()) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();  // what the parser says may quote the file
  }
  // Comes before both error returns, so whatever a failed read left in text is wiped as well. The
  // BIO that pointed into text is already gone here.
  OPENSSL_cleanse(text.data(), text.size());
  if (err.IsError()) return err.Push(FX_HERE, "Cannot read the key [%s]", path.c_str());
  if (!key) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "[%s] holds no usable key of machine [%s]",
                                   path.c_str(), machine.c_str());
  }
  return CZuError::Success();
}

// The single name a machine certificate gives: its common name, which its
// one DNS name repeats; "" when the certificate does not name one machine.
std::string MachineName(X509* cert) {
  char common[256];
  int len = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                      sizeof common);
  // A NUL inside the name would let two readers see different names. For the three bytes a, NUL, b
  // the length is 3 but strnlen gives 1, so the name is refused.
  if (len <= 0 || static_cast<size_t>(len) != strnlen(common, sizeof common)) return "";
  std::string name(common, static_cast<size_t>(len));
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Exactly one alternative name is accepted. With a second one the certificate could stand for
  // another machine as well.
  bool matches = alternatives != nullptr && sk_GENERAL_NAME_num(alternatives) == 1;
  if (matches) {
    int type = 0;
    auto* dns = static_cast<ASN1_STRING*>(
        GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(alternatives, 0), &type));
    matches = type == GEN_DNS && dns != nullptr &&
              std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                          static_cast<size_t>(ASN1_STRING_length(dns))) == name;
  }
  GENERAL_NAMES_free(alternatives);
  if (!matches || name.size() > kMaxIdentity || !NetEndpoints::IsValidName(name)) return "";
  return name;
}

}  // namespace

TlsContext::TlsContext(Role role, std::string root, std::string machine)
    : role_(role), root_(std::move(root)), machine_(std::move(machine)) {}

// Runs when the last holder lets go. Channels keep a shared_ptr to their context, so it does not
// run under a live connection. The free functions accept null, which covers a context that Make
// gave up halfway.
TlsContext::~TlsContext() {
  for (auto& entry : sessions_) {
    for (SSL_SESSION* session : entry.second) SSL_SESSION_free(session);
  }
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  X509_free(authority_);
  X509_CRL_free(crl_);
}

// A cheap mark for noticing that a file was replaced: a rename over the path changes the inode, a
// rewrite changes the time or size. A file that cannot be looked at gives the default stamp, so
// its disappearance also shows as a change.
TlsContext::FileStamp TlsContext::StampOf(const std::string& path) {
  struct stat st {};
  FileStamp stamp;
  if (FXOs::Get().Stat(path.c_str(), &st) != 0) return stamp;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

// Builds a complete context or returns an error and leaves out untouched. Everything that can
// fail, the first load of the revocation list included, happens before out is set.
CZuError TlsContext::Make(Role role, const std::string& root, const std::string& machine,
                          std::shared_ptr<TlsContext>& out) {
  if (root.empty() || machine.empty() || machine.size() > kMaxIdentity) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "This process plays no usable machine [%s]",
                                   machine.c_str());
  }
  const std::string authorityPath = SiteCredentials::AuthorityCertificate(root);
  if (!FXFile::DoesFileExist(authorityPath)) {
    return FXErrorUtil::ErrorErrNo(
        FX_HERE, 22,
        "The site [%s] has no certificate authority (it was made by an older lm-site init): "
        "run lm-site upgrade %s",
        root.c_str(), root.c_str());
  }
  std::shared_ptr<TlsContext> context(new TlsContext(role, root, machine));
  const std::string keyPath = SiteCredentials::MachineKey(root, machine);
  const std::string certPath = SiteCredentials::MachineCertificate(root, machine);
  // Stamps are taken before the files are read. If a file is replaced in between, the old stamp
  // stays with the new content and ForClient merely rebuilds once more; the other order could hide
  // a change.
  context->keyStamp_ = StampOf(keyPath);
  context->certStamp_ = StampOf(certPath);
  Cert authority;
  Cert own;
  Key key;
  CZuError err = LoadCertificate(authorityPath, "the site's authority", authority);
  if (!err.IsError()) err = LoadCertificate(certPath, "this machine's certificate", own);
  if (!err.IsError()) err = LoadMachineKey(keyPath, machine, key);
  if (err.IsError()) return err.Push(FX_HERE);

  // A certificate fills its cache of extensions on first use; done here,
  // while only this thread sees them, the sessions' threads only read it.
  X509_check_purpose(authority.get(), -1, 0);
  X509_check_purpose(own.get(), -1, 0);
  SSL_CTX* ctx = SSL_CTX_new(role == Role::kServer ? TLS_server_method() : TLS_client_method());
  // Handed to the context at once, so the destructor frees it on the error returns below.
  context->ctx_ = ctx;
  bool ok = ctx != nullptr && CommonSetup(ctx) && SSL_CTX_use_certificate(ctx, own.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1 &&
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), authority.get()) == 1;
  if (!ok) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Cannot set up TLS for machine [%s] with [%s]: %s",
                                   machine.c_str(), certPath.c_str(), OpenSslErrors().c_str());
  }
  // The certificate store took a reference of its own. This one is kept because RefreshRevocations
  // needs the authority's public key.
  context->authority_ = authority.release();
  // A server must ask for the peer's certificate and fail the handshake if none comes; the second
  // flag has no effect on a client.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify_depth(ctx, 1);
  // Write depends on both modes. Partial writes let SSL_write return after one record, so sslMu_
  // is released between records, and the moving buffer lets a retry pass a different pointer for
  // the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_timeout(ctx, kSessionLifetimeSec);
  if (role == Role::kServer) {
    // Stateless tickets: the listener keeps no session cache. Two a
    // handshake, so a peer that opens sessions in bursts keeps enough to
    // resume each one of the next burst.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 2);
    // OpenSSL needs this context to resume sessions on a server that verifies its peers. The - 1
    // leaves out the string's final NUL.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  } else {
    // Client caching has to be on for the NewSession callback to run, while the library's own
    // store stays off, so sessions_ is the single place tickets are kept.
    SSL_CTX_set_session_cache_mode(ctx,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &TlsContext::NewSession);
  }
  std::string why;
  {
    // RefreshRevocations expects mu_ to be held, even though no other thread can see this context
    // yet.
    std::lock_guard<std::mutex> guard(context->mu_);
    ok = context->RefreshRevocations(why);
  }
  if (!ok) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s", why.c_str());
  out = std::move(context);
  return CZuError::Success();
}

CZuError TlsContext::ForServer(const std::string& machine, std::shared_ptr<TlsContext>& out) {
  CZuError err = Make(Role::kServer, PlatformSite::Root(), machine, out);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Returns one shared context for as long as site, machine name, key and certificate stay the same,
// and builds a new one otherwise. Renewed credentials thus take effect at the next Connect without
// a restart. Open channels keep the old context, and the new one starts without tickets.
CZuError TlsContext::ForClient(std::shared_ptr<TlsContext>& out) {
  static std::mutex mu;                      // guards current
  static std::shared_ptr<TlsContext> current;
  const std::string root = PlatformSite::Root();
  const std::string machine = PlatformSite::ClientName();
  const FileStamp key = StampOf(SiteCredentials::MachineKey(root, machine));
  const FileStamp cert = StampOf(SiteCredentials::MachineCertificate(root, machine));
  // Held through Make, so several threads connecting at once build one context between them
  // instead of one each.
  std::lock_guard<std::mutex> guard(mu);
  if (!current || current->root_ != root || current->machine_ != machine ||
      !(current->keyStamp_ == key) || !(current->certStamp_ == cert)) {
    std::shared_ptr<TlsContext> made;
    CZuError err = Make(Role::kClient, root, machine, made);
    if (err.IsError()) return err.Push(FX_HERE);
    current = std::move(made);
  }
  out = current;
  return CZuError::Success();
}

// Call with mu_ held. An unchanged stamp costs one stat; otherwise the list is read and its
// signature checked anew. When that fails the old list stays in place, but the result is false, so
// CheckPeer refuses peers until a good list is back.
bool TlsContext::RefreshRevocations(std::string& why) {
  const std::string path = SiteCredentials::RevocationList(root_);
  const FileStamp stamp = StampOf(path);
  if (crl_ != nullptr && stamp == crlStamp_) return true;
  std::string text;
  CZuError err = ReadPublished(path, "the site's revocation list", text);
  X509_CRL* crl = nullptr;
  if (!err.IsError()) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    crl = bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  }
  EVP_PKEY* signer = X509_get0_pubkey(authority_);
  // Compared with 1 because the check can also return a negative value on an internal error, which
  // must not pass for a valid signature.
  if (crl == nullptr || signer == nullptr || X509_CRL_verify(crl, signer) != 1) {
    X509_CRL_free(crl);
    ERR_clear_error();
    why = "The site's revocation list [" + path +
          "] cannot be read or is not signed by the site's authority";
    return false;
  }
  // Replaced only after the new list has verified. The stamp was taken before the read, so a list
  // published meanwhile is noticed on the next call.
  X509_CRL_free(crl_);
  crl_ = crl;
  crlStamp_ = stamp;
  return true;
}

// Runs after full and resumed handshakes alike, so expiry, revocation and removal from the site
// also stop a peer that comes back with a ticket. name may already be filled when the result is
// false, so callers must go by the result.
bool TlsContext::CheckPeer(SSL* ssl, const std::string& expected, std::string& name,
                           std::string& why) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  // Has to come before the verify result, which is also X509_V_OK when the peer sent no
  // certificate at all.
  if (cert == nullptr) {
    why = "the peer presented no certificate";
    return false;
  }
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    why = std::string("the peer's certificate does not verify: ") +
          X509_verify_cert_error_string(verified);
    return false;
  }
  // A resumed session carries the certificate verified when it began.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    why = "the peer's certificate has expired";
    return false;
  }
  name = MachineName(cert);
  if (name.empty()) {
    why = "the peer's certificate names no machine";
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!RefreshRevocations(why)) return false;
    X509_REVOKED* entry = nullptr;
    // A result of 2 stands for an entry that takes an earlier revocation back, so only 1 counts as
    // revoked.
    if (X509_CRL_get0_by_cert(crl_, &entry, cert) == 1) {
      why = "the certificate of [" + name + "] is revoked";
      return false;
    }
  }
  // Without this any machine of the site could answer for another. The server has no expected name
  // and instead asks, below, whether the site still has a certificate file for the peer.
  if (role_ == Role::kClient && name != expected) {
    why = "the listener is machine [" + name + "], not [" + expected + "]";
    return false;
  }
  if (role_ == Role::kServer &&
      !FXFile::DoesFileExist(SiteCredentials::MachineCertificate(root_, name))) {
    why = "the site has no machine [" + name + "]";
    return false;
  }
  return true;
}

// OpenSSL calls this from inside SSL_connect or SSL_read. During Read the channel's sslMu_ is
// already held, so the lock order is sslMu_ before the context's mu_, and nothing here may call a
// channel method that locks.
int TlsContext::NewSession(SSL* ssl, SSL_SESSION* session) {
  auto* channel = static_cast<TlsChannel*>(SSL_get_app_data(ssl));
  if (channel == nullptr || !channel->context_ || channel->expected_.empty()) return 0;
  // The connection goes on using the session it was handed (on its reader's
  // thread); what a later handshake resumes is a copy made here, on that
  // thread, which no connection shares.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  TlsContext& context = *channel->context_;
  std::lock_guard<std::mutex> guard(context.mu_);
  std::vector<SSL_SESSION*>& kept = context.sessions_[channel->expected_];
  // At 64 tickets the oldest, at the front, makes room for the new one. SessionFor takes from the
  // back, so the freshest are used first.
  if (kept.size() >= kTicketsKept) {
    SSL_SESSION_free(kept.front());
    kept.erase(kept.begin());
  }
  kept.push_back(copy);
  return 0;  // the list holds the copy; the connection keeps its own reference
}

// The caller owns the session it gets and must free it; null means a full handshake. Tickets that
// can no longer be resumed are freed on the way.
SSL_SESSION* TlsContext::SessionFor(const std::string& machine) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = sessions_.find(machine);
  if (it == sessions_.end()) return nullptr;
  // A ticket is used once (the session it opens brings the next), so no
  // two handshakes share a session object.
  std::vector<SSL_SESSION*>& kept = it->second;
  while (!kept.empty()) {
    SSL_SESSION* session = kept.back();
    kept.pop_back();
    if (SSL_SESSION_is_resumable(session) == 1) return session;
    SSL_SESSION_free(session);
  }
  return nullptr;
}

// ---- TlsChannel -------------------------------------------------------------

TlsChannel::TlsChannel(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) { socket_.fd = fd; }

// The SSL object goes first, as its BIO points at socket_ and its descriptor. A descriptor handed
// to ForAccepted stays open for the caller to close.
TlsChannel::~TlsChannel() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

// Covers the TCP connect, the TLS handshake and the peer check under one deadline. No lock is
// taken, because no other thread knows the channel until it is moved to out at the end. On failure
// out is untouched and the channel's destructor closes the socket.
CZuError TlsChannel::Connect(const std::string& address, int port, const std::string& expected,
                             runtime::TimePoint deadline, bool& timedOut,
                             std::unique_ptr<TlsChannel>& out) {
  timedOut = false;
  std::shared_ptr<TlsContext> context;
  CZuError setup = TlsContext::ForClient(context);
  if (setup.IsError()) return setup.Push(FX_HERE);
  // An empty name could not be checked against the listener's, and NewSession files tickets under
  // this name.
  if (expected.empty() || expected.size() > kMaxIdentity) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No machine to connect to [%s]",
                                   expected.c_str());
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  // The range check also covers the cast above, which would turn port 70000 into 4464. inet_pton
  // accepts dotted IPv4 addresses but no host names.
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Bad endpoint [%s:%d]", address.c_str(), port);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "socket: %s", strerror(errno));
  // From here on the channel owns the descriptor, and each early return closes it.
  std::unique_ptr<TlsChannel> channel(new TlsChannel(fd, true));
  SetSocketOptions(fd);

  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    // A non-blocking connect normally reports that it is still in progress; any other error is
    // final.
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
    // A writable socket says that the attempt is over, not that it worked; the outcome is in
    // SO_ERROR.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, error, "Cannot connect to [%s:%d]: %s",
                                     address.c_str(), port, strerror(error));
    }
  }

  channel->context_ = context;
  channel->expected_ = expected;
  channel->ssl_ = SSL_new(context->ctx_);
  if (channel->ssl_ == nullptr || !AttachSocket(channel->ssl_, &channel->socket_)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot make a TLS session: %s",
                                   OpenSslErrors().c_str());
  }
  // NewSession finds the channel through this pointer and reads context_ and expected_, so all
  // three are set before the handshake starts.
  SSL_set_app_data(channel->ssl_, channel.get());
  // A ticket is an offer: if the listener does not accept it, the handshake goes on in full.
  // SSL_set_session takes its own reference, so the one from SessionFor is released here.
  if (SSL_SESSION* last = context->SessionFor(expected)) {
    SSL_set_session(channel->ssl_, last);
    SSL_SESSION_free(last);
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(channel->ssl_);
    if (r == 1) break;
    int error = SSL_get_error(channel->ssl_, r);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Neither direction is wanted, so the handshake has failed for good and waiting would not
    // help.
    if (events == 0) {
      std::string why = OpenSslErrors();
      channel->ended_ = true;
      return FXErrorUtil::ErrorErrNo(
          FX_HERE, ECONNREFUSED,
          "TLS handshake with [%s:%d] failed (the peer may not be of this site): %s",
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
  std::string why;
  if (!context->CheckPeer(channel->ssl_, expected, channel->peerIdentity_, why)) {
    // Sends the close alert before the channel goes away, so the listener sees an orderly end
    // rather than a cut connection.
    channel->CloseNotify();
    return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNREFUSED, "Refused the listener at [%s:%d]: %s",
                                   address.c_str(), port, why.c_str());
  }
  out = std::move(channel);
  return CZuError::Success();
}

// Prepares the TLS side without any network traffic, so it does not wait; the handshake starts
// with the first call of Handshake. On a null return the caller still holds fd and must close it.
std::unique_ptr<TlsChannel> TlsChannel::ForAccepted(int fd,
                                                    std::shared_ptr<TlsContext> context,
                                                    std::string& why) {
  SetSocketOptions(fd);
  std::unique_ptr<TlsChannel> channel(new TlsChannel(fd, false));
  channel->context_ = std::move(context);
  channel->ssl_ = SSL_new(channel->context_->ctx_);
  if (channel->ssl_ == nullptr || !AttachSocket(channel->ssl_, &channel->socket_)) {
    why = OpenSslErrors();
    return nullptr;
  }
  SSL_set_app_data(channel->ssl_, channel.get());
  return channel;
}

// Advances the handshake as far as the socket allows and does not wait. After kWantRead or
// kWantWrite the caller waits for that event and calls again; the remaining results are final.
TlsChannel::Step TlsChannel::Handshake(std::string& why) {
  std::lock_guard<std::mutex> guard(sslMu_);
  if (ended_ || shutDown_.load()) {
    why = "connection shut down";
    return Step::kFailed;
  }
  ERR_clear_error();
  // Reset so that a value found after a failure comes from this call and not from an earlier one.
  errno = 0;
  int r = SSL_accept(ssl_);
  if (r == 1) {
    // The empty name stands for "no particular machine"; CheckPeer does not compare it in the
    // server role.
    if (context_->CheckPeer(ssl_, "", peerIdentity_, why)) return Step::kDone;
    ended_ = true;
    return Step::kFailed;
  }
  int error = SSL_get_error(ssl_, r);
  if (error == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  ended_ = true;
  why = OpenSslErrors();
  // Adds the certificate's own problem, such as an unknown issuer, which the general handshake
  // error does not spell out.
  const long verified = SSL_get_verify_result(ssl_);
  if (!why.empty() && verified != X509_V_OK) {
    why += std::string(" (the peer's certificate: ") + X509_verify_cert_error_string(verified) +
           ")";
  }
  if (why.empty()) {
    // Closed before a handshake: a probe of the port, not an attack.
    why = errno != 0 ? strerror(errno) : "connection closed by peer";
    return Step::kPeerGone;
  }
  return Step::kFailed;
}

// Either sends all len bytes or makes the channel unusable. writeMu_ is held throughout, so frames
// from two threads cannot mix, while sslMu_ is taken per attempt and lets a reader in between. A
// long wait therefore blocks other writers but not readers.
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
      // SSL_write takes an int. A record holds at most 16384 bytes, so a frame of 40000 goes out
      // in three rounds of 16384, 16384 and 7232, with sent as the offset.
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
    // Still 0 only after the fatal branch. The socket is shut as well, which wakes a thread that
    // polls it for reading.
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

// Appends decrypted bytes to out until the condition in until is met. Data has priority over bad
// news: when something was read before the stream ended the result is kOk, and the next call
// returns kClosed. maxBytes is checked between reads, so out can exceed it by less than one
// readBuffer_.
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
      // kTlsEmpty stops as soon as OpenSSL holds nothing more, and kSocketEmpty also requires that
      // the last recv came up short. With kWouldBlock this test does not stop the loop, which runs
      // on until the socket has nothing or the stream ends.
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
    // A close alert is an orderly end. CommonSetup's option makes a plain end of the connection
    // arrive here too.
    if (error == SSL_ERROR_ZERO_RETURN) return total > 0 ? Io::kOk : Io::kClosed;
    why = OpenSslErrors();
    if (why.empty()) {
      // No system error, a reset and a broken pipe all mean that the peer is gone, so they count
      // as closed and not as a failure.
      if (errno == 0 || errno == ECONNRESET || errno == EPIPE) {
        return total > 0 ? Io::kOk : Io::kClosed;
      }
      why = strerror(errno);
    }
    return total > 0 ? Io::kOk : Io::kFailed;
  }
  // Stopped by the limit, so more may be waiting and the next reader must not poll first.
  drained_ = false;
  return Io::kOk;
}

// Peeks at one byte without taking it, so the stream is undisturbed. An end of stream returns 0
// and counts as not quiet, which sends SessionCore::IsGood on to a real read that notices the
// close. errno is tested only when recv failed.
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

// True means that polling the socket before reading cannot miss anything. Part of a record left
// inside OpenSSL counts as pending and makes this false.
bool TlsChannel::Drained() {
  std::lock_guard<std::mutex> guard(sslMu_);
  return drained_ && SSL_has_pending(ssl_) == 0;
}

// Holds no lock, so other threads can write while the reader waits.
void TlsChannel::PollReadable(runtime::Duration slice) const { PollFd(fd_, POLLIN, slice); }

// A zero timeout makes this a look and not a wait. An error or hang-up is refused even if POLLOUT
// is reported with it.
bool TlsChannel::Writable() const {
  if (shutDown_.load()) return false;
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 &&
         (p.revents & POLLOUT) != 0;
}

// SSL_shutdown must not follow a fatal error, hence the test of ended_. The alert is tried once,
// without waiting for the peer's, and a failure is ignored. A writer caught between two records
// finds ended_ set and returns an error.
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

// Takes no lock, so it can interrupt a thread that is reading, writing or polling. The exchange
// lets one caller through to the system call. The descriptor stays open until its owner closes it,
// so its number cannot be reused under a thread still in poll.
void TlsChannel::Shutdown() {
  if (!shutDown_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace netimpl
