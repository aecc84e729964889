// The transfer-file processor: takes one file that another log manager's
// upload queue announces on the stream road (shipping/file_receipt.h).
#include "common/logging.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"
#include "shipping/file_receipt.h"

namespace I2 {

void* ProcessTransferFileReq(void* arg) {
  Utils::DbgLogger log;
  LM_LOG(log, 2, "Processing Transfer file request");
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  RequestSession session(record->server, record->sessionHandle);
  if (!session.AcquireLogged(log).IsError()) {
    static_cast<void>(ReceiveTransferredFile(session.Get(), *record->message));
    session.ReleaseLogged(log);
  }
  delete record;
  LM_LOG(log, 2, "Processed Transfer file request");
  return nullptr;
}

}  // namespace I2
