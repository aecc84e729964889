// The names of the POSIX shared-memory objects (semaphores among them) the
// system holds, for tests that check what a process left behind, and the
// removal of what a process the test killed left there. Any thread. No
// /dev/shm gives no names.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Names in /dev/shm holding part.
std::vector<std::string> ShmNames(const std::string& part);

// The named semaphores process pid made that a kill leaves behind (it
// cannot remove them itself), as names in /dev/shm: a host's idle semaphore
// ("lmidle-<client>-<service>-<pid>") and a job manager's completion
// semaphore ("AIcompletedEvent_<job>_<pid>").
std::vector<std::string> ShmNamesLeftBy(pid_t pid);
// Removes them; only for a process that has ended.
void RemoveShmLeftBy(pid_t pid);

}  // namespace testsupport
