// SiteStore: the SQL Server instances of applications and the management
// server's history of swept SQL Server logs.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Keyed by installation and application together, so application 5 of installation 1 and
// application 5 of installation 2 have separate rows. Setting the same pair again replaces its
// instance_id. A zero in any of the three is refused before the lock is taken.
CZuError SiteStore::SetSqlAppInstance(uint64_t installation, uint64_t appId,
                                      uint64_t instanceId) {
  if (installation == 0 || appId == 0 || instanceId == 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Installation, application and instance are required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT INTO sql_app_instances(installation_id, app_id, instance_id) VALUES(?1, ?2, ?3)"
      " ON CONFLICT(installation_id, app_id) DO UPDATE SET instance_id = excluded.instance_id");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(installation));
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(appId));
  if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(instanceId));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to store the SQL instance of application %llu/%llu",
                    static_cast<unsigned long long>(installation),
                    static_cast<unsigned long long>(appId));
  return CZuError::Success();
}

CZuError SiteStore::GetSqlAppInstance(uint64_t installation, uint64_t appId, bool& found,
                                      uint64_t& instanceId) {
  // Cleared before the steps that can fail, so an error leaves it false; instanceId is written
  // only when a row was found.
  found = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT instance_id FROM sql_app_instances WHERE installation_id = ?1 AND app_id = ?2");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(installation));
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(appId));
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to read the SQL instance of application %llu/%llu",
                    static_cast<unsigned long long>(installation),
                    static_cast<unsigned long long>(appId));
  if (found) instanceId = static_cast<uint64_t>(stmt.Int(0));
  return CZuError::Success();
}

// Stores the rows all or none: they share one transaction, and the first error ends the loop and
// lets txn roll back what was inserted. added counts only rows really inserted, so three rows of
// which one is ignored give 2. An empty list commits an empty transaction and gives 0.
CZuError SiteStore::RecordSqlBackups(const std::vector<SiteSqlBackup>& rows, size_t& added) {
  added = 0;
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  for (size_t i = 0; !err.IsError() && i < rows.size(); ++i) {
    const SiteSqlBackup& row = rows[i];
    // Scoped to one pass, so the statement returns to the cache at its end and the next row takes
    // it back without parsing the SQL again.
    SqlStatement add(db_, statements_.get());
    // OR IGNORE skips a row that breaks a uniqueness constraint of the table without reporting an
    // error.
    err = add.Prepare(
        "INSERT OR IGNORE INTO sql_backup_history(instance_id, db_name, first_lsn, last_lsn,"
        " job_id, app_id, afile_id, afile_group, installation_id, data_offset, recovery_model)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!err.IsError()) err = add.Bind(1, row.instanceId);
    if (!err.IsError()) err = add.Bind(2, row.dbName);
    if (!err.IsError()) err = add.Bind(3, row.firstLsn);
    if (!err.IsError()) err = add.Bind(4, row.lastLsn);
    if (!err.IsError()) err = add.Bind(5, row.jobId);
    if (!err.IsError()) err = add.Bind(6, row.appId);
    if (!err.IsError()) err = add.Bind(7, row.afileId);
    if (!err.IsError()) err = add.Bind(8, row.afileGroup);
    if (!err.IsError()) err = add.Bind(9, row.installationId);
    if (!err.IsError()) err = add.Bind(10, row.offset);
    if (!err.IsError()) err = add.Bind(11, row.recoveryModel);
    if (!err.IsError()) err = add.Run();
    // An ignored insert changes no rows, so sqlite3_changes tells it from a real one. It must be
    // read before another write runs on this connection.
    if (!err.IsError() && sqlite3_changes(db_) > 0) ++added;
  }
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError()) {
    // The counted rows are rolled back with the transaction, so the count must not survive.
    added = 0;
    return err.Push(FX_HERE, "Failed to store %zu SQL backup history rows", rows.size());
  }
  return CZuError::Success();
}

CZuError SiteStore::ListSqlBackups(const std::string& dbName, std::vector<SiteSqlBackup>& rows) {
  rows.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT instance_id, db_name, first_lsn, last_lsn, job_id, app_id, afile_id, afile_group,"
      " installation_id, data_offset, recovery_model FROM sql_backup_history"
      " WHERE ?1 = '' OR db_name = ?1 ORDER BY seq");
  // ?1 stands twice in the query and is bound once; SQLite uses the value for both.
  if (!err.IsError()) err = stmt.Bind(1, dbName);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    // Columns are read by position, so this order must follow both the SELECT list and the fields
    // of SiteSqlBackup.
    rows.push_back(SiteSqlBackup{stmt.Int(0), stmt.Text(1), stmt.Text(2), stmt.Text(3),
                                 stmt.Int(4), stmt.Int(5), stmt.Int(6), stmt.Int(7),
                                 stmt.Int(8), stmt.Int(9), stmt.Int(10)});
    err = stmt.Step(row);
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to list the SQL backup history");
  return CZuError::Success();
}
