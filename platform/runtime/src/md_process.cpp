#include "runtime/md_process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

namespace {

// The state letter of /proc/<path>/stat; '\0' when it cannot be read (the
// task is gone).
char StateOf(const std::string& path) {
  std::ifstream stat(path + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

// Whether a thread of pid other than its ended main thread has yet to end.
// A killed process's main thread reads as a zombie while its other threads
// still end, and those still hold the process's files and locks; a main
// thread that called pthread_exit leaves the others running. Each thread
// that ended is gone from the list or reads Z or X. A list that cannot be
// opened for any reason but the process's end counts as a thread running.
bool ThreadsRun(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return errno != ENOENT && errno != ESRCH;
  bool running = false;
  errno = 0;
  for (dirent* entry; !running && (entry = ::readdir(dir)) != nullptr; errno = 0) {
    if (entry->d_name[0] == '.') continue;
    const char state = StateOf(tasks + "/" + entry->d_name);
    running = state != '\0' && state != 'Z' && state != 'X';
  }
  if (!running && errno != 0) running = true;
  ::closedir(dir);
  return running;
}

}  // namespace

bool MDProcess::isAlive() const {
  if (processId_ <= 0 || processId_ > std::numeric_limits<pid_t>::max()) return false;
  const pid_t pid = static_cast<pid_t>(processId_);
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A main thread that has not ended answers for the process.
  if (StateOf("/proc/" + std::to_string(pid)) != 'Z') return true;
  return ThreadsRun(pid);
}
