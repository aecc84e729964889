// Interim owners of two archive roads, until they are built: the
// database-log file backup jobs and the batch archive of virtual-machine
// jobs refuse every request with error 22 "... not supported yet".
#include <cerrno>

#include "messages/message_classes.h"
#include "service/log_manager_svc_interface.h"
#include "service/message_fields.h"

namespace I2 {

CZuError LogManagerSvcInterface::StartDbLogBackupJob(const JobManager::ArchiveIndexParam& request) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL,
                                 "Database-log file backup jobs are not supported yet (job %lld)",
                                 static_cast<long long>(fields::ArchiveJobId(request)));
}

CZuError LogManagerSvcInterface::HandleArchiveListMessage(JobManager::ArchiveIndexParamList*,
                                                          CTxNetwork&) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Batch archive requests are not supported yet");
}

}  // namespace I2
