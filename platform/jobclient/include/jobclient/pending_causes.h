// Pending causes, failure marks and restore records raised on a job at the
// job manager by job id, without a registered client. Any thread. Error 2
// when the job manager does not know the job; store failures as they come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

// An archive file's identity: installation id, archive group number,
// archive file number.
struct ArchiveFileId_t {
  uint32_t hubgroupId = 0;
  uint32_t archiveGroup = 0;
  uint32_t archiveFileId = 0;
};

namespace I2::Utils {

[[nodiscard]] CZuError NoParamSetPendingCause(long long jobId, int messageType, unsigned int code);
[[nodiscard]] CZuError StrParamsSetPendingCause(long long jobId, int messageType,
                                                unsigned int code,
                                                const std::vector<std::string>& params);
[[nodiscard]] CZuError SetHardIndexingFailure(long long jobId);
[[nodiscard]] CZuError SetBackupJobFailure(long long jobId);
// Records with the restore job the archive files it could not restore.
[[nodiscard]] CZuError SetIdxRestoreAfiles(long long restoreJobId,
                                           const std::vector<ArchiveFileId_t>& archiveFiles);

}  // namespace I2::Utils
