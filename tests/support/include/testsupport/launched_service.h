// EndLaunchedService: ends a service a launcher started during a test (a
// host or a simulated server the test holds no handle of), found by the
// process id its endpoint file publishes, and removes what it could not
// remove itself: its named semaphores (RemoveShmLeftBy) and, when it was
// killed, its endpoint file. Only what that process left goes, never
// another's. Any thread; a failure is added to the running test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "testsupport/wait_until.h"

namespace testsupport {

// Sends signal to the process endpoints/<client>/<service> of the site at
// root names and waits up to limit for it to end; reaps it when it is a
// child of this process. A process that ended already has its leftovers
// removed all the same. Its process id; 0 when no endpoint names one, or
// when that id now runs a process that is not the site's (nothing is
// touched then).
pid_t EndLaunchedService(const std::string& root, const std::string& client,
                         const std::string& service, int signal,
                         std::chrono::milliseconds limit = kWaitGuard);

}  // namespace testsupport
