// ArchiveIndexCatalogArchiveFile: the catalog archive file of a job, an
// archive file "IdxLogs_V1" in the archive group of the job's application,
// allocated with backup level 64. One owner thread; the job-control client
// is lent and outlives the object.
//
// The file is "IdxLogs_V1" (I2::IDX_LOG_AFILE_NAME_V1), backup level 64, data
// type 9, in the archive group of the application at installation 2 when none
// is given; it is closed, without items, as soon as it is allocated, so it
// stays closed.
#pragma once

#include "backup/archive.h"

class ArchiveIndexCatalogArchiveFile : public TXArchive {
 public:
  ArchiveIndexCatalogArchiveFile(TXJobCtrlClient* jobControl, bool flag, const char* clientName)
      : TXArchive(jobControl, flag, clientName) {}
  ~ArchiveIndexCatalogArchiveFile() override = default;

  // Configures the archive file, allocates it and closes it (it holds no
  // item: it marks the catalog copied from the previous cycle), so that it
  // stays closed when the object goes: 0 on success, else the code of the
  // failing step (the archive-group lookup, the allocation or the close).
  int AllocateArchiveFile(int appType, unsigned long appId, unsigned int installationId);
};
