// The check that no temporary is left in the site once the roads have
// finished, and what the run's own records excuse: a file road's last job
// whose last run a host's kill cut left its job files' temporaries in its
// sweep paths to the next job, which removes them first (the hidden
// ".collecttot*.part" and ".collecttot*.tmp" directly in a sweep path), and
// no next job came. Reads only; any thread.
#pragma once

#include <cstdint>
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

// No hidden temporary (".<name>.tmp") and no ".part" file in the site, but
// those each job of left was cut leaving in its sweep paths (named in the
// verdict's note).
Verdict NoTemporariesLeft(const std::string& root, const std::vector<LeftToNextJob>& left);

}  // namespace chaos
