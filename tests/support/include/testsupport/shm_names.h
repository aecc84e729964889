// The names of the POSIX shared-memory objects (semaphores among them) the
// system holds, for tests that check what a process left behind. Reads
// only; any thread. No /dev/shm gives no names.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Names in /dev/shm holding part.
std::vector<std::string> ShmNames(const std::string& part);

}  // namespace testsupport
