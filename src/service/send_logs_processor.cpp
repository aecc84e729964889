// The send-logs processor: hands the request to the log fetcher with the
// session it came on. A request that succeeded has already answered with
// status 0 and sent its archive; one that failed is answered here with
// status 1 and the flags of this request (the log fetcher's word of this
// thread, read right after the call and then cleared). A request from a
// machine that is not a server of the site is logged and answered with
// nothing.
#include <string>

#include "common/logging.h"
#include "fetch/log_fetcher.h"
#include "messages/message_classes.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "service/requester_trust.h"

namespace I2 {

void* ProcessSendIdxLogsReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log) || !FromSiteServer(log, frame.Record())) return nullptr;
  RequestSession& session = frame.Session();
  if (session.Acquire().IsError()) return nullptr;
  auto& request = static_cast<Indexing::SendIdxLogsReq&>(frame.Message());
  LogFetcher* fetcher = LogFetcher::Instance();
  CZuError err = fetcher->HandleSendIdxLogsReq(request, session.Get());
  if (err.IsError()) {
    LM_LOG(log, -1, "Failed to restore Action logs");
    constexpr uint32_t kReqTag = Indexing::SendIdxLogsReq::kTag;
    constexpr uint32_t kTag = Indexing::IdxLogsStatus::kTag;
    Indexing::IdxLogsStatus status;
    status.setstring(2, 2, request.getstring(1, 1, kReqTag, 0x2e8c29), kTag, 0x2e8c29);
    status.setstring(3, 6, request.getstring(5, 11, kReqTag, 0x4818a1), kTag, 0x4818a1);
    status.setint64(4, 10, 1, kTag, 0xcdcff2);
    status.setint64(5, 11, static_cast<int64_t>(fetcher->GetFlags()), kTag, 0xcfee87);
    (void)session.Send(&status);
    fetcher->ClearFlags();
  }
  (void)session.Release();
  return nullptr;
}

}  // namespace I2
