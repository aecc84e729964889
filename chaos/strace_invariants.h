// The check that the traced host wrote nowhere but in the site: every file
// system call in its strace files (chaos_site.h) that opened a file for
// writing (write-only, read-write, create, truncate), created, renamed,
// linked or removed one, and succeeded, names a path inside the site
// folder, or one of these allowances:
//   - /dev/null;
//   - /proc/... (the process's own settings);
//   - the site's named semaphores in /dev/shm: "sem.lmidle-<machine>-..."
//     of a machine of the site (the idle handshake) and
//     "sem.AIcompletedEvent_<job>_<pid>" (an archive's completion), with
//     the runtime's temporary "sem.XXXXXX" that creating one makes and
//     renames;
//   - the test run's record of the semaphores made (LM_SEMAPHORE_RECORD,
//     runtime/named_semaphore.h), when set;
// Paths are taken as the trace resolved them (a descriptor's or the
// working folder's path given by strace -y) and made lexically normal.
// Without strace the check holds with the note "skipped: no strace". A
// trace that cannot be read is a breach. Any thread; reads only.
#pragma once

#include <string>
#include <vector>

#include "invariants.h"

namespace chaos {

// machines: the site's machine names.
Verdict NothingWrittenOutsideSite(const std::string& root, bool traced,
                                  const std::vector<std::string>& traces,
                                  const std::vector<std::string>& machines);

// The paths one trace line (its pid already taken off, an unfinished call
// already joined with its resumption) wrote, created, renamed, linked or
// removed, resolved; cwd resolves plain relative paths.
std::vector<std::string> WrittenPaths(const std::string& call, const std::string& cwd);

}  // namespace chaos
