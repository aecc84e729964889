// Requests whose owners are not built yet: each is answered with the reply
// its processor would send on failure, carrying error 22 and a text saying
// the request is not supported yet; a request whose processor sends nothing
// is refused in the log only (an unasked message would land in the peer's
// next receive). Never dropped silently, never kept.
#pragma once

#include <memory>

#include "foundation/error.h"

class WQMessageBase;

namespace I2 {

// Error 22: "<class> requests are not supported yet".
CZuError NotSupportedError(const WQMessageBase& request);

// The refusal of request: a new reply stored in made, or request itself
// when the reply is the request sent back; null when nothing is sent.
WQMessageBase* RefusalReply(WQMessageBase& request, const CZuError& refusal,
                            std::unique_ptr<WQMessageBase>& made);

// Processor body that refuses its request (a ProcessReqParam*, freed).
void* RefuseUnsupportedRequest(void* arg);

}  // namespace I2
