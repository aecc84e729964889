// The invariant of the cleanup road, checked once the roads have finished
// (read only: what site.db records and media holds). Any thread.
#pragma once

#include <string>
#include <vector>

#include "cleanup_blame.h"
#include "invariants.h"
#include "site_db.h"

namespace chaos {

// Every action log and job-commit file the cleanup removed from a cache's
// job log folders (its "[Cleaned]" lines name the folder) is an item of a
// closed archive file on media (mediaDir)
// with the size and CRC-32 it had in the cache, but for a database folder
// without a job-commit file of a job no longer running (never archived),
// and for one the cleanup removed because its index was checkpointed: its
// decision line gives the reason "index is check pointed" and site.db
// records a checkpoint of that backup set and database at or after the
// job's time (see cleanup_road.h), whose files may be on no archive file
// but, when on one, must be as they were; no file vanished over a cleanup
// with no recorded reason (cleanup_blame.h); and at least one cleanup ended.
Verdict CleanedOnlyWhatIsArchived(const std::string& mediaDir,
                                  const std::vector<CleanupRun>& cleanups,
                                  const std::vector<ArchiveFileRecord>& files);

}  // namespace chaos
