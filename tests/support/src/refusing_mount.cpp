#include "testsupport/refusing_mount.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testsupport/tool_run.h"

namespace testsupport {
namespace {

// The program name in a folder of PATH, "" when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string program = folder + "/" + name;
    if (!folder.empty() && ::access(program.c_str(), X_OK) == 0) return program;
  }
  return "";
}

}  // namespace

RefusingMount::RefusingMount(const std::string& under, const std::string& at,
                             const std::string& stderrPath)
    : at_(at) {
  const std::string bindfs = OnPath("bindfs");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = std::string("FUSE is not offered here (/dev/fuse: ") + std::strerror(errno) + ")";
    return;
  }
  if (bindfs.empty()) {
    reason_ = "bindfs is not installed (scripts/install-deps installs it)";
    return;
  }
  const int status = RunTool({bindfs, under, at}, stderrPath);
  if (status != 0) {
    std::ifstream complaint(stderrPath);
    std::string first;
    std::getline(complaint, first);
    reason_ = "bindfs could not mount (exit " + std::to_string(status) + "): " + first;
    return;
  }
  mounted_ = true;
  // The mount stands for a share only while it refuses a rename flag.
  const std::string probe = at + "/.rename-flag-probe";
  std::ofstream(probe) << "probe";
  const bool refused = ::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, (probe + ".to").c_str(),
                                   RENAME_NOREPLACE) != 0 &&
                       errno == EINVAL;
  ::unlink(probe.c_str());
  ::unlink((probe + ".to").c_str());
  if (!refused) {
    Unmount();
    reason_ = "the FUSE mount accepts rename flags here";
  }
}

RefusingMount::~RefusingMount() { Unmount(); }

void RefusingMount::Unmount() {
  if (!mounted_) return;
  mounted_ = false;
  // A process still in the mount (a host not yet stopped) makes it busy:
  // it is then detached, gone from the folder at once.
  if (::umount2(at_.c_str(), 0) == 0 || ::umount2(at_.c_str(), MNT_DETACH) == 0) return;
  const std::string fusermount = OnPath("fusermount");
  if (!fusermount.empty()) (void)RunTool({fusermount, "-u", "-z", at_}, "/dev/null");
}

}  // namespace testsupport
