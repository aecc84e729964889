// Interim owner of the batch archive of virtual-machine jobs, until it is
// built: it refuses every request with error 22 "... not supported yet".
#include <cerrno>

#include "messages/message_classes.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"

namespace I2 {

CZuError LogManagerSvcInterface::HandleArchiveListMessage(JobManager::ArchiveIndexParamList*,
                                                          CTxNetwork&) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Batch archive requests are not supported yet");
}

}  // namespace I2
