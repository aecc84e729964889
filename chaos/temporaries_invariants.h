// The check that no temporary of the system is left in the site once the
// roads have finished, and what the run's own records excuse: a file road's
// last job whose last run a host's kill cut left its job files' temporaries
// in its sweep paths to the next job, which removes them first (the hidden
// ".collecttot*.part" and ".collecttot*.tmp" directly in a sweep path), and
// no next job came. A temporary of a simulated peer's own (one of the forms
// it writes, in its machine's folder) is the world's: the peer removes it
// when it starts again, and one left is named apart, never blamed on the
// system. Reads only; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_job.h"
#include "invariants.h"

namespace chaos {

// A cut job whose sweep paths no later job ran in.
struct LeftToNextJob {
  uint64_t jobId = 0;
  std::vector<std::string> sweepPaths;
};

// Of a road's jobs (in the order run, over sweepPaths each): the last one a
// host took, when its last run was cut; none otherwise.
std::optional<LeftToNextJob> LeftByLastJob(const std::vector<FileJobRun>& jobs,
                                           const std::vector<std::string>& sweepPaths);

// A simulated peer's own temporaries: owns tells one of its forms by its
// path relative to folder.
struct PeerTemporaries {
  std::string peer;  // as the run names it: "lm2 index server"
  std::string folder;
  std::function<bool(const std::string& relative)> owns;
};

// The simulated index server's of the machine whose folder is machineDir.
PeerTemporaries IndexServerTemporaries(const std::string& peer, const std::string& machineDir);

// No hidden temporary (".<name>.tmp") and no ".part" file in the site, but
// those each job of left was cut leaving in its sweep paths and those of a
// peer of peers (each named in the verdict's note).
Verdict NoTemporariesLeft(const std::string& root, const std::vector<LeftToNextJob>& left,
                          const std::vector<PeerTemporaries>& peers);

}  // namespace chaos
