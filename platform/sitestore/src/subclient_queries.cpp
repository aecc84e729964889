// SiteStore: the subclients of backup sets.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Replaces the whole list of one backup set: the old rows are deleted and the new ones inserted in
// one transaction, with Commit reached only when each step before it succeeded. An empty folders
// list is valid and leaves the set without subclients.
CZuError SiteStore::SetSubclients(const std::string& backupSet,
                                  const std::vector<std::string>& folders,
                                  const std::vector<uint32_t>& appIds) {
  if (backupSet.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "A backup set is required");
  // Ids are optional, but when given they pair with folders by index, so 2 ids for 3 folders is
  // refused before the database is touched.
  if (!appIds.empty() && appIds.size() != folders.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%zu application ids for %zu subclients",
                                   appIds.size(), folders.size());
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  if (!err.IsError()) {
    SqlStatement clear(db_, statements_.get());
    err = clear.Prepare("DELETE FROM subclients WHERE backup_set = ?1");
    if (!err.IsError()) err = clear.Bind(1, backupSet);
    if (!err.IsError()) err = clear.Run();
  }
  // The index becomes the position column, which is how ListSubclients gives the folders back in
  // the caller's order.
  for (size_t i = 0; !err.IsError() && i < folders.size(); ++i) {
    SqlStatement add(db_, statements_.get());
    err = add.Prepare(
        "INSERT INTO subclients(backup_set, position, folder, app_id) VALUES(?1, ?2, ?3, ?4)");
    if (!err.IsError()) err = add.Bind(1, backupSet);
    if (!err.IsError()) err = add.Bind(2, static_cast<int64_t>(i));
    if (!err.IsError()) err = add.Bind(3, folders[i]);
    // Without ids -1 is stored. FindSubclientByAppId binds a widened uint32_t, which is never
    // negative, so it can't match such a row.
    if (!err.IsError())
      err = add.Bind(4, appIds.empty() ? int64_t{-1} : static_cast<int64_t>(appIds[i]));
    if (!err.IsError()) err = add.Run();
  }
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to store the subclients of [%s]", backupSet.c_str());
  return CZuError::Success();
}

// An unknown backup set is no error: it gives an empty list. After a failed step, folders may
// still hold the rows read before it.
CZuError SiteStore::ListSubclients(const std::string& backupSet,
                                   std::vector<std::string>& folders) {
  folders.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err =
      stmt.Prepare("SELECT folder FROM subclients WHERE backup_set = ?1 ORDER BY position");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  bool row = false;
  while (!err.IsError()) {
    err = stmt.Step(row);
    if (err.IsError() || !row) break;
    folders.push_back(stmt.Text(0));
  }
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to read the subclients of [%s]", backupSet.c_str());
  return CZuError::Success();
}

// No match is a success with found false and both strings empty. When several subclients share an
// id, the ORDER BY makes the choice stable: lowest backup_set first, then lowest position.
CZuError SiteStore::FindSubclientByAppId(uint32_t appId, bool& found, std::string& backupSet,
                                         std::string& folder) {
  found = false;
  backupSet.clear();
  folder.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT backup_set, folder FROM subclients WHERE app_id = ?1"
      " ORDER BY backup_set, position LIMIT 1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(appId));
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to find the subclient of application [%u]", appId);
  if (row) {
    found = true;
    backupSet = stmt.Text(0);
    folder = stmt.Text(1);
  }
  return CZuError::Success();
}
