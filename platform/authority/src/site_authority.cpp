/*
 * Runs a site's own certificate authority on OpenSSL, with files under the site's root as its only
 * lasting state. Create makes the authority once; Issue and the machine calls need it in place,
 * and load its key and certificate afresh for each operation. A new certificate goes from NewKey
 * through MakeCert to PEM text and then to WriteFile, the key file before the certificate file.
 * Revoking reads the machine's certificate for its serial, checks the current list against the
 * authority's key and writes a whole new signed list. Rekeying revokes the old certificate before
 * it issues the next.
 */
#include "authority/site_authority.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "authority/credential_files.h"
#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"

namespace SiteAuthority {

namespace {

// 86400 seconds, held as long so that products with a number of days are computed in long.
constexpr long kDaySec = 24 * 60 * 60;
// Clocks of the machines of a site may differ a little.
constexpr long kSkewSec = 60 * 60;
// 7300 days, leap days not counted; it sets the authority certificate's lifetime and also the
// next-update time of each revocation list.
constexpr int kAuthorityDays = 20 * 365;
constexpr size_t kMaxNameBytes = 64;  // an X.509 common name

// Free is a template argument, so the deleter holds no state. unique_ptr does not call it for a
// null pointer, so a failed allocation needs no special handling on the way out.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// ERR_get_error takes the oldest entry off this thread's queue, so the loop also empties it and a
// later failure does not report these errors again.
std::string OpenSslErrors() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("no detail") : text;
}

CZuError Failed(const FXCodeLocation& where, const char* what) {
  return FXErrorUtil::ErrorErrNo(where, 22, "%s: %s", what, OpenSslErrors().c_str());
}

// Wipes a string that held key bytes.
void Wipe(std::string& text) {
  // The cleanse must come before clear, which sets the size to 0. OPENSSL_cleanse is used because
  // a plain memset on bytes not read again may be optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Writes text to path under a temporary name with the given permissions,
// published by FXFile::PublishFile (synced, renamed, folder synced).
CZuError WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary lies in the target's own folder so that the rename stays within one file system.
  // For "/site/authority.key" and process 42 it is "/site/.authority.key.42.tmp".
  const std::string temp = CZuPath::GetParent(path) + "/." + CZuPath::GetBaseName(path) + "." +
                           std::to_string(::getpid()) + ".tmp";
  CZuError err;
  {
    CZuFile file;
    err = file.Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // The mode given to open is narrowed by the umask, and is ignored when the temporary already
    // exists, so it is set again here, before any key byte is written.
    if (!err.IsError() && ::fchmod(file.GetFD(), mode) != 0)
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot set the permissions of [%s]",
                                    temp.c_str());
    if (!err.IsError()) err = file.Write(text.data(), text.size(), nullptr);
    // Close is checked because a write error may show only then; a file that failed to close is
    // not published.
    if (!err.IsError()) err = file.Close();
  }
  if (!err.IsError()) err = FXFile::PublishFile(temp, path);
  if (err.IsError()) {
    // The delete's own result is dropped so that the caller gets the error that stopped the write.
    static_cast<void>(CZuFile::Delete(temp, true));
    return err.Push(FX_HERE, "Cannot write [%s]", path.c_str());
  }
  return CZuError::Success();
}

CZuError ReadFile(const std::string& path, std::string& text) {
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!err.IsError()) err = file.ReadWholeFile(text);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot read [%s]", path.c_str());
  return CZuError::Success();
}

// The BIO reads the string's own bytes without copying them, so text must outlive it and stay
// unchanged until parsing is done.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Copies the bytes out; the BIO keeps its buffer, which is why KeyPem still has something to wipe
// afterwards.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

CZuError NewKey(Key& key) {
  key.reset(EVP_EC_gen("P-256"));
  if (!key) return Failed(FX_HERE, "Cannot make an EC P-256 key");
  return CZuError::Success();
}

// No cipher or passphrase is given, so the PEM text is the key in the clear. The caller must wipe
// pem, and the key file's 0600 mode is what restricts reading.
CZuError KeyPem(EVP_PKEY* key, std::string& pem) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Failed(FX_HERE, "Cannot write a key");
  pem = BioText(bio.get());
  // The memory BIO's own copy is wiped as it goes.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return CZuError::Success();
}

CZuError CertPem(X509* cert, std::string& pem) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return Failed(FX_HERE, "Cannot write a certificate");
  pem = BioText(bio.get());
  return CZuError::Success();
}

