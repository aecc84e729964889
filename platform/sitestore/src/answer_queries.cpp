// SiteStore: the central server's answers about backup sets and its time.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Keeps per-backup-set settings in rows of backup_sets and one optional server-time value in
// server_time. Two writers share a backup_sets row: this one sets the alternate-name, server-time
// and quota columns, while RecordBackupSetSize sets last_size, and GetBackupSetAnswers reads both
// parts back together. Each method holds mu_ while it uses the shared connection, and runs a step
// only while err is clear, so the first failure is the one reported.
CZuError SiteStore::SetBackupSetAnswers(const std::string& backupSet,
                                        const SiteBackupSetAnswers& answers) {
  if (backupSet.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup set is required");
  // Only a byte quota is range-checked; for the other kinds quotaBytes is stored as given.
  if (answers.quota == SiteBackupSetAnswers::Quota::kBytes && answers.quotaBytes < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "A quota is not negative");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // The upsert leaves last_size of an existing row alone. INSERT OR REPLACE would delete the row
  // first and lose the recorded size.
  CZuError err = stmt.Prepare(
      "INSERT INTO backup_sets(backup_set, use_alt_db_name, use_server_time, quota_kind,"
      " quota_bytes) VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(backup_set) DO UPDATE SET"
      " use_alt_db_name = ?2, use_server_time = ?3, quota_kind = ?4, quota_bytes = ?5");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(answers.useAltDbName ? 1 : 0));
  if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(answers.useServerTime ? 1 : 0));
  if (!err.IsError()) err = stmt.Bind(4, static_cast<int64_t>(answers.quota));
  if (!err.IsError()) err = stmt.Bind(5, answers.quotaBytes);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store [%s]", backupSet.c_str());
  return CZuError::Success();
}

// A backup set without a row is no error: answers keeps the defaults assigned at the start, and
// the caller cannot tell this from a stored row with the same values.
CZuError SiteStore::GetBackupSetAnswers(const std::string& backupSet,
                                        SiteBackupSetAnswers& answers) {
  answers = SiteBackupSetAnswers();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT use_alt_db_name, use_server_time, quota_kind, quota_bytes, last_size"
      " FROM backup_sets WHERE backup_set = ?1");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read [%s]", backupSet.c_str());
  if (row) {
    answers.useAltDbName = stmt.Int(0) != 0;
    answers.useServerTime = stmt.Int(1) != 0;
    const int64_t kind = stmt.Int(2);
    // SetBackupSetAnswers stores the enum's numeric value, so these numbers must stay in step with
    // the enum. 1 reads as kBytes, 2 as kMedia, and anything else, such as 0 or 7, as kNone.
    answers.quota = kind == 1   ? SiteBackupSetAnswers::Quota::kBytes
                    : kind == 2 ? SiteBackupSetAnswers::Quota::kMedia
                                : SiteBackupSetAnswers::Quota::kNone;
    answers.quotaBytes = stmt.Int(3);
    answers.lastSize = stmt.Int(4);
  }
  return CZuError::Success();
}

// Works before any settings were stored: the insert then creates the row with only the name and
// size, and later calls change last_size alone.
CZuError SiteStore::RecordBackupSetSize(const std::string& backupSet, int64_t size) {
  if (backupSet.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup set is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT INTO backup_sets(backup_set, last_size) VALUES(?1, ?2)"
      " ON CONFLICT(backup_set) DO UPDATE SET last_size = ?2");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, size);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to record the size of [%s]", backupSet.c_str());
  return CZuError::Success();
}

CZuError SiteStore::SetServerTimeOverride(int64_t seconds) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // The fixed id 1 keeps the override a single row, which GetServerTimeOverride looks up by that
  // id.
  CZuError err = stmt.Prepare("INSERT OR REPLACE INTO server_time(id, seconds) VALUES(1, ?1)");
  if (!err.IsError()) err = stmt.Bind(1, seconds);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError SiteStore::ClearServerTimeOverride() {
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("DELETE FROM server_time");
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Having no override is a success with isSet false. seconds is then left untouched, so callers
// must test isSet before using it.
CZuError SiteStore::GetServerTimeOverride(bool& isSet, int64_t& seconds) {
  isSet = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("SELECT seconds FROM server_time WHERE id = 1");
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError()) return err.Push(FX_HERE);
  if (row) {
    isSet = true;
    seconds = stmt.Int(0);
  }
  return CZuError::Success();
}
