// The processors of requests whose owners are not built yet: each refuses
// its request (unsupported_requests.h). Each is replaced by its real body
// when its owner is built.
#include "service/request_processors.h"
#include "service/unsupported_requests.h"

namespace I2 {

void* ProcessSendIdxLogsReq(void* arg) { return RefuseUnsupportedRequest(arg); }

}  // namespace I2
