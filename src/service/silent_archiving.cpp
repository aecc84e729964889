// The archive-request processors of the network: each runs its archive (one
// job, or a batch of virtual-machine jobs) to the end and only then answers
// the requester with the result code.
#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"
#include "service/request_frame.h"
#include "service/request_processors.h"

namespace I2 {

namespace {

// The requester's acknowledgement of an archive's outcome: its error code,
// 0 on success.
Common::Ack AckOf(Utils::DbgLogger& log, const CZuError& result) {
  Common::Ack ack;
  if (result.IsError())
    LM_LOG(log, -1, "Error while Handling Archive Message, err [%s]", result.AsString().c_str());
  fields::SetAckCode(ack, result.IsError() ? static_cast<uint32_t>(result.GetErrorCode()) : 0);
  return ack;
}

// Sends ack on the frame's held session and gives the session back.
void SendAckAndRelease(Utils::DbgLogger& log, RequestFrame& frame, Common::Ack& ack) {
  RequestSession& session = frame.Session();
  CZuError sent = session.Send(&ack);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  else
    LM_LOG(log, 3, "Sent Acknowledgment for SilentLogArchiving");
  CZuError released = session.Release();
  if (released.IsError())
    LM_LOG(log, -1, "Failed to Release Session for handle [%llu],err [%s]",
           static_cast<unsigned long long>(frame.Record().sessionHandle),
           released.AsString().c_str());
}

}  // namespace

void* ProcessSilentArchiving(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  ProcessReqParam& record = frame.Record();
  auto* request = static_cast<JobManager::ArchiveIndexParam*>(record.message);
  Common::Ack ack = AckOf(log, record.service->HandleArchiveMessage(request));
  if (frame.Acquire(log)) SendAckAndRelease(log, frame, ack);
  return nullptr;
}

void* ProcessSilentBatchArchivingReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log, -1, "NULL parameter passed") || !frame.Acquire(log)) return nullptr;
  ProcessReqParam& record = frame.Record();
  auto* list = static_cast<JobManager::ArchiveIndexParamList*>(record.message);
  Common::Ack ack =
      AckOf(log, record.service->HandleArchiveListMessage(list, *frame.Session().Get()));
  SendAckAndRelease(log, frame, ack);
  return nullptr;
}

}  // namespace I2
