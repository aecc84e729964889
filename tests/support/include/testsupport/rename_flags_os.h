// RenameFlagsOs: the OS seam of a file system that, while `refused`, answers
// any rename flag with EINVAL, as the NFS client and many FUSE file systems
// do; `refusals` counts the calls it answered so. Tests derive from it to
// break other calls too.
#pragma once

#include <atomic>
#include <cerrno>

#include "foundation/os.h"

namespace testsupport {

class RenameFlagsOs : public FXPosixOs {
 public:
  explicit RenameFlagsOs(bool refuse = true) : refused(refuse) {}

  int Renameat2(int fromDir, const char* from, int toDir, const char* to,
                unsigned int flags) override {
    if (refused && flags != 0) {
      ++refusals;
      errno = EINVAL;
      return -1;
    }
    return FXPosixOs::Renameat2(fromDir, from, toDir, to, flags);
  }

  bool refused;
  std::atomic<int> refusals{0};
};

}  // namespace testsupport
