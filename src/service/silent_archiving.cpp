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

void* ProcessSilentArchiving(void* arg) {
  using ull = unsigned long long;
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  ProcessReqParam& record = frame.Record();
  auto* request = static_cast<JobManager::ArchiveIndexParam*>(record.message);
  Common::Ack ack;
  CZuError result = record.service->HandleArchiveMessage(request);
  if (result.IsError())
    LM_LOG(log, -1, "Error while Handling Archive Message, err [%s]", result.AsString().c_str());
  fields::SetAckCode(ack, result.IsError() ? static_cast<uint32_t>(result.GetErrorCode()) : 0);

  if (frame.Acquire(log)) {
    RequestSession& session = frame.Session();
    CZuError sent = session.Send(&ack);
    if (sent.IsError())
      LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
    else
      LM_LOG(log, 3, "Sent Acknowledgment for SilentLogArchiving");
    CZuError released = session.Release();
    if (released.IsError())
      LM_LOG(log, -1, "Failed to Release Session for handle [%llu],err [%s]",
             static_cast<ull>(record.sessionHandle), released.AsString().c_str());
  }
  return nullptr;
}

void* ProcessSilentBatchArchivingReq(void* arg) {
  using ull = unsigned long long;
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log, -1, "NULL parameter passed") || !frame.Acquire(log)) return nullptr;
  ProcessReqParam& record = frame.Record();
  RequestSession& session = frame.Session();
  auto* list = static_cast<JobManager::ArchiveIndexParamList*>(record.message);
  CZuError result = record.service->HandleArchiveListMessage(list, *session.Get());
  Common::Ack ack;
  if (result.IsError())
    LM_LOG(log, -1, "Error while Handling Archive Message, err [%s]", result.AsString().c_str());
  fields::SetAckCode(ack, result.IsError() ? static_cast<uint32_t>(result.GetErrorCode()) : 0);
  CZuError sent = session.Send(&ack);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  else
    LM_LOG(log, 3, "Sent Acknowledgment for SilentLogArchiving");
  CZuError released = session.Release();
  if (released.IsError())
    LM_LOG(log, -1, "Failed to Release Session for handle [%llu],err [%s]",
           static_cast<ull>(record.sessionHandle), released.AsString().c_str());
  return nullptr;
}

}  // namespace I2
