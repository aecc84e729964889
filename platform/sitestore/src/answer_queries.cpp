// SiteStore: the central server's answers about backup sets and its time.
#include "sitestore/site_store.h"
#include "sql_statement.h"

CZuError SiteStore::SetBackupSetAnswers(const std::string& backupSet,
                                        const SiteBackupSetAnswers& answers) {
  if (backupSet.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup set is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT OR REPLACE INTO backup_sets(backup_set, use_alt_db_name, use_server_time)"
      " VALUES(?1, ?2, ?3)");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(answers.useAltDbName ? 1 : 0));
  if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(answers.useServerTime ? 1 : 0));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store [%s]", backupSet.c_str());
  return CZuError::Success();
}

CZuError SiteStore::GetBackupSetAnswers(const std::string& backupSet,
                                        SiteBackupSetAnswers& answers) {
  answers = SiteBackupSetAnswers();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT use_alt_db_name, use_server_time FROM backup_sets WHERE backup_set = ?1");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read [%s]", backupSet.c_str());
  if (row) {
    answers.useAltDbName = stmt.Int(0) != 0;
    answers.useServerTime = stmt.Int(1) != 0;
  }
  return CZuError::Success();
}

CZuError SiteStore::SetServerTimeOverride(int64_t seconds) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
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
