// Interim secured-message check: the filter step of I2::SecuredMessageHandler
// that the dispatcher runs on every message when "DM_ONLY_ACCEPT_V2_BROWSE"
// is on, until the index client library's handler is built. It refuses
// plain (unsigned) browse requests, the ones that setting shuts out, and
// lets every other message through.
//
// Threads: one local object per use.
#pragma once

#include "foundation/error.h"

class CTxNetwork;
class WQMessageBase;

namespace I2 {

class SecuredMessageHandler {
 public:
  // Success when message may be processed; error 22 when it must be refused.
  CZuError checkAndFilterSecuredMessage(CTxNetwork* session, WQMessageBase* message);
};

}  // namespace I2
