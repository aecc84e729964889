// FolderLock: an exclusive flock on a folder itself, held for a scope and
// waited for when another holder has it. No file is added to the folder.
// Works between processes and between objects of one process (each object
// opens the folder anew). One owner.
#pragma once

#include <string>

#include "foundation/error.h"
#include "foundation/file.h"

namespace I2 {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() = default;  // closing the folder drops the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  CZuError Lock(const std::string& folder);

 private:
  CZuFile folder_;
};

}  // namespace I2
