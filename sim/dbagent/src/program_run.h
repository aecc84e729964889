// Runs a program from an argument vector (never through a shell) and waits
// for it; its stdout goes to a file or is collected. One thread.
#pragma once

#include <string>
#include <vector>

namespace dbagent {

// argv[0] is looked up on PATH. The exit status (-1 when it could not be
// started or was killed); stdout into outPath (created 0600) when not empty,
// else collected into out.
int RunProgram(const std::vector<std::string>& argv, const std::string& outPath, std::string* out);

}  // namespace dbagent
