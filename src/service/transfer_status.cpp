// The transfer-status processor: answers a requester's poll with the work
// still waiting in the upload queues of a group.
#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "shipping/uploads_handler.h"

namespace I2 {

void* ProcessTransferStatusReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  Indexing::TransferStatusResp answer;
  if (!frame.Acquire(log)) return nullptr;
  RequestSession& session = frame.Session();
  auto group = static_cast<UploadHandle_t>(
      frame.Message().getint64(1, Indexing::TransferStatusReq::kTag, 0x26e28));
  size_t pending = UploadsHandler::Instance()->GetPendingWork(group);
  answer.setint64(1, 1, static_cast<int64_t>(pending), Indexing::TransferStatusResp::kTag,
                  0x2d3db8);
  CZuError sent = session.Send(&answer);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  session.ReleaseLogged(log);
  return nullptr;
}

}  // namespace I2
