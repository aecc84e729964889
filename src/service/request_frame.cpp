/*
 * Writes an error's short text into a reply, passing the one field value for both of setstring's
 * leading numbers.
 */
#include "service/request_frame.h"

#include "messages/wq_message_base.h"

namespace I2 {

namespace {

constexpr uint32_t kFrameErrorTextHash = 0xc4d208;

}  // namespace

void SetShortError(WQMessageBase& reply, uint32_t tag, const CZuError& err, uint32_t field) {
  reply.setstring(field, field, err.AsString(kErrorFormatShort), tag, kFrameErrorTextHash);
}

}  // namespace I2
