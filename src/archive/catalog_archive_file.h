// ArchiveIndexCatalogArchiveFile: the catalog archive file of a job, an
// archive file "IdxLogs_V1" in the archive group of the job's application,
// allocated with backup level 64. One owner thread; the job-control client
// is lent and outlives the object.
#pragma once

#include "backup/archive.h"

class ArchiveIndexCatalogArchiveFile : public TXArchive {
 public:
  ArchiveIndexCatalogArchiveFile(TXJobCtrlClient* jobControl, bool flag, const char* clientName)
      : TXArchive(jobControl, flag, clientName) {}
  ~ArchiveIndexCatalogArchiveFile() override = default;

  // Configures the archive file and allocates it: 0 on success, else the
  // code of the failing step (the archive-group lookup or the allocation).
  int AllocateArchiveFile(int appType, unsigned long appId, unsigned int installationId);
};
