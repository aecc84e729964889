// The processors of requests whose owners are not built yet: each refuses
// its request (unsupported_requests.h). Each is replaced by its real body
// when its owner is built.
#include "service/request_processors.h"
#include "service/unsupported_requests.h"

namespace I2 {

void* ProcessFetchLogsAndPushReq(void* arg) { return RefuseUnsupportedRequest(arg); }
void* ProcessSendIdxLogsReq(void* arg) { return RefuseUnsupportedRequest(arg); }
void* ProcessJobPlaybackDoneReq(void* arg) { return RefuseUnsupportedRequest(arg); }
void* ProcessCollectReportsReq(void* arg) { return RefuseUnsupportedRequest(arg); }
void* ProcessCollectMaintenanceReq(void* arg) { return RefuseUnsupportedRequest(arg); }
void* ProcessCollectDatabaseReq(void* arg) { return RefuseUnsupportedRequest(arg); }
void* ProcessCollectLiveLogsReq(void* arg) { return RefuseUnsupportedRequest(arg); }
void* ProcessCollectRFCReq(void* arg) { return RefuseUnsupportedRequest(arg); }

}  // namespace I2