CZuError LoadCert(const std::string& path, Cert& cert) {
  std::string text;
  CZuError err = ReadFile(path, text);
  if (err.IsError()) return err.Push(FX_HERE);
  Bio bio = MemoryBio(text);
  cert.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Failed(FX_HERE, ("No certificate in [" + path + "]").c_str());
  return CZuError::Success();
}

// The authority's key and certificate.
CZuError LoadAuthority(const std::string& root, Key& key, Cert& cert) {
  const std::string keyPath = SiteCredentials::AuthorityKey(root);
  CZuError err = LoadCert(SiteCredentials::AuthorityCertificate(root), cert);
  std::string text;
  if (!err.IsError()) err = ReadFile(keyPath, text);
  if (err.IsError()) {
    return err.Push(FX_HERE, "The site [%s] has no certificate authority (run lm-site upgrade)",
                    root.c_str());
  }
  Bio bio = MemoryBio(text);
  key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Wiped after the parse, since the BIO reads this very string, and before the check below, so
  // that a failed parse leaves no key text either.
  Wipe(text);
  if (!key) return Failed(FX_HERE, ("No key in [" + keyPath + "]").c_str());
  // Catches a key and a certificate from different authorities before anything is signed, as such
  // signatures would not verify against the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return Failed(FX_HERE, "The authority's key does not match its certificate");
  return CZuError::Success();
}

bool SetName(X509_NAME* name, const std::string& commonName) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                    static_cast<int>(commonName.size()), -1, 0) == 1;
}

// The context gives OpenSSL both certificates: the "hash" value is computed from the subject's
// public key, and "keyid" is copied from the issuer's subject key identifier. X509_add_ext stores
// a copy, so ext is freed here either way.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// The subject alternative name: one DNS name, set as it is (never parsed as
// configuration text).
bool AddDnsName(X509* cert, const std::string& name) {
  // Each pointer is set to null once another object owns it: the entry takes text, then the stack
  // takes the entry. The frees at the end accept null, so they release just what is still held
  // here, whichever step failed.
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  bool ok = names != nullptr && entry != nullptr && text != nullptr &&
            ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    text = nullptr;
    ok = sk_GENERAL_NAME_push(names, entry) > 0;
    if (ok) entry = nullptr;
  }
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0) == 1;
  ASN1_IA5STRING_free(text);
  GENERAL_NAME_free(entry);
  GENERAL_NAMES_free(names);
  return ok;
}

// A random number of up to 127 bits is never negative and fits in 16 bytes, within the 20 that
// X.509 allows. No counter file is needed to keep serials apart.
bool RandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(BN_new());
  if (!number || BN_rand(number.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return false;
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(number.get(), nullptr);
  bool ok = serial != nullptr && X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  return ok;
}

// A certificate of subject `name` for key, from notBefore to notAfter
// (seconds from now), signed by issuerKey as issuer (itself when null).
CZuError MakeCert(const std::string& name, EVP_PKEY* key, long notBefore, long notAfter,
                  X509* issuer, EVP_PKEY* issuerKey, bool authority, Cert& out) {
  Cert cert(X509_new());
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The order matters: the subject is set before the issuer name, because a self-signed
  // certificate copies its own subject, and the public key before the key identifier, which is its
  // hash. If X509_new failed, the chain stops at once and the null signer is not used.
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && RandomSerial(cert.get()) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
            SetName(X509_get_subject_name(cert.get()), name) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ok && authority) {
    // With pathlen:0 the authority can sign machine certificates but no further authority below
    // it.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (ok) {
    // "keyid:always" fails unless the issuer carries a subject key identifier, which the authority
    // gets from the step common to both kinds. Both serverAuth and clientAuth are set, so one
    // certificate serves either end of a TLS connection.
    ok = AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth") &&
         AddDnsName(cert.get(), name);
  }
  // Signing comes last because the signature covers every field and extension set above.
  ok = ok && X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0;
  if (!ok) return Failed(FX_HERE, ("Cannot make the certificate of [" + name + "]").c_str());
  out = std::move(cert);
  return CZuError::Success();
}

