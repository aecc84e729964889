// The line a log manager's host writes when it takes its service's idle
// signal, read out of its log: the host names the semaphore after its
// machine, its service instance and its process, and the instance is the
// one it was started as ("LogManager_1" by the chaos site, "LogManager_<n>"
// when the launcher started it). Pure reading; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace chaos {

// Whether text holds that line of the host (pid) of machine (its client
// name), whatever its instance.
bool SaysIdle(const std::string& text, const std::string& machine, pid_t pid);

}  // namespace chaos
