// SqlLogSweepThread: the worker of the "DbSqlLogSweep" post-backup driver,
// a sweep object for one collect file whose failures set the driver's flag.
// Its post-backup is the sequential one of SqlLogSweep.
// Ownership: made by the driver (through its worker factory) and deleted by
// the driver's thread body; the flag is the driver's and outlives it. One
// pool thread uses it. Lock order: none of its own (the flag is atomic).
//
// The service never runs the "DbSqlLogSweep" form; tests drive it.
#pragma once

#include <atomic>

#include "sweep/sql_log_sweep.h"

namespace I2 {

class SqlLogSweepThread : public SqlLogSweep {
 public:
  // sweepFailed may be null.
  SqlLogSweepThread(const JobManager::ArchiveIndexParam& request, std::atomic<bool>* sweepFailed);
  ~SqlLogSweepThread() override;

  // Sets the driver's flag when error is a failure; it is never cleared.
  virtual void FailSweep(const CZuError& error);

 private:
  friend class DbSqlLogSweep;  // the driver hands it its collect file

  std::atomic<bool>* m_pSweepFailed;
};

}  // namespace I2
