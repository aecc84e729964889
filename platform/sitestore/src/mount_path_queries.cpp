// SiteStore: the archive manager's mount paths of applications.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Keeps the mount paths of each application, numbered within that application, so two applications
// may both have a path 1. AddMountPath overwrites the path whose id it is given, or chooses the
// next id when pathId is 0 and returns it in path. ListMountPaths reads them back in id order.
CZuError SiteStore::AddMountPath(uint64_t appId, SiteMountPath& path) {
  if (path.directory.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "A mount path directory is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  // The next id is the application's highest plus one: 1 for its first path, 6 after 1, 2 and 5.
  // The lookup shares the lock and the transaction with the insert. If another thread took the
  // same number in between, the upsert below would overwrite its path instead of failing.
  if (!err.IsError() && path.pathId == 0) {
    SqlStatement next(db_, statements_.get());
    err = next.Prepare(
        "SELECT COALESCE(MAX(path_id), 0) + 1 FROM subclient_mount_paths WHERE app_id = ?1");
    bool row = false;
    if (!err.IsError()) err = next.Bind(1, static_cast<int64_t>(appId));
    if (!err.IsError()) err = next.Step(row);
    // The caller's path receives the id before the commit, so it names a stored path only when the
    // call returns success.
    if (!err.IsError() && row) path.pathId = next.Int(0);
  }
  if (!err.IsError()) {
    SqlStatement add(db_, statements_.get());
    // On a known id the directory, status and mover client are all replaced, so the caller has to
    // fill in each of them, even to change one.
    err = add.Prepare(
        "INSERT INTO subclient_mount_paths(app_id, path_id, directory, status, mover_client_id)"
        " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(app_id, path_id) DO UPDATE SET"
        " directory = excluded.directory, status = excluded.status,"
        " mover_client_id = excluded.mover_client_id");
    if (!err.IsError()) err = add.Bind(1, static_cast<int64_t>(appId));
    if (!err.IsError()) err = add.Bind(2, path.pathId);
    if (!err.IsError()) err = add.Bind(3, path.directory);
    if (!err.IsError()) err = add.Bind(4, path.status);
    if (!err.IsError()) err = add.Bind(5, static_cast<int64_t>(path.moverClientId));
    if (!err.IsError()) err = add.Run();
  }
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to store a mount path of application [%llu]",
                    static_cast<unsigned long long>(appId));
  return CZuError::Success();
}

// An application without mount paths gives an empty list and success.
CZuError SiteStore::ListMountPaths(uint64_t appId, std::vector<SiteMountPath>& paths) {
  paths.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT path_id, directory, status, mover_client_id FROM subclient_mount_paths"
      " WHERE app_id = ?1 ORDER BY path_id");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(appId));
  bool row = false;
  while (!err.IsError()) {
    err = stmt.Step(row);
    // Leaves before the columns are read, because after a step without a row there is nothing to
    // read.
    if (err.IsError() || !row) break;
    SiteMountPath path;
    path.pathId = stmt.Int(0);
    path.directory = stmt.Text(1);
    path.status = stmt.Int(2);
    path.moverClientId = static_cast<uint64_t>(stmt.Int(3));
    paths.push_back(path);
  }
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to read the mount paths of application [%llu]",
                    static_cast<unsigned long long>(appId));
  return CZuError::Success();
}
