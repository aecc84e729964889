/*
 * Refuses browse requests that come unsecured, and turns a secured one into a regular browse once
 * its HMAC-SHA256 signature has been checked. ProtectedRequest and ProtectedAttributes take the
 * two texts out of a secured message; verifySignature checks such a pair against the site key and,
 * on success, keeps attributes_ and verifiedRequest_. verifyCallerIntegrity and
 * convertSecuredToRegularBrowse work from that kept state, so they refuse until verifySignature
 * has succeeded. SignAttributes is the signing side and shares SignedBytes and Hmac with the
 * check.
 */
#include "indexclient/secured_message_handler.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "appmgr/platform_info.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "runtime/logging.h"

namespace I2 {

namespace {

constexpr uint32_t kSecuredTag = databrowse::SecuredBrowseRequest::kTag;
constexpr uint32_t kAttrTag = databrowse::SystemAttributes::kTag;
constexpr uint32_t kBrowseTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kRequestHash = 0xf828ab;
constexpr uint32_t kAttributesHash = 0x7f09d4;
constexpr uint32_t kClientHash = WQFieldNameHash("attestedClient");
constexpr uint32_t kUserHash = WQFieldNameHash("attestedUserId");
constexpr uint32_t kSignatureHash = WQFieldNameHash("attributesSignature");
// A key shorter than this is no key.
constexpr size_t kMinKeyLength = 32;

// The bytes signed: each part with its length in front, so that no two
// different triples read the same.
std::string SignedBytes(const std::string& requestText, const std::string& client, int64_t userId) {
  std::string bytes;
  // ("ab", "c", 7) gives "2:ab1:c1:7", while ("a", "bc", 7) gives "1:a2:bc1:7". A change of this
  // form invalidates signatures already made.
  for (const std::string& part : {requestText, client, std::to_string(userId)})
    bytes += std::to_string(part.size()) + ":" + part;
  return bytes;
}

// Gives the digest as 64 lowercase hex digits, high half of each byte first (0xaf becomes "af"),
// or an empty string when OpenSSL fails.
std::string Hmac(const std::string& key, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest,
           &length) == nullptr)
    return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Reads the key anew on each call; 32 bytes are accepted, 31 are refused. Use key only after a
// true result.
bool SiteKey(std::string& key) {
  TXPlatformInfo info;
  if (info.getString(SecuredMessageHandler::kKeySection, SecuredMessageHandler::kKeyName, &key) == 0 ||
      key.size() < kMinKeyLength) {
    Utils::DbgLogger log;
    LM_LOG(log, -1, "No secured browse key is set: secured browse requests are refused");
    return false;
  }
  return true;
}

}  // namespace

SecuredMessageHandler::SecuredMessageHandler() = default;

SecuredMessageHandler::~SecuredMessageHandler() { delete attributes_; }

CZuError SecuredMessageHandler::checkAndFilterSecuredMessage(CTxNetwork*, WQMessageBase* message) {
  if (message != nullptr && message->getTagID() == kBrowseTag)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Only secured browse requests are accepted by this service");
  constexpr uint32_t kLiveTag = Indexing::IdxLiveUpdateReq::kTag;
  // The first field counts as an erase by being set, whatever its value. The second counts only
  // when set and zero in its low 32 bits, so 0x100000000 is refused too, while an absent one
  // passes.
  if (message != nullptr && message->getTagID() == kLiveTag &&
      (message->isSet(6, kLiveTag, 0xd057f) ||
       (message->isSet(1, kLiveTag, 0x5cafa3) &&
        static_cast<int32_t>(message->getint64(1, kLiveTag, 0x5cafa3)) == 0)))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Only secured browse requests may erase through this service");
  return CZuError::Success();
}

