// IdxFileLock: an exclusive lock between processes (and between objects of
// one process) on the file <directory>/<name>.lock, held from a successful
// lock() until unlock(), the object's destruction or the process's end (the
// system drops it with the process, so a crashed holder never blocks the
// next one). The file itself stays.
//
// Ownership and threads: one owner uses an object at a time.
// Lock order: no in-process lock is taken.
#pragma once

#include <string>

#include "foundation/file.h"

namespace I2::Utils {

class IdxFileLock {
 public:
  IdxFileLock(const std::string& name, const std::string& directory);
  ~IdxFileLock();
  IdxFileLock(const IdxFileLock&) = delete;
  IdxFileLock& operator=(const IdxFileLock&) = delete;

  // Takes the lock without waiting, creating the directory and the file
  // when missing. False when another holder has it, the name is not a safe
  // path name, or the file cannot be made (then logged as an error). True
  // at once when this object holds it already.
  bool lock();
  void unlock();
  bool isLocked() const { return locked_; }
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string directory_;
  std::string path_;
  CZuFile file_;  // open while locked
  bool locked_ = false;
};

// The process lock `name` of client ("" for this machine): a new locked
// IdxFileLock in the machine's "ProcessLocks" folder, owned by the caller,
// or null when it cannot be taken (someone else holds it).
IdxFileLock* GetProcessLock(const std::string& name, const std::string& clientName);

// Whether the service must register its indexing activity with a process
// lock: registry [Platform] "RegisterIndexingActivity", false when unset.
bool ShouldRegisterIndexingActivity();

}  // namespace I2::Utils
