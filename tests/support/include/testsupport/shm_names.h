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

// Removes the named semaphores a killed process pid made and cannot remove
// itself: a host's idle semaphore ("lmidle-<client>-<service>-<pid>") and a
// job manager's completion semaphore ("AIcompletedEvent_<job>_<pid>").
void RemoveShmLeftBy(pid_t pid);

}  // namespace testsupport
