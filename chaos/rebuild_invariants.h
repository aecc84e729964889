// The invariants of the rebuild road, checked once the roads have finished
// (read only: the index servers' journals and what site.db records). A
// journal that cannot be read is a breach, never taken as empty. Any
// thread.
#pragma once

#include <string>
#include <vector>

#include "backup_road.h"
#include "invariants.h"
#include "rebuild_road.h"
#include "site_db.h"

namespace chaos {

// Every rebuild answered as complete had every log of each job it asked
// for pushed for playback after it began (each log its job's producer was
// told was taken, and each item of the job's closed archive files, of the
// rebuilt database), each stream's logs first pushed in the order written
// (a log pushed from the job's second part counts as the job's own).
// Only the log manager's pushes for that rebuild count (request kind 3 in
// the index server's journal, before the machine's next rebuild began),
// not the other roads' playbacks beside them. rebuilds: each machine's in
// the order they ran.
Verdict RebuildsGotEveryLog(const std::vector<RebuildRun>& rebuilds,
                            const std::vector<BackupJobRun>& jobs,
                            const std::vector<ArchiveFileRecord>& files);
// Every rebuild whose host and index server both lived through its wait,
// that asked for jobs and was neither answered as complete nor sent a
// failure notice, had a job of its request pushed for it (request kind 3)
// within that wait: one that got no push at all was left waiting by a host
// that could have served it.
Verdict RebuildsThatLivedGotAPush(const std::string& root,
                                  const std::vector<RebuildRun>& rebuilds);
// After every rebuild answered as complete, its index server got each
// live update of the database stored before the rebuild began again, in
// id order; unless the host was started again before the replay arrived
// (a replay lives in the host and is not tried again after a restart).
Verdict RebuildReplaysEveryStoredUpdate(const std::string& root,
                                        const std::vector<RebuildRun>& rebuilds);

}  // namespace chaos
