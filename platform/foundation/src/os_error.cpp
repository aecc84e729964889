/*
 * Turns an errno value into text and into an error result, taking it as an argument so that later
 * calls cannot change it.
 */
#include "os_error.h"

#include <cstring>

namespace fxos {

std::string ErrnoText(int err) {
  char buffer[128];
  // GNU strerror_r: returns either buffer or a static string.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("errno ") + std::to_string(err);
}

CZuError Failure(const FXCodeLocation& where, int err, const char* what, const std::string& path) {
  return FXErrorUtil::ErrorWin32(where, static_cast<unsigned int>(err), "%s [%s] failed: %s", what,
                                 path.c_str(), ErrnoText(err).c_str());
}

}  // namespace fxos
