// SiteStore: the components of a subclient that failed extent validation.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Keeps one text of failed components per subclient, written whole and read back whole without
// being parsed. A new text replaces the old one instead of adding to it, so the caller must pass
// the full set. An empty components text is accepted and still makes a row, which
// GetFailedComponents reports as found.
CZuError SiteStore::SetFailedComponents(const std::string& subclient,
                                        const std::string& components) {
  if (subclient.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Subclient is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT OR REPLACE INTO failed_components(subclient, components) VALUES(?1, ?2)");
  if (!err.IsError()) err = stmt.Bind(1, subclient);
  if (!err.IsError()) err = stmt.Bind(2, components);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store [%s]", subclient.c_str());
  return CZuError::Success();
}

CZuError SiteStore::GetFailedComponents(const std::string& subclient, bool& found,
                                        std::string& components) {
  found = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err =
      stmt.Prepare("SELECT components FROM failed_components WHERE subclient = ?1");
  if (!err.IsError()) err = stmt.Bind(1, subclient);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read [%s]", subclient.c_str());
  // Without a row the call succeeds with found false and leaves components as the caller passed
  // it.
  if (row) {
    found = true;
    components = stmt.Text(0);
  }
  return CZuError::Success();
}
