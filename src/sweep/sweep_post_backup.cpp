// SqlLogSweep: the post-backup of collect files (the sequential driver, one
// collect file's road, the agent's metadata of a log, the end of a collect
// file).
#include "appmgr/platform_info.h"
#include "sweep/sql_log_sweep.h"

namespace I2 {

bool SkipDeleteOfCollectFiles() {
  bool skip = false;
  TXPlatformInfo().getBoolean("MSSQLAgent", "SweepSkipDeleteOfCollects", &skip);
  return skip;
}

}  // namespace I2
