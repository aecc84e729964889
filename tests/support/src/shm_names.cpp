/*
 * Lists names in /dev/shm and removes the semaphores a process left there, recognised by a known
 * prefix and the process id at the end. If the folder cannot be opened, the list is empty.
 */
#include "testsupport/shm_names.h"

#include <dirent.h>
#include <semaphore.h>

#include <utility>

namespace testsupport {

std::vector<std::string> ShmNames(const std::string& part) {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.find(part) != std::string::npos) names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

std::vector<std::string> ShmNamesLeftBy(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::vector<std::string> names;
  for (const auto& [prefix, separator] : {std::pair<std::string, char>{"sem.lmidle-", '-'},
                                          std::pair<std::string, char>{"sem.AIcompletedEvent_", '_'}}) {
    // The separator belongs to the tail: for process 23 it is "-23", which does not match a name
    // ending in "-123".
    const std::string tail = separator + id;
    for (const std::string& name : ShmNames(prefix)) {
      // ShmNames finds the prefix anywhere in a name, so its place at the start is checked here.
      if (name.rfind(prefix, 0) == 0 && name.size() > tail.size() &&
          name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
        names.push_back(name);
    }
  }
  return names;
}

void RemoveShmLeftBy(pid_t pid) {
  // glibc stores semaphore "/x" as "sem.x", so the first four characters are swapped for a slash.
  for (const std::string& name : ShmNamesLeftBy(pid)) ::sem_unlink(("/" + name.substr(4)).c_str());
}

}  // namespace testsupport
