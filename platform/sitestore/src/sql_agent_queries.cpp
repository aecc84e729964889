// SiteStore: the SQL agent's instances and the client ids of machines.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Inserts the name, or replaces the one stored under the same id: setting 7 to A and then to B
// leaves one row, 7 with B. Each step runs only while err is clear, so the first failure is the
// one returned.
CZuError SiteStore::SetSqlInstance(uint64_t instanceId, const std::string& name) {
  if (instanceId == 0 || name.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Instance id and name are required");
  // The guard is declared before stmt, so stmt is destroyed first and goes back to the cache while
  // the lock is still held.
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT INTO sql_instances(instance_id, name) VALUES(?1, ?2)"
      " ON CONFLICT(instance_id) DO UPDATE SET name = excluded.name");
  // SQLite integers are signed, so an id above 2^63-1 is stored as a negative number; 2^64-1
  // becomes -1. GetSqlInstance casts the same way, so its lookup matches.
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(instanceId));
  if (!err.IsError()) err = stmt.Bind(2, name);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store SQL instance %llu",
                                     static_cast<unsigned long long>(instanceId));
  return CZuError::Success();
}

// An unknown id is a success with found false, and name then keeps the caller's value.
CZuError SiteStore::GetSqlInstance(uint64_t instanceId, bool& found, std::string& name) {
  found = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("SELECT name FROM sql_instances WHERE instance_id = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(instanceId));
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read SQL instance %llu",
                                     static_cast<unsigned long long>(instanceId));
  if (found) name = stmt.Text(0);
  return CZuError::Success();
}

// Keeps one row per client: a second call for the same name replaces its id.
CZuError SiteStore::SetClientId(const std::string& client, uint64_t clientId) {
  if (client.empty() || clientId == 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Client and id are required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT INTO client_ids(client, client_id) VALUES(?1, ?2)"
      " ON CONFLICT(client) DO UPDATE SET client_id = excluded.client_id");
  if (!err.IsError()) err = stmt.Bind(1, client);
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(clientId));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store the id of client [%s]", client.c_str());
  return CZuError::Success();
}

CZuError SiteStore::GetClientId(const std::string& client, bool& found, uint64_t& clientId) {
  found = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("SELECT client_id FROM client_ids WHERE client = ?1");
  if (!err.IsError()) err = stmt.Bind(1, client);
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read the id of client [%s]", client.c_str());
  // Undoes the cast of SetClientId, so a stored -1 reads back as 2^64-1; clientId is untouched
  // when no row matched.
  if (found) clientId = static_cast<uint64_t>(stmt.Int(0));
  return CZuError::Success();
}
