// CommitCatalogJobIfRequired: tells the central server, at most once, that
// the virtual-machine backup job an archive-index job indexed is cataloged.
// commit(true) where the job commits its catalog; the destructor sends
// commit(false) on every other way out. One owner thread; no locks.
#pragma once

#include <cstdint>

namespace JobManager {
class ArchiveIndexParam;
}

class CommitCatalogJobIfRequired {
 public:
  CommitCatalogJobIfRequired(JobManager::ArchiveIndexParam& request, unsigned long sourceJobId);
  ~CommitCatalogJobIfRequired();
  CommitCatalogJobIfRequired(const CommitCatalogJobIfRequired&) = delete;
  CommitCatalogJobIfRequired& operator=(const CommitCatalogJobIfRequired&) = delete;

  void skipCommit() { required_ = false; }
  // Sends the notice when required and not attempted before: true when
  // nothing had to be sent or the central server accepted it.
  bool commit(bool flag);

 private:
  bool committed_ = false;
  bool snap_ = false;
  bool required_ = true;
  uint64_t installationId_ = 0;
  int64_t jobId_ = 0;
  uint64_t sourceJobId_ = 0;
  int32_t idxAppType_ = 0;
};
