// Names of archive files the archive-index job writes.
#pragma once

namespace I2 {

// "IdxLogs_V1": the archive file of a job's logs and the catalog archive
// file; the log fetch recognises archive files by it.
extern const char* IDX_LOG_AFILE_NAME_V1;

}  // namespace I2
