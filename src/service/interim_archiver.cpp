// Interim owner of the database-log file backup jobs, until they are
// built: every request is refused with error 22 "... not supported yet".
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

}  // namespace I2
