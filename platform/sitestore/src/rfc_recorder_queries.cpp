// SiteStore: which storage server recorded the remote file cache of a job.
#include <map>

#include "sitestore/site_store.h"
#include "sql_statement.h"

// Records which storage servers hold the remote file cache of a job and answers the reverse
// question for a set of jobs. RecordRfcCache adds one pair of job and server; a pair already there
// is left alone and counts as success. A job can have several servers. ListRfcRecorders looks up
// each job and groups the jobs by server.
CZuError SiteStore::RecordRfcCache(uint64_t jobId, const std::string& server) {
  if (server.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No storage server named for job %llu",
                                   static_cast<unsigned long long>(jobId));
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err =
      stmt.Prepare("INSERT OR IGNORE INTO rfc_recorders(job_id, server) VALUES(?1, ?2)");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = stmt.Bind(2, server);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to record the cache recorder of job %llu",
                    static_cast<unsigned long long>(jobId));
  return CZuError::Success();
}

// Turns the rows around: if job 1 has servers A and B and job 2 has B, the result is A with 1 and
// B with 1 and 2. A job without a recorder appears nowhere, and an id given twice is listed twice
// under its servers.
CZuError SiteStore::ListRfcRecorders(const std::vector<uint64_t>& jobIds,
                                     std::vector<SiteRfcRecorder>& servers) {
  servers.clear();
  // The map brings together the jobs of one server across the separate queries and sorts the
  // servers by name; within a server the jobs keep the order of jobIds.
  std::map<std::string, std::vector<uint64_t>> byServer;
  std::lock_guard<std::mutex> guard(mu_);
  CZuError err;
  for (uint64_t jobId : jobIds) {
    SqlStatement stmt(db_, statements_.get());
    err = stmt.Prepare("SELECT server FROM rfc_recorders WHERE job_id = ?1 ORDER BY server");
    if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
    bool row = false;
    if (!err.IsError()) err = stmt.Step(row);
    while (!err.IsError() && row) {
      byServer[stmt.Text(0)].push_back(jobId);
      err = stmt.Step(row);
    }
    if (err.IsError())
      return err.Push(FX_HERE, "Failed to list the cache recorders of job %llu",
                      static_cast<unsigned long long>(jobId));
  }
  // Runs only after all lookups have succeeded, so a failure leaves the caller's list empty and
  // not partly filled.
  for (auto& [server, ids] : byServer) servers.push_back(SiteRfcRecorder{server, std::move(ids)});
  return CZuError::Success();
}