bool SecuredMessageHandler::verifySignature(std::string& requestText, std::string& attributesText) {
  // The old state goes first, so that a failed check cannot leave an earlier request's attributes
  // in force.
  delete attributes_;
  attributes_ = nullptr;
  verifiedRequest_.clear();
  std::string key;
  if (!SiteKey(key)) return false;
  auto attributes = std::make_unique<databrowse::SystemAttributes>();
  if (attributes->unserialize(attributesText) != kWQXmlOk) return false;
  const std::string given = attributes->getstring(3, 3, kAttrTag, kSignatureHash);
  const std::string expected =
      Hmac(key, SignedBytes(requestText, attributes->getstring(1, 1, kAttrTag, kClientHash),
                            attributes->getint64(2, kAttrTag, kUserHash)));
  // An empty expected value means the HMAC failed and must be refused, or an empty signature would
  // match it. The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes of
  // both; its time does not depend on where they differ.
  if (expected.empty() || given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0)
    return false;
  attributes_ = attributes.release();
  verifiedRequest_ = requestText;
  return true;
}

bool SecuredMessageHandler::verifyCallerIntegrity(std::string clientName,
                                                  databrowse::SecuredBrowseRequest*) {
  // An empty name is refused, so that a caller without a name cannot match attributes that name no
  // client.
  if (attributes_ == nullptr || clientName.empty()) return false;
  return attributes_->getstring(1, 1, kAttrTag, kClientHash) == clientName;
}

WQMessageBase* SecuredMessageHandler::convertSecuredToRegularBrowse(
    databrowse::SecuredBrowseRequest* request) {
  // The attributes vouch for one request text only; a request with another text must not borrow
  // them.
  if (attributes_ == nullptr || request == nullptr || ProtectedRequest(*request) != verifiedRequest_)
    return nullptr;
  auto browse = std::make_unique<databrowse::BrowseRequest>();
  if (browse->unserialize(verifiedRequest_) != kWQXmlOk) return nullptr;
  // The user is the attested one, whatever the protected text says.
  WQMessageBase*& userContext = browse->getObjectAccessor(
      true, false, 0, 0, kBrowseTag, WQFieldNameHash("userContext"), TxEntities::UserContext::kModule,
      TxEntities::UserContext::kNumber);
  // userContext refers to the message's own slot, so it is set to null after the delete to leave
  // no dangling pointer in browse.
  delete userContext;
  userContext = nullptr;
  WQMessageBase* options = browse->getObjectAccessor(
      true, true, 11, 11, kBrowseTag, 0x19066b,
      databrowse::BrowseAdvancedOptions::kModule, databrowse::BrowseAdvancedOptions::kNumber);
  options->setint64(1, 1, attributes_->getint64(2, kAttrTag, kUserHash),
                    databrowse::BrowseAdvancedOptions::kTag, 0xbc3f5f);
  // The caller owns the result; on the earlier returns there is nothing to free.
  return browse.release();
}

std::string SecuredMessageHandler::SignAttributes(const std::string& key,
                                                  const std::string& requestText,
                                                  const std::string& client, int64_t userId) {
  databrowse::SystemAttributes attributes;
  attributes.setstring(1, 1, client, kAttrTag, kClientHash);
  attributes.setint64(2, 2, userId, kAttrTag, kUserHash);
  // Signs the same three values that verifySignature reads back, so the fields set here and read
  // there must change together.
  attributes.setstring(3, 3, Hmac(key, SignedBytes(requestText, client, userId)), kAttrTag,
                       kSignatureHash);
  std::string text;
  (void)attributes.serialize(text, false);
  return text;
}

std::string SecuredMessageHandler::ProtectedRequest(const WQMessageBase& request) {
  if (request.getTagID() != kSecuredTag) return "";
  return request.getstring(10, 28, kSecuredTag, kRequestHash);
}

std::string SecuredMessageHandler::ProtectedAttributes(const WQMessageBase& request) {
  if (request.getTagID() != kSecuredTag) return "";
  return request.getstring(9, 27, kSecuredTag, kAttributesHash);
}

}  // namespace I2
