// The thread that makes the second fsync of CZuFile::FlushTogether, so that
// two files' syncs are in flight at once without starting a thread per call.
// Private to the library.
//
// Ownership: one per process, made on first use and never destroyed; its
// thread is started then and idles on its condition variable between jobs
// (a forked child has none). Threads: any caller; one job at a time, and a
// caller that finds it busy gets false from Start and flushes itself.
// Lock: lock_, a leaf, never held across an fsync. The wait for a job has no
// limit, as the fsync the caller would otherwise make itself has none.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>

#include "foundation/error.h"
#include "foundation/file.h"

namespace fxos {

class SyncCompanion {
 public:
  // This process's companion; null when its thread could not be started.
  static SyncCompanion* Get();

  // Hands file over to be flushed into result; false (nothing handed over)
  // while another call's job is under way. After true, Wait must follow
  // before file or result go.
  bool Start(CZuFile& file, CZuError& result);
  // Returns once the job handed over by Start is done.
  void Wait();

 private:
  explicit SyncCompanion(pid_t owner) : owner_(owner) {}
  // A companion with its thread started; null when it cannot be.
  static SyncCompanion* Make();
  void Loop();

  const pid_t owner_;  // the process that started the thread
  std::mutex lock_;
  std::condition_variable cv_;
  CZuFile* file_ = nullptr;      // guards: lock_; the job not yet taken
  CZuError* result_ = nullptr;   // guards: lock_; where the job's outcome goes
  bool busy_ = false;            // guards: lock_; from Start to the end of Wait
  bool done_ = false;            // guards: lock_; the job's outcome is in place
};

}  // namespace fxos
