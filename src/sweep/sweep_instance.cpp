// SqlLogSweep: the SQL Server instance of the job's application, as the
// site records it for (installation, application). None recorded and a site
// that cannot be read are one failure: no log is ever filed under no instance.
#include <memory>

#include "appmgr/application_id.h"
#include "appmgr/ms_sql_instance.h"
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

}  // namespace I2
