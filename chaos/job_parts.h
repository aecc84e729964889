// The parts of a job's log folder in an index cache. A job whose logs the
// fetch restores in two parts gets its second part in a folder of its own
// beside the first, "<job>_2", and a rebuild pushes those logs from there;
// they are the job's own logs, named by their path in the first part.
//
// Threads: any; pure. Failures: none.
#pragma once

#include <string>

namespace chaos {

// path with a second-part job folder ("/<digits>_2/") named as the first
// part's; any other path as it is.
std::string FirstPartPath(const std::string& path);

}  // namespace chaos
