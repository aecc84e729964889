// The archive-request processors of the network: each runs its archive (one
// job, or a batch of virtual-machine jobs) to the end and only then answers
// the requester with the result code.
#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"

namespace I2 {

void* ProcessSilentArchiving(void* arg) {
  using ull = unsigned long long;
  Utils::DbgLogger log;
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  auto* request = static_cast<JobManager::ArchiveIndexParam*>(record->message);
  Common::Ack ack;
  CZuError result = record->service->HandleArchiveMessage(request);
  if (result.IsError())
    LM_LOG(log, -1, "Error while Handling Archive Message, err [%s]", result.AsString().c_str());
  fields::SetAckCode(ack, result.IsError() ? static_cast<uint32_t>(result.GetErrorCode()) : 0);

  RequestSession session(record->server, record->sessionHandle);
  if (!session.AcquireLogged(log).IsError()) {
    CZuError sent = session.Send(&ack);
    if (sent.IsError())
      LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
    else
      LM_LOG(log, 3, "Sent Acknowledgment for SilentLogArchiving");
    CZuError released = session.Release();
    if (released.IsError())
      LM_LOG(log, -1, "Failed to Release Session for handle [%llu],err [%s]",
             static_cast<ull>(record->sessionHandle), released.AsString().c_str());
  }
  delete record;
  return nullptr;
}

void* ProcessSilentBatchArchivingReq(void* arg) {
  using ull = unsigned long long;
  Utils::DbgLogger log;
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "NULL parameter passed");
    return nullptr;
  }
  RequestSession session(record->server, record->sessionHandle);
  if (session.AcquireLogged(log).IsError()) {
    delete record;
    return nullptr;
  }
  auto* list = static_cast<JobManager::ArchiveIndexParamList*>(record->message);
  CZuError result = record->service->HandleArchiveListMessage(list, *session.Get());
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
           static_cast<ull>(record->sessionHandle), released.AsString().c_str());
  delete record;
  return nullptr;
}

}  // namespace I2
