// Operations of the sweep job that are declared but not built yet. Where the
// agent keeps loginfo.db its rows decide what is swept and what is deleted;
// until that road is built such a sweep path is refused with error 22 before
// anything there is listed, written or removed, and the rows' retention
// keeps every file.
#include "foundation/path.h"
#include "sweep/log_info_sweep.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {

CZuError LogInfoSweep::GenerateCollectFileFromLogInfoDB(const std::string&,
                                                        const std::string& sweepPath) {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Sweeping through [%s] is not supported yet",
                                 sweepPath.c_str());
}

CZuError LogInfoSweep::DeleteSweptFilesThroughLogInfoDB(const Database&,
                                                        const SweptDatabase&) const {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "Sweeping through [%s] is not supported yet",
                                 CZuPath::GetParent(m_pLogDB->GetFullDatabaseName()).c_str());
}

}  // namespace I2
