// SweepWorkerFactory: makes the post-backup drivers' worker objects, one per
// collect file, from the job's archive request and the address of the
// driver's failure flag. The default makes them with new, nothrow; tests
// hand a driver a factory of their own, the service never does.
// Ownership: a worker made is the caller's (the driver, then the pool's
// thread body). Threads: called on the driver's thread only. Failures: null
// when memory is short.
#pragma once

#include <atomic>

#include "messages/message_classes.h"

namespace I2 {

class SqlLogSweepThread;
class LogInfoSweep;

class SweepWorkerFactory {
 public:
  virtual ~SweepWorkerFactory() = default;

  // The worker of the "DbSqlLogSweep" driver.
  virtual SqlLogSweepThread* NewSqlLogSweepThread(const JobManager::ArchiveIndexParam& request,
                                                  std::atomic<bool>* sweepFailed);
  // The worker of the "LogInfoSweep" driver.
  virtual LogInfoSweep* NewLogInfoSweep(const JobManager::ArchiveIndexParam& request,
                                        std::atomic<bool>* sweepFailed);

  // The factory every driver uses unless given another.
  static SweepWorkerFactory& Default();
};

}  // namespace I2
