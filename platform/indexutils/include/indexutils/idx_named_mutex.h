// IdxNamedMutex: a mutex between processes of this machine (and between
// objects of one process), named by a key such as "<backup set>:<database>".
// It is a lock file in <index cache>/Temp/IdxNamedMutex whose name is made
// from a hash of the key, never from the key, so no key text reaches a path.
// Held from a successful lock until unlock, the object's destruction or the
// process's end (a crashed holder never blocks the next one).
//
// Ownership and threads: one owner uses an object at a time. Waits go
// through the clock seam in slices and end early once the quit checker says
// so. Lock order: no in-process lock is taken.
#pragma once

#include <memory>
#include <string>

#include "runtime/quit_flag_checker.h"

namespace I2::Utils {

class IdxFileLock;

class IdxNamedMutex {
 public:
  explicit IdxNamedMutex(const std::string& key, QuitFlagChecker_t quit = QuitFlagChecker_t());
  ~IdxNamedMutex();
  IdxNamedMutex(const IdxNamedMutex&) = delete;
  IdxNamedMutex& operator=(const IdxNamedMutex&) = delete;

  // Waits up to timeoutSecs of clock time (-1: no limit) for the mutex.
  // False when the limit passed, the quit checker asked to stop or the lock
  // file could not be made (no index cache).
  bool lock(int timeoutSecs);
  void unlock();
  bool isLocked() const;

  // The lock file's name for key.
  static std::string FileNameOf(const std::string& key);

 private:
  std::string key_;
  QuitFlagChecker_t quit_;
  std::unique_ptr<IdxFileLock> file_;  // made by the first lock
};

}  // namespace I2::Utils
