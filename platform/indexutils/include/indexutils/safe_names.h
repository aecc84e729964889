// Names that become one component of a path. Names that arrive from peers
// (clients, backup sets, databases, streams, components) pass this test
// before they are joined to a directory. Pure; safe from any thread.
#pragma once

#include <string>

namespace I2::Utils {

// True when name stays inside the directory it is joined to: not empty, not
// "." or "..", and without '/' or NUL.
bool IsSafePathName(const std::string& name);

}  // namespace I2::Utils
