// StartWhenReady: starts a child program of a test and waits for the stdout
// line that says it serves, the start-up step every end-to-end fixture
// shares. Failures are added to the running test, with the child's stderr.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/wait_until.h"

namespace testsupport {

// Starts child with argv (stderr to stderrPath) and, unless ready is empty,
// waits up to limit for a stdout line starting with ready. False after
// adding a test failure when either step fails.
bool StartWhenReady(ChildProcess& child, const std::vector<std::string>& argv,
                    const std::string& stderrPath, const std::string& ready,
                    std::chrono::milliseconds limit = kWaitGuard);

}  // namespace testsupport
