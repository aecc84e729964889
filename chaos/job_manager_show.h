// The job manager's view of the site read from what lm-sim-jobmgr show
// prints: the jobs a log manager registered with and whether they
// finished, with the process of each one's last job-control registration,
// and the stream reservations with whether they were released.
//
// Threads: any; pure. Failures: none (a line it does not know is passed
// over).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace chaos {

struct UnfinishedJob {
  uint64_t job = 0;
  // The process its last job-control registration names ("pid=N"); 0 when
  // that registration names none.
  pid_t registrant = 0;
};

struct JobManagerView {
  // Jobs a log manager's job-control client registered with that are not
  // finished, each once, in the order first shown.
  std::vector<UnfinishedJob> registeredUnfinished;
  // "reservation RCID job=J taken=N released=0" lines.
  std::vector<std::string> heldReservations;
};

// The view in show's lines: "job N client=C ... finished=F ...", each
// followed by journal lines "  N kind detail" (a job's header comes again
// when another job's entries came between), then the reservations.
JobManagerView JobManagerViewOf(const std::vector<std::string>& lines);

// The jobs of view that a process of processes still holds: its last
// job-control registration was made by one of them, or names no process.
// A registration whose process is gone (a host killed mid-job) is held by
// no host; the job manager keeps such a job for its phase to run again.
std::vector<UnfinishedJob> HeldBy(const JobManagerView& view, const std::vector<pid_t>& processes);

}  // namespace chaos
