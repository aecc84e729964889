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
  Utils::DbgLogger log;
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  RequestSession session(record->server, record->sessionHandle);
  if (session.AcquireLogged(log).IsError()) {
    delete record;
    return nullptr;
  }
  FilePushOutcome outcome;
  PushRequestedFiles(session.Get(), record->server, record->sessionHandle, *record->message,
                     outcome);
  if (outcome.queuesMade) {
    session.HandOver();
  } else {
    session.ReleaseLogged(log);
  }
  delete record;
  return nullptr;
}

}  // namespace I2
