/*
 * Finds the idle line by its fixed head and its pid tail, leaving the service instance between
 * them free.
 */
#include "host_idle_line.h"

namespace chaos {

bool SaysIdle(const std::string& text, const std::string& machine, pid_t pid) {
  const std::string head = "Service is idle (semaphore [/lmidle-" + machine + "-";
  const std::string tail = "-" + std::to_string(pid) + "])";
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    // The leading dash keeps pid 12 from matching a line that ends in "-112])".
    if (line.ends_with(tail)) return true;
  }
  return false;
}

}  // namespace chaos
