// FSBackupAFileDetails: what the file-system backup item callback keeps of the
// archive file it writes to. ArchiveFileId_t is the backup engine's id of one
// archive file. Plain values.
#pragma once

#include <cstdint>
#include <string>

struct ArchiveFileId_t {
  uint32_t installationId = 0;
  uint32_t archiveGroupNumber = 0;
  uint32_t archiveFileNumber = 0;
};

namespace I2 {

struct FSBackupAFileDetails {
  std::string pipelineText;  // the text given at the backup pipeline's set-up
  ArchiveFileId_t archiveFileId;
};

}  // namespace I2
