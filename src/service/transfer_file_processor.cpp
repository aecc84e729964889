// The transfer-file processor: takes one file that another log manager's
// upload queue announces on the stream road (shipping/file_receipt.h).
#include "common/logging.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "shipping/file_receipt.h"

namespace I2 {

void* ProcessTransferFileReq(void* arg) {
  Utils::DbgLogger log;
  LM_LOG(log, 2, "Processing Transfer file request");
  {
    RequestFrame frame(arg);
    if (!frame.Opened(log)) return nullptr;
    if (frame.Acquire(log)) {
      static_cast<void>(ReceiveTransferredFile(frame.Session().Get(), frame.Message()));
      frame.Session().ReleaseLogged(log);
    }
  }
  LM_LOG(log, 2, "Processed Transfer file request");
  return nullptr;
}

}  // namespace I2
