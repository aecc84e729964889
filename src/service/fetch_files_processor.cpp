// The files processor: pushes the files of the streams a requesting log
// manager names back over its own session (shipping/file_push.h). Once
// queues hold the session they give it back; otherwise it is released here,
// also when the group handle went out but no queue was made.
#include "common/logging.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "shipping/file_push.h"

namespace I2 {

void* ProcessFetchFilesReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log) || !frame.Acquire(log)) return nullptr;
  ProcessReqParam& record = frame.Record();
  RequestSession& session = frame.Session();
  FilePushOutcome outcome;
  PushRequestedFiles(session.Get(), record.server, record.sessionHandle, *record.message, outcome);
  if (outcome.queuesMade) {
    session.HandOver();
  } else {
    session.ReleaseLogged(log);
  }
  return nullptr;
}

}  // namespace I2
