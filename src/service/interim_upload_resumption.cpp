// The resumption of uploads a former run left unfinished. Until the
// resumption is built nothing is resumed: the work item queued by the
// start-up ends at once.
#include "service/log_manager_svc_interface.h"

namespace I2 {

void* LogManagerSvcInterface::ResumeUploadsStatic(void* /*arg*/) { return nullptr; }

}  // namespace I2
