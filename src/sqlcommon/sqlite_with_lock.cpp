/*
 * Runs each statement on a shared database between taking and releasing its lock file. ExecDML
 * builds a DBLocker on the stack; its constructor opens the lock file, locks it and opens the
 * database, and its destructor undoes this in reverse. The constructor returns no error, so its
 * outcome must be read from the two flags before work starts.
 */
#include "sqlcommon/sqlite_with_lock.h"

#include <new>

#include "sqlcommon/sql_helpers.h"

namespace {

constexpr int kLockFileOpenAttempts = 20;
constexpr sfTime_t kLockLimitSeconds = 1200;

}  // namespace

DBLocker::DBLocker(const CSQLiteBase* database, DB_LOCALITY locality, longlong_t jobId, bool lock,
                   const I2::Utils::QuitFlagChecker_t& quit)
    : m_database(database), m_locality(locality), m_quit(quit), m_jobId(jobId) {
  // Both flags stay false on this path, so a caller that tests them runs nothing.
  if (m_database == nullptr) {
    SQL_LOG(0, m_jobId, "Info--: Empty database object passed. Nothing to lock");
    return;
  }
  const std::string& owner = m_database->GetMachineName();
  if (m_locality == DB_LOCALITY_1MIN_RPO) {
    m_lockFile.reset(new (std::nothrow) TX1MinRPOLockFile(owner));
  } else {
    m_lockFile.reset(new (std::nothrow) CLockFileBase(owner));
  }
  if (!m_lockFile) {
    SQL_LOG(-1, m_jobId, "Error-: Failed to allocate memory for a lock file object");
    return;
  }
  // Must precede LockAndOpenDB, where the wait that the quit checker can end takes place.
  m_lockFile->SetJobId(m_jobId);
  m_lockFile->SetQuitFlagChecker(m_quit);
  (void)LockAndOpenDB(lock);
}

DBLocker::~DBLocker() {
  CloseDBAndUnlock();
  m_lockFile.reset();
}

bool DBLocker::LockAndOpenDB(bool lock) {
  if (!m_lockFile || m_database == nullptr) return false;
  std::string path = m_database->GetFullDatabaseName() + ".lock";
  CZuError opened = m_lockFile->Open(path, kLockFileOpenAttempts, 0);
  if (opened.IsError()) {
    SQL_LOG(0, m_jobId,
            "SQLiteDBwithLock(87): -Warn--: Failed to open lock file [%s]. Another process maybe "
            "holding the lock. Error: [%s]",
            path.c_str(), opened.AsString().c_str());
    return false;
  }
  // With lock false the flag is set without locking, so that the open below goes ahead.
  m_dbLocked = lock ? !Lock(path).IsError() : true;
  // Without the lock the database is left alone: nothing may run on it.
  if (!m_dbLocked) return false;
  // If this fails, m_dbLocked stays true and the destructor still unlocks, but skips CloseDB.
  m_dbOpened = !m_database->OpenOrCreateDB().IsError();
  return m_dbOpened;
}

CZuError DBLocker::Lock(const std::string& path) const {
  if (!m_lockFile) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004005, "m_lockFile is null");
  CZuError result = m_lockFile->Lock(kLockLimitSeconds);
  if (result.IsError()) {
    SQL_LOG(-1, m_jobId, "Error-: Failed to lock the file: %s. Error: [%s]", path.c_str(),
            result.AsString().c_str());
  }
  return result;
}

void DBLocker::CloseDBAndUnlock() {
  // Close comes before unlock, so the next lock holder does not meet this connection still open.
  // Clearing the flags makes a second call do nothing.
  if (m_dbOpened && m_database != nullptr) {
    m_database->CloseDB();
    m_dbOpened = false;
  }
  if (m_dbLocked && m_lockFile) {
    (void)m_lockFile->Unlock();
    m_lockFile.reset();
    m_dbLocked = false;
  }
}

CSQLiteWithLock::CSQLiteWithLock(const std::string& directory, const std::string& name,
                                 DB_LOCALITY locality)
    : CSQLiteBase(directory, name), m_locality(locality) {
  m_machineName = GetCurrentMachineName();
}

CSQLiteWithLock::~CSQLiteWithLock() = default;

CZuError CSQLiteWithLock::ExecDML(const std::string& statement, const SqlValues& values,
                                  int64_t& out, bool scalar) const {
  if (statement.empty()) return FXErrorUtil::ErrorHResult(FX_HERE, 0x80070057, "query is empty");
  DBLocker guard(this, m_locality, m_jobId, true, QuitFlagChecker());
  // Tested first because an unlocked guard is also unopened and would otherwise return 0x80004003.
  if (!guard.IsDbLocked()) return FXErrorUtil::ErrorHResult(FX_HERE, kDbLockNotObtained);
  if (!guard.IsDbOpened()) {
    return FXErrorUtil::ErrorHResult(FX_HERE, 0x80004003,
                                     "Not connected to the database. Connection object is null.");
  }
  // The guard is destroyed after this result is computed, so the lock covers all busy retries.
  return RunWithBusyRetry(statement, values, out, scalar);
}
