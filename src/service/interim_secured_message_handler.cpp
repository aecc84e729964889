/*
 * Tells plain browse requests from other messages by their tag alone and never uses the session; a
 * null message counts as success.
 */
#include "service/interim_secured_message_handler.h"

#include <cerrno>

#include "messages/message_classes.h"

namespace I2 {

CZuError SecuredMessageHandler::checkAndFilterSecuredMessage(CTxNetwork* /*session*/,
                                                             WQMessageBase* message) {
  if (message != nullptr && message->getTagID() == databrowse::BrowseRequest::kTag)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                   "Only secured browse requests are accepted by this service");
  return CZuError::Success();
}

}  // namespace I2
