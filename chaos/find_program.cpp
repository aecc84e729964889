/*
 * Tries each PATH entry in order and returns the first candidate that access() reports as
 * executable; with PATH unset it tries /usr/bin, then /bin.
 */
#include "find_program.h"

#include <unistd.h>

#include <cstdlib>

namespace chaos {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace chaos
