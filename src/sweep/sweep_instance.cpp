// SqlLogSweep: the SQL Server instance of the job's application, as the
// site records it for (installation, application).
#include <memory>

#include "appmgr/application_id.h"
#include "appmgr/ms_sql_instance.h"
#include "filebackup/job_log.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {

CZuError SqlLogSweep::GetInstanceID(unsigned long appId, unsigned long hubgroupId,
                                    unsigned long& instanceId) const {
  const ApplicationId application(static_cast<int32_t>(hubgroupId), static_cast<int32_t>(appId));
  const std::unique_ptr<MsSqlInstance> instance(application.getInstance(nullptr));
  if (instance == nullptr)
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80070057u),
                                     "MsSqlInstance not found");
  instanceId = instance->getInstanceId();
  return CZuError::Success();
}

unsigned long SqlLogSweep::GetInstanceID(unsigned long appId, unsigned long hubgroupId) const {
  unsigned long instanceId = 0;
  if (!GetInstanceID(appId, hubgroupId, instanceId).IsError()) return instanceId;
  FB_LOG(3, m_jobId, "Cound not get instance id for [%lu] hubgroupid [%lu]", appId, hubgroupId);
  return 0;
}

}  // namespace I2
