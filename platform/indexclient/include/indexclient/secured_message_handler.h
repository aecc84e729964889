// SecuredMessageHandler: the checks of signed (secured) browse requests. A
// databrowse::SecuredBrowseRequest carries a browse request as protected
// text (field 10/28) and the attested caller as a databrowse::SystemAttributes
// text (field 9/27: client, user id, signature). The signature is the
// HMAC-SHA256, under the site's secured-browse key ([DataBrowse]
// SecuredBrowseKey, owner-only registry; no built-in key), over the
// protected text, the attested client and the attested user id. Without a
// key every secured request is refused. The key never reaches a log line.
//
// Ownership: one local object per use; it owns the attributes it read
// (freed by the destructor). Threads: one thread per object; no locks.
// Failures: bool answers as documented; the filter returns error 22.
//
// The service checks secured browse requests on the callback thread: the
// signature, compared in constant time, then the caller (the attested client
// must be the one the session proved). A request that fails, or whose
// protected text is no browse request, is answered with status 3 and error
// code 30 and the host gets error 22; an accepted one goes on as its plain
// browse request, carrying the attested user id. The key is made by "lm-site
// init" from /dev/urandom.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

class CTxNetwork;
class WQMessageBase;
namespace databrowse {
class SecuredBrowseRequest;
class SystemAttributes;
}  // namespace databrowse

namespace I2 {

class SecuredMessageHandler {
 public:
  SecuredMessageHandler();
  ~SecuredMessageHandler();
  SecuredMessageHandler(const SecuredMessageHandler&) = delete;
  SecuredMessageHandler& operator=(const SecuredMessageHandler&) = delete;

  // The registry place of the key.
  static constexpr char kKeySection[] = "DataBrowse";
  static constexpr char kKeyName[] = "SecuredBrowseKey";

  // The filter of the setting "DM_ONLY_ACCEPT_V2_BROWSE": a plain browse
  // request is refused (error 22), and so is a live update that carries an
  // erase (kind 0 or an erase request inside), which would name its user
  // unattested; every other message may be processed.
  CZuError checkAndFilterSecuredMessage(CTxNetwork* session, WQMessageBase* message);
  // True when attributesText is a SystemAttributes whose signature matches
  // requestText and its attested caller under the site's key (compared in
  // constant time); the attributes are kept for the next two calls.
  bool verifySignature(std::string& requestText, std::string& attributesText);
  // True when the verified attributes name clientName, the client the
  // session proved.
  bool verifyCallerIntegrity(std::string clientName, databrowse::SecuredBrowseRequest* request);
  // A new databrowse::BrowseRequest from the verified protected text of
  // request, carrying the attested user id (the caller owns it); null when
  // the request was not verified or its text is not a browse request.
  WQMessageBase* convertSecuredToRegularBrowse(databrowse::SecuredBrowseRequest* request);

  // The signed attributes text for a browse request's text, made with key
  // (what a signing client sends in field 9/27).
  static std::string SignAttributes(const std::string& key, const std::string& requestText,
                                    const std::string& client, int64_t userId);
  // The protected texts of a secured request: field 10/28 and field 9/27.
  static std::string ProtectedRequest(const WQMessageBase& request);
  static std::string ProtectedAttributes(const WQMessageBase& request);

 private:
  databrowse::SystemAttributes* attributes_ = nullptr;  // owned; set by verifySignature
  std::string verifiedRequest_;                         // the text verifySignature accepted
};

}  // namespace I2
