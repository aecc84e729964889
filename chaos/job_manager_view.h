// The job manager's view of the site as lm-sim-jobmgr show prints it (see
// job_manager_show.h for what it holds).
//
// Threads: any; each call runs the program anew. Failures: false with the
// reason (a program that cannot run, hangs or fails is one).
#pragma once

#include <string>

#include "job_manager_show.h"

namespace chaos {

bool ReadJobManagerView(const std::string& root, JobManagerView& view, std::string& error);

}  // namespace chaos
