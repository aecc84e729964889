// FileJob: one job of kind 1 (a file backup or a log sweep) on a machine's
// log manager, as the job manager runs it: made (lm-sim-jobmgr create),
// submitted (lm-sim-jobmgr archive), its end read from the job manager's
// journal in site.db. A submission whose host was killed before the job
// ended (the machine's host process changed) is submitted again with the
// same id once a host runs, the job resuming from what it left on disk; a
// job that ended failed (a fault such as full media) has ended for the job
// manager, and what it left is the next job's; a submission the host did
// not take is tried again after a pause; three submissions at most. A job
// whose host was cut before it finished its work, or that never ended
// within its submissions, is then ended at the job manager (lm-sim-jobmgr
// end).
//
// Threads: RunFileJob blocks the calling road's thread; alongside is called
// on it about every 200 ms while a submission runs (work beside the job).
// Failures: a job that never ends within its limits is left with neither
// completed nor failed set; lastAnswer says why.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chaos_site.h"

namespace chaos {

struct FileJobRun {
  uint64_t jobId = 0;
  int submissions = 0;
  int taken = 0;           // submissions the host took
  int cut = 0;             // submissions whose host was killed before the job ended
  bool lastCut = false;    // the last submission the host took was such a one
  bool completed = false;  // "status status=1" after its last submission
  bool failed = false;     // "status status=2"
  std::string lastAnswer;
};

// words: what follows "--lm <machine>" on the archive command line (kind,
// application type and id, ...).
void RunFileJob(ChaosSite& site, int machine, const std::vector<std::string>& words,
                FileJobRun& run, const std::function<void()>& alongside);

}  // namespace chaos
