/*
 * Builds the answer to a resolve request and reads a view out of a browse form. The answer carries
 * the browse request found in field 1 of the resolve request, with the given view written into its
 * advanced options (field 11, then field 2 inside it). ViewOf reads that same place, so both
 * functions must keep to the same fields and hashes.
 */
#include "indexclient/browse_resolve.h"

#include "messages/message_classes.h"

namespace I2 {

namespace {

constexpr uint32_t kRequestTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kAdvancedTag = databrowse::BrowseAdvancedOptions::kTag;
constexpr uint32_t kBrowseRequestHash = 0xd057f;
constexpr uint32_t kAdvancedHash = 0x19066b;
constexpr uint32_t kViewHash = 0xb22f7a;

}  // namespace

std::unique_ptr<WQMessageBase> ResolveAnswer(WQMessageBase& resolve, const std::string& view,
                                             bool withForm) {
  auto answer = std::make_unique<databrowse::ResolveBrowseResp>();
  const uint32_t tag = databrowse::ResolveBrowseReq::kTag;
  // Each of these cases yields an answer without a form; the caller still gets an object, not
  // null.
  if (!withForm || resolve.getTagID() != tag || !resolve.isSet(1, tag, kBrowseRequestHash))
    return answer;
  WQMessageBase* asked =
      resolve.getObjectAccessor(true, false, 1, 1, tag, kBrowseRequestHash,
                                databrowse::BrowseRequest::kModule,
                                databrowse::BrowseRequest::kNumber);
  if (asked == nullptr) return answer;
  WQMessageBase form(*asked);
  // An empty view leaves whatever view the form already carries.
  if (!view.empty()) {
    WQMessageBase* advanced = form.getObjectAccessor(true, true, 11, 11, kRequestTag,
                                                     kAdvancedHash,
                                                     databrowse::BrowseAdvancedOptions::kModule,
                                                     databrowse::BrowseAdvancedOptions::kNumber);
    if (advanced != nullptr) advanced->setstring(2, 2, view, kAdvancedTag, kViewHash);
  }
  answer->setObjectAccessor(form, 1, 1, databrowse::ResolveBrowseResp::kTag, kBrowseRequestHash);
  return answer;
}

std::string ViewOf(WQMessageBase& form) {
  // An empty result does not tell the cases apart: another message class, no advanced options, or
  // an empty view.
  if (form.getTagID() != kRequestTag || !form.isSet(11, kRequestTag, kAdvancedHash)) return "";
  WQMessageBase* advanced = form.getObjectAccessor(true, false, 11, 11, kRequestTag, kAdvancedHash,
                                                   databrowse::BrowseAdvancedOptions::kModule,
                                                   databrowse::BrowseAdvancedOptions::kNumber);
  return advanced == nullptr ? "" : advanced->getstring(2, 2, kAdvancedTag, kViewHash);
}

}  // namespace I2
