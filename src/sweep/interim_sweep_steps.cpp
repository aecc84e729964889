// Operations of the sweep job that are declared but not built yet.
#include "sweep/sql_log_sweep.h"

namespace I2 {

}  // namespace I2
