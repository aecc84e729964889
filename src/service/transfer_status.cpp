// The transfer-status processor: answers a requester's poll with the work
// still waiting in the upload queues of a group.
#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"
#include "shipping/uploads_handler.h"

namespace I2 {

void* ProcessTransferStatusReq(void* arg) {
  Utils::DbgLogger log;
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  Indexing::TransferStatusResp answer;
  RequestSession session(record->server, record->sessionHandle);
  if (session.AcquireLogged(log).IsError()) {
    delete record;
    return nullptr;
  }
  auto group = static_cast<UploadHandle_t>(
      record->message->getint64(1, Indexing::TransferStatusReq::kTag, 0x26e28));
  size_t pending = UploadsHandler::Instance()->GetPendingWork(group);
  answer.setint64(1, 1, static_cast<int64_t>(pending), Indexing::TransferStatusResp::kTag,
                  0x2d3db8);
  CZuError sent = session.Send(&answer);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  session.ReleaseLogged(log);
  delete record;
  return nullptr;
}

}  // namespace I2