// Signs and writes a revocation list holding the entries of `previous` (may
// be null) and, when given, one more serial.
CZuError WriteRevocationList(const std::string& root, X509* authority, EVP_PKEY* key,
                             X509_CRL* previous, const ASN1_INTEGER* serial) {
  Crl crl(X509_CRL_new());
  bool ok = crl && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(authority)) == 1;
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> now(X509_gmtime_adj(nullptr, 0));
  // The span is passed as days, not as a product in seconds, and a null start means the current
  // time.
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> next(
      X509_time_adj_ex(nullptr, kAuthorityDays, 0, nullptr));
  ok = ok && now && next && X509_CRL_set1_lastUpdate(crl.get(), now.get()) == 1 &&
       X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1;
  STACK_OF(X509_REVOKED)* entries = previous != nullptr ? X509_CRL_get_REVOKED(previous) : nullptr;
  // With no previous list, or one without entries, the stack is null and its count is -1, so the
  // loop does not run.
  for (int i = 0; ok && i < sk_X509_REVOKED_num(entries); ++i) {
    // The entries belong to the previous list, so each is duplicated. The new list owns an entry
    // only once the add succeeds; until then it must be freed here.
    X509_REVOKED* copy = X509_REVOKED_dup(sk_X509_REVOKED_value(entries, i));
    ok = copy != nullptr && X509_CRL_add0_revoked(crl.get(), copy) == 1;
    if (!ok) X509_REVOKED_free(copy);
  }
  if (ok && serial != nullptr) {
    X509_REVOKED* entry = X509_REVOKED_new();
    // Setting the serial stores a copy, so the const_cast changes nothing in the caller's
    // certificate.
    ok = entry != nullptr && X509_REVOKED_set_serialNumber(entry, const_cast<ASN1_INTEGER*>(serial)) == 1 &&
         X509_REVOKED_set_revocationDate(entry, now.get()) == 1 &&
         X509_CRL_add0_revoked(crl.get(), entry) == 1;
    if (!ok) X509_REVOKED_free(entry);
  }
  // Sorting reorders the entries by serial, so it must precede the signature over them.
  ok = ok && X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), key, EVP_sha256()) > 0;
  Bio bio(BIO_new(BIO_s_mem()));
  ok = ok && bio && PEM_write_bio_X509_CRL(bio.get(), crl.get()) == 1;
  if (!ok) return Failed(FX_HERE, "Cannot sign the revocation list");
  CZuError err = WriteFile(SiteCredentials::RevocationList(root), BioText(bio.get()), 0644);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The current list, checked to be the authority's.
CZuError LoadRevocationList(const std::string& root, EVP_PKEY* authorityKey, Crl& crl) {
  const std::string path = SiteCredentials::RevocationList(root);
  // A missing file is a success with crl left null, which makes WriteRevocationList start from an
  // empty list.
  if (!FXFile::DoesFileExist(path)) return CZuError::Success();
  std::string text;
  CZuError err = ReadFile(path, text);
  if (err.IsError()) return err.Push(FX_HERE);
  Bio bio = MemoryBio(text);
  crl.reset(bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Entries of this list are carried into the next one and signed again, so a list the authority
  // did not sign is refused rather than extended.
  if (!crl || X509_CRL_verify(crl.get(), authorityKey) != 1)
    return Failed(FX_HERE, ("[" + path + "] is not the authority's revocation list").c_str());
  return CZuError::Success();
}

CZuError Revoke(const std::string& root, const std::string& client, EVP_PKEY* key,
                X509* authority) {
  // The serial comes from the certificate file now in the machine's folder, so revoking has to
  // happen before that file is replaced. The machine's files themselves stay in place.
  Cert cert;
  const std::string certPath = SiteCredentials::MachineCertificate(root, client);
  if (!FXFile::DoesFileExist(certPath))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "Machine [%s] has no certificate", client.c_str());
  CZuError err = LoadCert(certPath, cert);
  Crl previous;
  if (!err.IsError()) err = LoadRevocationList(root, key, previous);
  if (!err.IsError())
    err = WriteRevocationList(root, authority, key, previous.get(),
                              X509_get0_serialNumber(cert.get()));
  if (err.IsError()) return err.Push(FX_HERE, "Cannot revoke machine [%s]", client.c_str());
  return CZuError::Success();
}

