// The job manager's view of the site as lm-sim-jobmgr show prints it: the
// jobs a log manager registered with and whether they finished, and the
// stream reservations with whether they were released.
//
// Threads: any; each call runs the program anew. Failures: false with the
// reason (a program that cannot run, hangs or fails is one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chaos {

struct JobManagerView {
  // Jobs a log manager's job-control client registered with that are not
  // finished, in the order shown.
  std::vector<uint64_t> registeredUnfinished;
  // "reservation RCID job=J taken=N released=0" lines.
  std::vector<std::string> heldReservations;
};

bool ReadJobManagerView(const std::string& root, JobManagerView& view, std::string& error);

}  // namespace chaos
