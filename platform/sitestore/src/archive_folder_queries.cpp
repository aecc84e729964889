// SiteStore: the newest archive file of a name holding items of a folder.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Finds the closed archive file with the highest afile_id that matches a name and client and holds
// at least one item below a folder. Finding none is a success with found false and afileId 0.
CZuError SiteStore::LatestArchiveFileUnder(const std::string& name, const std::string& client,
                                           const std::string& folder, bool& found,
                                           uint64_t& afileId) {
  found = false;
  afileId = 0;
  if (name.empty() || folder.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Archive-file name and folder are required");
  // The slash keeps sibling folders out: folder a/b gives a/b/, which matches a/b/x but not
  // a/bc/x. Pass the folder without a trailing slash, as one is added regardless.
  const std::string prefix = folder + "/";
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // Comparing with substr takes the prefix literally, whereas LIKE would treat % and _ in a folder
  // name as wildcards.
  CZuError err = stmt.Prepare(
      "SELECT f.afile_id FROM archive_files f WHERE f.state = 'closed' AND f.name = ?1"
      " AND f.client = ?2 AND EXISTS (SELECT 1 FROM archive_items i WHERE"
      " i.afile_id = f.afile_id AND substr(i.path, 1, length(?3)) = ?3)"
      " ORDER BY f.afile_id DESC LIMIT 1");
  if (!err.IsError()) err = stmt.Bind(1, name);
  if (!err.IsError()) err = stmt.Bind(2, client);
  if (!err.IsError()) err = stmt.Bind(3, prefix);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to find the newest [%s] of [%s]", name.c_str(), folder.c_str());
  if (row) {
    found = true;
    afileId = static_cast<uint64_t>(stmt.Int(0));
  }
  return CZuError::Success();
}