CZuError MachineFolder(const std::string& root, const std::string& client) {
  const std::string dir = CZuPath::GetParent(SiteCredentials::MachineKey(root, client));
  // chmod follows the creation so that the folder ends as 0700 whatever the umask or an earlier
  // mode was.
  CZuError err = FXFolder::CreateDurably(dir, 0700);
  if (!err.IsError() && ::chmod(dir.c_str(), 0700) != 0)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to restrict [%s]", dir.c_str());
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

// The certificate alone is tested because Create writes it last, after the key and the first
// revocation list.
bool Exists(const std::string& root) {
  return FXFile::DoesFileExist(SiteCredentials::AuthorityCertificate(root));
}

// Calling it again once the authority exists changes nothing. A run cut short before the
// certificate is written leaves Exists false, so the next call makes a new key and replaces what
// was left.
CZuError Create(const std::string& root) {
  if (Exists(root)) return CZuError::Success();
  Key key;
  Cert cert;
  std::string pem;
  std::string certPem;
  CZuError err = NewKey(key);
  if (!err.IsError())
    err = MakeCert("Site authority", key.get(), -kSkewSec, long{kAuthorityDays} * kDaySec,
                   nullptr, nullptr, true, cert);
  if (!err.IsError()) err = KeyPem(key.get(), pem);
  if (!err.IsError()) err = CertPem(cert.get(), certPem);
  // The key first: a certificate in place means the authority is whole.
  if (!err.IsError()) err = WriteFile(SiteCredentials::AuthorityKey(root), pem, 0600);
  // Runs whether or not the steps above succeeded, so the key text does not outlive its use.
  Wipe(pem);
  if (!err.IsError()) err = WriteRevocationList(root, cert.get(), key.get(), nullptr, nullptr);
  if (!err.IsError()) err = WriteFile(SiteCredentials::AuthorityCertificate(root), certPem, 0644);
  if (err.IsError())
    return err.Push(FX_HERE, "Cannot make the certificate authority of [%s]", root.c_str());
  return CZuError::Success();
}

CZuError Issue(const std::string& root, const std::string& name, int days,
               const std::string& keyPath, const std::string& certPath) {
  // The length counts bytes, not characters: 64 bytes pass and 65 are refused, before any file is
  // read.
  if (name.empty() || name.size() > kMaxNameBytes)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "A certificate cannot name [%s]", name.c_str());
  Key authorityKey;
  Cert authority;
  CZuError err = LoadAuthority(root, authorityKey, authority);
  if (err.IsError()) return err.Push(FX_HERE);
  // The start is set an hour back so that a machine whose clock runs slightly behind accepts a new
  // certificate at once.
  long notBefore = -kSkewSec;
  long notAfter = long{days} * kDaySec;
  // For 30 days the span is -3600 to 2592000 seconds from now. For 0 it is -86460 to -60, and for
  // -2 it is -259260 to -172860, so the start stays a day before the end.
  if (days <= 0) {
    // Expired: ended a minute before now (and `days` days earlier still).
    notAfter -= 60;
    notBefore = notAfter - kDaySec;
  }
  Key key;
  Cert cert;
  std::string pem;
  std::string certPem;
  err = NewKey(key);
  if (!err.IsError())
    err = MakeCert(name, key.get(), notBefore, notAfter, authority.get(), authorityKey.get(),
                   false, cert);
  if (!err.IsError()) err = KeyPem(key.get(), pem);
  if (!err.IsError()) err = CertPem(cert.get(), certPem);
  if (!err.IsError()) err = WriteFile(keyPath, pem, 0600);
  Wipe(pem);
  if (!err.IsError()) err = WriteFile(certPath, certPem, 0644);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot issue a certificate to [%s]", name.c_str());
  return CZuError::Success();
}

// The folder must exist first, as WriteFile puts its temporaries there. A pair already present is
// replaced without its certificate being revoked; RekeyMachine is the call that does both.
CZuError IssueMachine(const std::string& root, const std::string& client, int days) {
  CZuError err = MachineFolder(root, client);
  if (!err.IsError())
    err = Issue(root, client, days, SiteCredentials::MachineKey(root, client),
                SiteCredentials::MachineCertificate(root, client));
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError RevokeMachine(const std::string& root, const std::string& client) {
  Key key;
  Cert authority;
  CZuError err = LoadAuthority(root, key, authority);
  if (!err.IsError()) err = Revoke(root, client, key.get(), authority.get());
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// A machine without a certificate is simply issued one. If issuing fails after the revocation, the
// old certificate stays revoked and the error is returned.
CZuError RekeyMachine(const std::string& root, const std::string& client, int days) {
  if (FXFile::DoesFileExist(SiteCredentials::MachineCertificate(root, client))) {
    CZuError err = RevokeMachine(root, client);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  CZuError err = IssueMachine(root, client, days);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace SiteAuthority
