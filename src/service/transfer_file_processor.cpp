// The transfer-file processor: takes one file that another log manager's
// upload queue announces on the stream road (shipping/file_receipt.h).
#include "common/logging.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"
#include "shipping/file_receipt.h"

namespace I2 {

void* ProcessTransferFileReq(void* arg) {
  using ull = unsigned long long;
  Utils::DbgLogger log;
  LM_LOG(log, 2, "Processing Transfer file request");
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
  } else {
    static_cast<void>(ReceiveTransferredFile(session.Get(), *record->message));
    CZuError released = session.Release();
    if (released.IsError())
      LM_LOG(log, -1, "Failed to Release Session for handle [%llu], err[%s]",
             static_cast<ull>(record->sessionHandle), released.AsString().c_str());
  }
  delete record;
  LM_LOG(log, 2, "Processed Transfer file request");
  return nullptr;
}

}  // namespace I2
