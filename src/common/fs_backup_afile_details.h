// FSBackupAFileDetails: what the file-system backup item callback keeps of the
// archive file it writes to. ArchiveFileId_t, the backup engine's id of one
// archive file, is the job client library's (jobclient/pending_causes.h).
// Plain values.
#pragma once

#include <string>

#include "jobclient/pending_causes.h"

namespace I2 {

struct FSBackupAFileDetails {
  std::string pipelineText;  // the text given at the backup pipeline's set-up
  ArchiveFileId_t archiveFileId;
};

}  // namespace I2
