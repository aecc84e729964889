// Operations of the sweep job that are declared but not built yet. The full
// (V1) update form is refused with error 22, so a database whose update
// would take that form keeps every file.
#include "sweep/sql_log_sweep.h"

namespace I2 {

CZuError SqlLogSweep::UpdateTSForDatabaseV1(const DbLogsBkpCollectFileInfo&,
                                            const Database& database, const SweptDatabase&) const {
  return FXErrorUtil::ErrorWin32(FX_HERE, 22, "The V1 update form is not supported yet (db [%s])",
                                 PRINT_STR(database));
}

}  // namespace I2
