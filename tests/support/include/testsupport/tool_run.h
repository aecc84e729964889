// RunTool: runs a program of a test (a tool, a simulated client, a
// requester) to its end, the step every fixture that drives a site's tools
// shares; FindOnPath finds a program of the machine. Real-time limits only
// keep a broken test from hanging. Runs on the caller's thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/wait_until.h"

namespace testsupport {

// Runs argv (stderr to stderrPath) until it ends: its exit status (128 +
// signal when killed), or -1 after adding a test failure when it cannot be
// started or still runs after limit. Its stdout lines in lines when given.
int RunTool(const std::vector<std::string>& argv, const std::string& stderrPath,
            std::vector<std::string>* lines = nullptr, std::chrono::milliseconds limit = kWaitGuard);

// The program name in a folder of PATH, "" when there is none.
std::string FindOnPath(const std::string& name);

}  // namespace testsupport
