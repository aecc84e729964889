/*
 * Defines the archive file name that its header declares extern.
 */
#include "archive/archive_names.h"

namespace I2 {

const char* IDX_LOG_AFILE_NAME_V1 = "IdxLogs_V1";

}  // namespace I2
