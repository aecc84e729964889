/*
 * Looks at the last recorded request to this host: true when it named jobs, was never completed
 * and came from another index server.
 */
#include "rebuild_run.h"

namespace chaos {

bool KeepsAbandonedRebuild(const std::vector<RebuildRun>& runs, const std::string& machine,
                           pid_t host, pid_t server) {
  const RebuildRun* last = nullptr;
  for (const RebuildRun& run : runs)
    if (run.machine == machine && run.host == host && run.requested) last = &run;
  return last != nullptr && !last->asked.empty() && !last->complete && last->server != server;
}

}  // namespace chaos
