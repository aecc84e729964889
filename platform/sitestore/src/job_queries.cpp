// SiteStore: the jobs that reserved machines; their state is the job
// manager's (managed_jobs).
#include "sitestore/site_store.h"
#include "sql_statement.h"

CZuError SiteStore::PutJob(const SiteJob& job) {
  if (job.client.empty() || job.backupSet.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Client and backup set are required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  SqlStatement reserve(db_, statements_.get());
  if (!err.IsError())
    err = reserve.Prepare(
        "INSERT OR REPLACE INTO jobs(job_id, client, backup_set, app_type, alt_db_name,"
        " job_attribute) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!err.IsError()) err = reserve.Bind(1, static_cast<int64_t>(job.jobId));
  if (!err.IsError()) err = reserve.Bind(2, job.client);
  if (!err.IsError()) err = reserve.Bind(3, job.backupSet);
  if (!err.IsError()) err = reserve.Bind(4, static_cast<int64_t>(job.appType));
  if (!err.IsError()) err = reserve.Bind(5, job.altDbName);
  if (!err.IsError()) err = reserve.Bind(6, static_cast<int64_t>(job.jobAttribute));
  if (!err.IsError()) err = reserve.Run();
  // A job the job manager does not know yet becomes one of its own ("-"
  // matches no token); one it knows keeps its state unless this ends it.
  SqlStatement known(db_, statements_.get());
  if (!err.IsError())
    err = known.Prepare(
        "INSERT OR IGNORE INTO managed_jobs(job_id, token_digest, client, backup_set, finished)"
        " VALUES(?1, '-', ?2, ?3, ?4)");
  if (!err.IsError()) err = known.Bind(1, static_cast<int64_t>(job.jobId));
  if (!err.IsError()) err = known.Bind(2, job.client);
  if (!err.IsError()) err = known.Bind(3, job.backupSet);
  if (!err.IsError()) err = known.Bind(4, static_cast<int64_t>(job.running ? 0 : 1));
  if (!err.IsError()) err = known.Run();
  if (!err.IsError() && !job.running) {
    SqlStatement finish(db_, statements_.get());
    err = finish.Prepare("UPDATE managed_jobs SET finished = 1 WHERE job_id = ?1");
    if (!err.IsError()) err = finish.Bind(1, static_cast<int64_t>(job.jobId));
    if (!err.IsError()) err = finish.Run();
  }
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError()) {
    return err.Push(FX_HERE, "Failed to store job %llu of [%s]",
                    static_cast<unsigned long long>(job.jobId), job.client.c_str());
  }
  return CZuError::Success();
}

CZuError SiteStore::ListRunningJobs(const std::string& client, std::vector<SiteJob>& jobs) {
  jobs.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT j.job_id, j.backup_set, j.app_type, j.alt_db_name, j.job_attribute FROM jobs j"
      " JOIN managed_jobs m ON m.job_id = j.job_id"
      " WHERE j.client = ?1 AND m.finished = 0 ORDER BY j.job_id");
  if (!err.IsError()) err = stmt.Bind(1, client);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    SiteJob job;
    job.jobId = static_cast<uint64_t>(stmt.Int(0));
    job.client = client;
    job.backupSet = stmt.Text(1);
    job.appType = static_cast<uint32_t>(stmt.Int(2));
    job.altDbName = stmt.Text(3);
    job.jobAttribute = static_cast<uint32_t>(stmt.Int(4));
    jobs.push_back(std::move(job));
    err = stmt.Step(row);
  }
  if (err.IsError()) {
    jobs.clear();
    return err.Push(FX_HERE, "Failed to list the running jobs of [%s]", client.c_str());
  }
  return CZuError::Success();
}
