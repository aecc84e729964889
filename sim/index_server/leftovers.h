// What a killed simulated index server leaves of its own writes, and their
// removal when the machine's next server starts, as a real index server
// clears its own temporaries at its start. Each file it writes for others
// to read is written under a temporary name and renamed into place; a kill
// between the two leaves the temporary, in one of these forms (paths below
// the machine's folder, machines/<client>/):
//   IndexServer/.rebuild-request.xml.part       the kept rebuild request
//                                               (rebuild.h; FXFile's whole-file write)
//   IndexCache/IdxDb/<engine>/<backup set>/<database>/.dbInfo.<pid>.tmp
//                                               a database's properties (index_databases.h)
//   IndexCache/IdxDb/<engine>/<backup set>/<database>/<job>/.../<name>.<pid>.tmp
//                                               a played file (index_playback.h)
// <pid> is the writer's process id: such a temporary is removed only once
// its writer is gone (a --checkpoint run writes a database's properties
// beside the serving server). The kept request's has no writer named: a
// machine runs one serving server at a time, so at its start that one is a
// killed server's. The log manager's own temporaries in the index
// directory (".dbInfo.<pid>.<n>.tmp") are not of these forms.
//
// Pure but for RemoveLeftovers, which runs on the serving server's main
// thread before it serves. Failures: a folder that cannot be listed or a
// leftover that cannot be removed is an error naming it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/error.h"

namespace simidx {

// Whether relative (a path below a machine's folder, "/"-separated) is of
// one of the forms above; writer is its writer's process id, 0 for the
// kept request's.
bool IsOwnTemporary(const std::string& relative, pid_t& writer);

// Removes every temporary of those forms below machineDir whose writer is
// gone (never this process's); removed names each (its full path).
CZuError RemoveLeftovers(const std::string& machineDir, std::vector<std::string>& removed);

}  // namespace simidx
