// DirLock: holds a flock on a directory itself for a scope, shared or
// exclusive, waiting for it when another holder has it. No file is added to
// the directory, so walkers that list it see nothing of the lock. Works
// between processes and between objects of one process. One owner.
#pragma once

#include <string>

#include "foundation/error.h"
#include "foundation/file.h"

class DirLock {
 public:
  DirLock() = default;
  ~DirLock() = default;  // closing the descriptor drops the lock
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  CZuError Lock(const std::string& directory, bool exclusive);

 private:
  CZuFile dir_;
};
