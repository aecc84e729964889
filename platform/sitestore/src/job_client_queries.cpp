// SiteStore: which data movers a job reserved.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Reads the client column of the jobs rows of one job, sorted by name. The table's key is job and
// client together, so no name comes twice. An unknown job gives an empty list and success; a
// failed read also leaves the list empty.
CZuError SiteStore::ListJobClients(uint64_t jobId, std::vector<std::string>& clients) {
  clients.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("SELECT client FROM jobs WHERE job_id = ?1 ORDER BY client");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    clients.push_back(stmt.Text(0));
    err = stmt.Step(row);
  }
  if (err.IsError()) {
    clients.clear();
    return err.Push(FX_HERE, "Failed to list the clients of job %llu",
                    static_cast<unsigned long long>(jobId));
  }
  return CZuError::Success();
}
