// The path of an installed program, looked up on PATH as a shell does.
// No state; any thread.
#pragma once

#include <string>

namespace chaos {

// The path of program name on PATH; empty when none.
std::string FindProgram(const std::string& name);

}  // namespace chaos
