// SiteStore: the backup jobs, per machine they reserved, and their state.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Keeps the state of backup jobs in the jobs table, one row per job and client, so a job on three
// machines has three rows. PutJob writes one such row and replaces an earlier one whole.
// ListRunningJobs selects by client, while SetJobState and GetJobState go by job id and so cover
// all the job's machines together. The methods hold mu_ while they use the shared database
// connection.
CZuError SiteStore::PutJob(const SiteJob& job) {
  if (job.client.empty() || job.backupSet.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Client and backup set are required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT OR REPLACE INTO jobs(job_id, client, backup_set, app_type, status, alt_db_name,"
      " job_attribute) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(job.jobId));
  if (!err.IsError()) err = stmt.Bind(2, job.client);
  if (!err.IsError()) err = stmt.Bind(3, job.backupSet);
  if (!err.IsError()) err = stmt.Bind(4, static_cast<int64_t>(job.appType));
  // The table's CHECK accepts only these two words, and the other queries compare against them, so
  // the spelling must stay the same in all of them.
  if (!err.IsError()) err = stmt.Bind(5, std::string(job.running ? "running" : "done"));
  if (!err.IsError()) err = stmt.Bind(6, job.altDbName);
  if (!err.IsError()) err = stmt.Bind(7, static_cast<int64_t>(job.jobAttribute));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) {
    return err.Push(FX_HERE, "Failed to store job %llu of [%s]",
                    static_cast<unsigned long long>(job.jobId), job.client.c_str());
  }
  return CZuError::Success();
}

// A client without running jobs, or one not known at all, gives an empty list and success.
CZuError SiteStore::ListRunningJobs(const std::string& client, std::vector<SiteJob>& jobs) {
  jobs.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT job_id, backup_set, app_type, alt_db_name, job_attribute FROM jobs"
      " WHERE client = ?1 AND status = 'running' ORDER BY job_id");
  if (!err.IsError()) err = stmt.Bind(1, client);
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    SiteJob job;
    job.jobId = static_cast<uint64_t>(stmt.Int(0));
    // The WHERE clause has fixed the client, so it is taken from the argument instead of being
    // read from each row.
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

// Sets all machines of the job at once and counts only rows whose state differs. With rows
// running, running and done, a call with running false gives changed 2, and the same call again
// gives 0. An unknown job gives 0 as well; GetJobState tells the two cases apart.
CZuError SiteStore::SetJobState(uint64_t jobId, bool running, size_t& changed) {
  changed = 0;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("UPDATE jobs SET status = ?2 WHERE job_id = ?1 AND status <> ?2");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = stmt.Bind(2, std::string(running ? "running" : "done"));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) {
    return err.Push(FX_HERE, "Failed to record job %llu %s",
                    static_cast<unsigned long long>(jobId), running ? "running" : "done");
  }
  // SQLite keeps this count for the latest change on the connection, so it is read while mu_ is
  // still held.
  changed = static_cast<size_t>(sqlite3_changes(db_));
  return CZuError::Success();
}

// Sums up the job's rows: it is known if it has a row, and running as long as one machine still
// runs. With one row running and one done, the query gives 2 and 1, so both flags are true.
CZuError SiteStore::GetJobState(uint64_t jobId, bool& known, bool& running) {
  known = running = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // The comparison yields 1 or 0, so SUM counts the running rows. Over no rows SUM is NULL, which
  // COALESCE turns into 0, so an unknown job reads as neither known nor running.
  CZuError err = stmt.Prepare(
      "SELECT COUNT(*), COALESCE(SUM(status = 'running'), 0) FROM jobs WHERE job_id = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to read the state of job %llu",
                    static_cast<unsigned long long>(jobId));
  known = row && stmt.Int(0) > 0;
  running = row && stmt.Int(1) > 0;
  return CZuError::Success();
}
