// Locked database access: every use of a shared database is bracketed by its
// lock file (<database path>.lock): lock, open, work, close, unlock.
//
// DBLocker: a scoped guard around one use (lock within 1200 s, a wait the
// quit checker it is given ends, then open or create the database); the
// destructor closes and unlocks. A guard whose
// lock was taken but whose database did not open reports IsDbOpened false:
// nothing may run then. CSQLiteWithLock: a CSQLiteBase whose every statement
// runs inside its own guard (0xEDB00001, nothing run, when the lock is not
// obtained; 0x80004003 when the lock is held but the database is not open).
// Ownership: a guard owns its lock-file object and borrows the database.
// Threads: a guard and its database belong to one thread. Guards on one
// database file are never nested on one thread: the second is refused at
// once (its lock fails). Lock order: the lock file, then SQLite's own locks.
#pragma once

#include <memory>
#include <string>

#include "sqlcommon/lock_file.h"
#include "sqlcommon/sqlite_base.h"

// Which lock-file class a guard uses: 1 gives TX1MinRPOLockFile, every other
// value CLockFileBase (both behave the same).
enum DB_LOCALITY { DB_LOCALITY_LOCAL = 0, DB_LOCALITY_1MIN_RPO = 1 };

// The error of a database lock not obtained.
inline constexpr int kDbLockNotObtained = static_cast<int>(0xEDB00001);

class DBLocker {
 public:
  // The lock wait ends early, the lock not obtained, once quit asks to stop.
  DBLocker(const CSQLiteBase* database, DB_LOCALITY locality, longlong_t jobId, bool lock,
           const I2::Utils::QuitFlagChecker_t& quit = I2::Utils::QuitFlagChecker_t());
  virtual ~DBLocker();
  DBLocker(const DBLocker&) = delete;
  DBLocker& operator=(const DBLocker&) = delete;

  bool IsDbLocked() const { return m_dbLocked; }
  bool IsDbOpened() const { return m_dbOpened; }

 private:
  bool LockAndOpenDB(bool lock);
  CZuError Lock(const std::string& path) const;
  void CloseDBAndUnlock();

  const CSQLiteBase* m_database;
  DB_LOCALITY m_locality;
  I2::Utils::QuitFlagChecker_t m_quit;
  std::unique_ptr<CLockFileBase> m_lockFile;
  bool m_dbOpened = false;
  bool m_dbLocked = false;
  longlong_t m_jobId;
};

class CSQLiteWithLock : public CSQLiteBase {
 public:
  CSQLiteWithLock(const std::string& directory, const std::string& name, DB_LOCALITY locality);
  ~CSQLiteWithLock() override;

  bool Connected() const override { return true; }
  using CSQLiteBase::ExecDML;
  CZuError ExecDML(const std::string& statement, const SqlValues& values, int64_t& out,
                   bool scalar) const override;

  DB_LOCALITY Locality() const { return m_locality; }

 protected:
  // For tests and tools: the owner text written into the lock file.
  void SetMachineName(const std::string& name) { m_machineName = name; }

 private:
  DB_LOCALITY m_locality;
};
