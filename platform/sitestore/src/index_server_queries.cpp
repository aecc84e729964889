// SiteStore: which index servers serve a database.
#include "sitestore/site_store.h"
#include "sql_statement.h"

namespace {

// The row of the server columns the queries below select, in their order.
SiteIndexServer ServerRow(SqlStatement& stmt, const std::string& backupSet) {
  SiteIndexServer server;
  // The queries filter on the backup set instead of selecting it, so it comes from the argument.
  // The statement must be standing on a row when this is called.
  server.backupSet = backupSet;
  server.dbName = stmt.Text(0);
  server.engineType = static_cast<int32_t>(stmt.Int(1));
  server.serverClient = stmt.Text(2);
  server.serverName = stmt.Text(3);
  server.dbSecondId = stmt.Text(4);
  server.dbThirdId = stmt.Text(5);
  return server;
}

}  // namespace

// Backup set, database and server client are required; the other fields are stored as given. A
// dbName of "*" assigns the server to databases of the backup set that have no row of their own.
CZuError SiteStore::AssignIndexServer(const SiteIndexServer& row) {
  if (row.backupSet.empty() || row.dbName.empty() || row.serverClient.empty()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Backup set, database and server client are required");
  }
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // REPLACE deletes a clashing row and inserts a new one, which normally gets the highest rowid. A
  // reassigned server can therefore move to the end of the order that FindIndexServers returns.
  CZuError err = stmt.Prepare(
      "INSERT OR REPLACE INTO index_servers(backup_set, db_name, engine_type, server_client,"
      " server_name, db_second_id, db_third_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!err.IsError()) err = stmt.Bind(1, row.backupSet);
  if (!err.IsError()) err = stmt.Bind(2, row.dbName);
  if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(row.engineType));
  if (!err.IsError()) err = stmt.Bind(4, row.serverClient);
  if (!err.IsError()) err = stmt.Bind(5, row.serverName);
  if (!err.IsError()) err = stmt.Bind(6, row.dbSecondId);
  if (!err.IsError()) err = stmt.Bind(7, row.dbThirdId);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) {
    return err.Push(FX_HERE, "Failed to assign server [%s] to [%s:%s]", row.serverClient.c_str(),
                    row.backupSet.c_str(), row.dbName.c_str());
  }
  return CZuError::Success();
}

// Returns either the database's own servers or, if it has none, those of the "*" rows, but not a
// mix. No match at all is a success with an empty list.
CZuError SiteStore::FindIndexServers(const std::string& backupSet, const std::string& dbName,
                                     std::vector<SiteIndexServer>& rows) {
  rows.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // The database's own rows sort before the backup set's "*" rows.
  CZuError err = stmt.Prepare(
      "SELECT db_name, engine_type, server_client, server_name, db_second_id, db_third_id"
      " FROM index_servers WHERE backup_set = ?1 AND db_name IN (?2, '*')"
      " ORDER BY db_name = '*', rowid");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, dbName);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    // With two rows for sales and one for "*", both sales rows are kept and the third ends the
    // loop. With only "*" rows, the first of them is in front, so the test stays false and all are
    // kept.
    SiteIndexServer server = ServerRow(stmt, backupSet);
    // "*" rows only count when the database has none of its own.
    if (server.dbName == "*" && !rows.empty() && rows.front().dbName != "*") break;
    rows.push_back(std::move(server));
    err = stmt.Step(row);
  }
  if (err.IsError()) {
    rows.clear();
    return err.Push(FX_HERE, "Failed to look up the servers of [%s:%s]", backupSet.c_str(),
                    dbName.c_str());
  }
  return CZuError::Success();
}

// Tells whether the client is assigned as a server for any database of any backup set; one
// matching row is enough. found stays false on an error, so check the result first.
CZuError SiteStore::IsIndexServerMachine(const std::string& client, bool& found) {
  found = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("SELECT 1 FROM index_servers WHERE server_client = ?1 LIMIT 1");
  if (!err.IsError()) err = stmt.Bind(1, client);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to look up the databases served on [%s]", client.c_str());
  found = row;
  return CZuError::Success();
}
