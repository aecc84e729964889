// SiteStore: the central server's answers that the index-cache cleanup asks
// for (index servers of a backup set, disabled archive indexes, checkpoint
// details, running jobs).
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Answers lookups about index servers, disabled archive indexes, checkpoint times and running
// jobs, and stores the disabled marks and checkpoint times. An absent row is an ordinary answer,
// given as a false flag or an empty list with success. Each method does its database work in one
// hold of mu_, and the lists are emptied when reading fails midway.
CZuError SiteStore::HasAnyIndexServer(const std::string& backupSet, bool& found) {
  found = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("SELECT 1 FROM index_servers WHERE backup_set = ?1 LIMIT 1");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to look up the servers of [%s]", backupSet.c_str());
  // Set only after the error check, so found stays false when the lookup fails. A row for any
  // database counts, including one named "*".
  found = row;
  return CZuError::Success();
}

// Returns the assignments as stored, for all databases of the backup set and in rowid order.
// Unlike FindIndexServers, it does not let a database's own rows hide the "*" rows.
CZuError SiteStore::ListIndexServersOfBackupSet(const std::string& backupSet,
                                                std::vector<SiteIndexServer>& rows) {
  rows.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT db_name, engine_type, server_client, server_name, db_second_id, db_third_id"
      " FROM index_servers WHERE backup_set = ?1 ORDER BY rowid");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    SiteIndexServer server;
    // The backup set is not among the selected columns; the query filters on it, so the argument
    // supplies it.
    server.backupSet = backupSet;
    server.dbName = stmt.Text(0);
    server.engineType = static_cast<int32_t>(stmt.Int(1));
    server.serverClient = stmt.Text(2);
    server.serverName = stmt.Text(3);
    server.dbSecondId = stmt.Text(4);
    server.dbThirdId = stmt.Text(5);
    rows.push_back(std::move(server));
    err = stmt.Step(row);
  }
  if (err.IsError()) {
    rows.clear();
    return err.Push(FX_HERE, "Failed to list the servers of [%s]", backupSet.c_str());
  }
  return CZuError::Success();
}

// The presence of a row is the whole mark: disabling inserts the backup set and enabling deletes
// it. Enabling one that was not disabled deletes nothing and still succeeds.
CZuError SiteStore::SetArchiveIndexDisabled(const std::string& backupSet, bool disabled) {
  if (backupSet.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup set is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(disabled
                                  ? "INSERT OR REPLACE INTO archive_index_disabled(backup_set)"
                                    " VALUES(?1)"
                                  : "DELETE FROM archive_index_disabled WHERE backup_set = ?1");
  // Both statements use ?1 for the backup set, so one bind serves either branch.
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store [%s]", backupSet.c_str());
  return CZuError::Success();
}

// A backup set never marked counts as enabled. On an error disabled is false too, so check the
// returned error before relying on it.
CZuError SiteStore::IsArchiveIndexDisabled(const std::string& backupSet, bool& disabled) {
  disabled = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("SELECT 1 FROM archive_index_disabled WHERE backup_set = ?1");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read [%s]", backupSet.c_str());
  disabled = row;
  return CZuError::Success();
}

// Stores one time per key; INSERT OR REPLACE lets a later time take the place of the earlier one.
CZuError SiteStore::SetCheckpointDetail(const std::string& key, int64_t seconds) {
  if (key.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Checkpoint key is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT OR REPLACE INTO checkpoint_details(detail_key, detail_time) VALUES(?1, ?2)");
  if (!err.IsError()) err = stmt.Bind(1, key);
  if (!err.IsError()) err = stmt.Bind(2, seconds);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store [%s]", key.c_str());
  return CZuError::Success();
}

// seconds is written only when a row exists. Otherwise it keeps the caller's value, so a stored
// time of 0 and a missing key differ only in found.
CZuError SiteStore::GetCheckpointDetail(const std::string& key, bool& found, int64_t& seconds) {
  found = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err =
      stmt.Prepare("SELECT detail_time FROM checkpoint_details WHERE detail_key = ?1");
  if (!err.IsError()) err = stmt.Bind(1, key);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read [%s]", key.c_str());
  if (row) {
    found = true;
    seconds = stmt.Int(0);
  }
  return CZuError::Success();
}

// Lists the ids in ascending order. DISTINCT folds several running rows of one job into a single
// id: rows for jobs 5, 3 and 5 give 3 and 5.
CZuError SiteStore::ListRunningJobIds(std::vector<uint64_t>& jobIds) {
  jobIds.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT DISTINCT job_id FROM jobs WHERE status = 'running' ORDER BY job_id");
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    jobIds.push_back(static_cast<uint64_t>(stmt.Int(0)));
    err = stmt.Step(row);
  }
  // A partial list would make running jobs look finished, so it is emptied and the error returned.
  if (err.IsError()) {
    jobIds.clear();
    return err.Push(FX_HERE, "Failed to list the running jobs");
  }
  return CZuError::Success();
}
