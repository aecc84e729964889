#include "testsupport/shm_names.h"

#include <dirent.h>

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

}  // namespace testsupport
