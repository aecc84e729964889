// Failures of OS calls as results, shared by the file, directory and path
// code of this library. Private to the library.
#pragma once

#include <string>

#include "foundation/error.h"

namespace fxos {

// The text of an errno value (thread-safe).
std::string ErrnoText(int err);

// ErrorWin32 of err (GetErrNo gives err back) with the message
// "<what> [<path>] failed: <errno text>".
CZuError Failure(const FXCodeLocation& where, int err, const char* what, const std::string& path);

}  // namespace fxos
