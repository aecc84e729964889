#include "runtime/md_process.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

namespace {

// A zombie has ended: only its exit status waits for the parent.
bool IsZombie(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

bool MDProcess::isAlive() const {
  if (processId_ <= 0 || processId_ > std::numeric_limits<pid_t>::max()) return false;
  const pid_t pid = static_cast<pid_t>(processId_);
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !IsZombie(processId_);
}
