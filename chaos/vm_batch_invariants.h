// The invariants of the virtual-machine batches, checked once the roads
// have finished: what a batch answered as archived is on media, and no
// stream reservation outlives the run. Each check reads only (site.db
// through the archive files given or through lm-sim-jobmgr show) and a
// place it cannot read is a breach. Any thread.
#pragma once

#include <string>
#include <vector>

#include "invariants.h"
#include "site_db.h"
#include "vm_batch_road.h"

namespace chaos {

// Every child a batch answered as archived (status 0) has each log its
// producer was told was taken, and the job-commit file of its database, in
// a closed "IdxLogs_V1" archive file of its own job.
Verdict ArchivedVmChildrenOnMedia(const std::vector<VmBatchRun>& batches,
                                  const std::vector<ArchiveFileRecord>& files);
// No stream reservation of any job is still held (the job manager's
// "reservation ... released=0").
Verdict NoStreamReservationHeld(const std::string& root);

}  // namespace chaos
