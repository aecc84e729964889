/*
 * Builds replies to browse requests and reads the few request fields needed for them. The two
 * builders return a new message that the caller owns; EchoBrowseContext then adds to a reply that
 * already exists, so it comes after one of them. Nothing is kept between calls, and fields are
 * addressed by position and hash, which must match on the reading and writing side.
 */
#include "service/browse_replies.h"

#include <vector>

#include "messages/message_classes.h"

namespace I2 {

// A BrowseResponse with status 3 and one error entry.
std::unique_ptr<WQMessageBase> FailedBrowseResponse(int64_t code, const std::string& text) {
  auto reply = std::make_unique<databrowse::BrowseResponse>();
  constexpr uint32_t kTag = databrowse::BrowseResponse::kTag;
  reply->setint64(1, 1, kBrowseFailed, kTag, 0xaaf72a);
  databrowse::BrowseError error;
  error.setint64(1, 1, code, databrowse::BrowseError::kTag, 0x9cb015);
  error.setstring(2, 2, text, databrowse::BrowseError::kTag, 0xb7ecdf);
  // The list holds WQMessageBase values, so just the base part of error is copied into it; the
  // code and text must therefore be set before this line and be held by the base.
  std::vector<WQMessageBase> errors{error};
  reply->setlistobject(4, 7, &errors, kTag, 0x75014c);
  return reply;
}

std::unique_ptr<WQMessageBase> AcceptedBrowseResponse(int64_t transactionId) {
  auto reply = std::make_unique<databrowse::BrowseResponse>();
  constexpr uint32_t kTag = databrowse::BrowseResponse::kTag;
  reply->setint64(1, 1, kBrowseAccepted, kTag, 0xaaf72a);
  reply->setint64(10, 13, transactionId, kTag, 0xb79c99);
  return reply;
}

// The browse request's context echoed in its response.
void EchoBrowseContext(WQMessageBase& request, WQMessageBase& reply) {
  constexpr uint32_t kRequestTag = databrowse::BrowseRequest::kTag;
  constexpr uint32_t kReplyTag = databrowse::BrowseResponse::kTag;
  // Context and entity are optional and echoed independently: a request with neither leaves the
  // reply untouched. These lookups pass false as second argument and are tested for null.
  WQMessageBase* context = request.getObjectAccessor(true, false, 2, 2, kRequestTag, 0x508296,
                                                     databrowse::BrowseContext::kModule,
                                                     databrowse::BrowseContext::kNumber);
  if (context != nullptr) {
    // Passes true as second argument, unlike the lookups on the request, and the result is used
    // without a null test.
    WQMessageBase*& echoed = reply.getObjectAccessor(true, true, 3, 6, kReplyTag, 0x508296,
                                                     databrowse::BrowseContext::kModule,
                                                     databrowse::BrowseContext::kNumber);
    echoed->setstring(1, 1,
                      context->getstring(1, 1, databrowse::BrowseContext::kTag, 0x3a3e51),
                      databrowse::BrowseContext::kTag, 0x3a3e51);
  }
  // The entity sits one level down inside the container, so a missing container has to end the
  // search before the second lookup.
  WQMessageBase* container = request.getObjectAccessor(true, false, 18, 21, kRequestTag, 0xa3b61e,
                                                       databrowse::EntityContainer::kModule,
                                                       databrowse::EntityContainer::kNumber);
  WQMessageBase* entity =
      container == nullptr
          ? nullptr
          : container->getObjectAccessor(true, false, 2, 2, databrowse::EntityContainer::kTag,
                                         0x50569e, databrowse::BrowseEntity::kModule,
                                         databrowse::BrowseEntity::kNumber);
  // The entity's text goes directly into a field of the reply, not into a nested object as the
  // context's does.
  if (entity != nullptr)
    reply.setstring(2, 2, entity->getstring(6, 6, databrowse::BrowseEntity::kTag, 0x1b7539),
                    kReplyTag, 0x1b7539);
}

// Erase operations of a browse request: the ones answered at all.
bool IsEraseOperation(const WQMessageBase& request) {
  uint32_t op = static_cast<uint32_t>(request.getint64(1, databrowse::BrowseRequest::kTag, 0xbc38bb));
  return op == 7 || op == 13 || op == 18;
}


}  // namespace I2
