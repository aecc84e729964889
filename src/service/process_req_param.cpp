/*
 * Stores the parts of a request as given and finally deletes the message; after ReleaseXmlMsgObj
 * the pointer is null and the delete does nothing.
 */
#include "service/process_req_param.h"

#include "messages/wq_message_base.h"

namespace I2 {

ProcessReqParam::ProcessReqParam(LogManagerSvcInterface* service, CTxNetworkServer* server,
                                 const int64_t& sessionHandle, WQMessageBase* message)
    : service(service), server(server), sessionHandle(sessionHandle), message(message) {}

ProcessReqParam::~ProcessReqParam() {
  delete message;
  message = nullptr;
}

}  // namespace I2
