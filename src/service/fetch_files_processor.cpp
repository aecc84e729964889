// The files processor: pushes the files of the streams a requesting log
// manager names back over its own session (shipping/file_push.h). Once
// queues hold the session they give it back; otherwise it is released here,
// also when the group handle went out but no queue was made.
#include "common/logging.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"
#include "shipping/file_push.h"

namespace I2 {

void* ProcessFetchFilesReq(void* arg) {
  using ull = unsigned long long;
  Utils::DbgLogger log;
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  RequestSession session(record->server, record->sessionHandle);
  CZuError acquired = session.Acquire();
  if (acquired.IsError()) {
    LM_LOG(log, -1, "Failed to Acquire Session for handle [%llu], err [%s]",
           static_cast<ull>(record->sessionHandle), acquired.AsString().c_str());
    delete record;
    return nullptr;
  }
  FilePushOutcome outcome;
  PushRequestedFiles(session.Get(), record->server, record->sessionHandle, *record->message,
                     outcome);
  if (outcome.queuesMade) {
    session.HandOver();
  } else {
    CZuError released = session.Release();
    if (released.IsError())
      LM_LOG(log, -1, "Failed to Release Session for handle [%llu], err[%s]",
             static_cast<ull>(record->sessionHandle), released.AsString().c_str());
  }
  delete record;
  return nullptr;
}

}  // namespace I2
