/*
 * Builds the refusal error from the request's own tag name.
 */
#include "service/unsupported_requests.h"

#include <cerrno>

#include "messages/wq_message_base.h"

namespace I2 {

CZuError NotSupportedError(const WQMessageBase& request) {
  // EINVAL is the error 22 the header promises.
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s requests are not supported",
                                 request.getTagName().c_str());
}

}  // namespace I2
