// RunPeer: runs one program of the site (a simulated client or requester)
// to its end for a road, its stderr to a file in the site. The real-time
// limit only ends one that hangs (it is killed then). Runs on the caller's
// thread. Failures: false when it could not be started or did not end
// within the limit; status is its exit status (128 + signal when killed).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace chaos {

bool RunPeer(const std::vector<std::string>& argv, const std::string& errFile,
             std::chrono::milliseconds limit, std::vector<std::string>& lines, int& status);

}  // namespace chaos
