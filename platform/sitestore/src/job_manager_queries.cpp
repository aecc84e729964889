// SiteStore: the job manager's jobs and their journal.
#include "sitestore/site_store.h"
#include "sql_statement.h"

namespace {

// Keeps one managed_jobs row per job and a journal of entries about it. ChangeManagedJob and
// RequestJobQuit check the job, update its row and append a journal entry in one transaction, so
// neither write lasts without the other. PutManagedJob and CreatePlatformJob write the row alone,
// without a journal entry. The helpers in this namespace take no lock and open no transaction: the
// public methods that call them hold mu_ and have begun one.
CZuError Unknown(const FXCodeLocation& where, uint64_t jobId) {
  return FXErrorUtil::ErrorErrNo(where, 2, "The job manager does not know job %llu",
                                 static_cast<unsigned long long>(jobId));
}

// An absent job is a success with found false, so callers test the error first and then found.
CZuError JobExists(sqlite3* db, uint64_t jobId, bool& found) {
  SqlStatement stmt(db);
  CZuError err = stmt.Prepare("SELECT 1 FROM managed_jobs WHERE job_id = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The entry lasts only once the caller's transaction commits. The insert leaves out seq, which
// SQLite assigns in rising order; ListJobEntries relies on that to return entries in the order
// they were added.
CZuError AppendEntry(sqlite3* db, uint64_t jobId, const std::string& kind,
                     const std::string& detail) {
  SqlStatement stmt(db);
  CZuError err =
      stmt.Prepare("INSERT INTO job_journal(job_id, kind, detail) VALUES(?1, ?2, ?3)");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = stmt.Bind(2, kind);
  if (!err.IsError()) err = stmt.Bind(3, detail);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace

// Replaces the whole row when the job is there already: quit request, finished mark, reference
// time and restart text all become what job carries. To change one of them and keep the others,
// use the setters below or start from what GetManagedJob returns.
CZuError SiteStore::PutManagedJob(const SiteManagedJob& job) {
  // Id 0 must stay out of the table, because ListJobEntries takes 0 to mean the entries of all
  // jobs.
  if (job.jobId == 0 || job.tokenDigest.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "A job id and a token are required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT OR REPLACE INTO managed_jobs(job_id, token_digest, client, backup_set,"
      " quit_requested, finished, reference_time, restart_info)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(job.jobId));
  if (!err.IsError()) err = stmt.Bind(2, job.tokenDigest);
  if (!err.IsError()) err = stmt.Bind(3, job.client);
  if (!err.IsError()) err = stmt.Bind(4, job.backupSet);
  if (!err.IsError()) err = stmt.Bind(5, static_cast<int64_t>(job.quitRequested ? 1 : 0));
  if (!err.IsError()) err = stmt.Bind(6, static_cast<int64_t>(job.finished ? 1 : 0));
  if (!err.IsError()) err = stmt.Bind(7, job.referenceTime);
  if (!err.IsError()) err = stmt.Bind(8, job.restartInfo);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to store managed job %llu",
                    static_cast<unsigned long long>(job.jobId));
  return CZuError::Success();
}

// Picks the id and inserts the row in one statement. MAX without GROUP BY gives one row even on an
// empty table, so the first job gets 0 + 1 = 1, and with ids 4 and 9 stored the next gets 10. The
// columns not named take their schema defaults: no quit requested, not finished, reference time 0,
// empty restart text. jobId is written only on success.
CZuError SiteStore::CreatePlatformJob(const std::string& client, const std::string& backupSet,
                                      uint64_t& jobId) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // A digest is 64 hexadecimal digits: "-" matches no token.
  CZuError err = stmt.Prepare(
      "INSERT INTO managed_jobs(job_id, token_digest, client, backup_set)"
      " SELECT COALESCE(MAX(job_id), 0) + 1, '-', ?1, ?2 FROM managed_jobs");
  if (!err.IsError()) err = stmt.Bind(1, client);
  if (!err.IsError()) err = stmt.Bind(2, backupSet);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to create a job for [%s]", client.c_str());
  // job_id is the table's INTEGER PRIMARY KEY and thus its rowid, so this is the id just chosen.
  // It has to be read before mu_ is released, since another insert on the same connection would
  // replace it.
  jobId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  return CZuError::Success();
}

// An unknown job is no error: the call succeeds with found false and job reset to its defaults, so
// nothing from an earlier use of job remains.
CZuError SiteStore::GetManagedJob(uint64_t jobId, bool& found, SiteManagedJob& job) {
  found = false;
  job = SiteManagedJob();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT token_digest, client, backup_set, quit_requested, finished, reference_time,"
      " restart_info FROM managed_jobs WHERE job_id = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to read managed job %llu",
                    static_cast<unsigned long long>(jobId));
  if (found) {
    // The SELECT does not return the id, so it comes from the argument. The column numbers below
    // follow the order of the SELECT list and have to change with it.
    job.jobId = jobId;
    job.tokenDigest = stmt.Text(0);
    job.client = stmt.Text(1);
    job.backupSet = stmt.Text(2);
    job.quitRequested = stmt.Int(3) != 0;
    job.finished = stmt.Int(4) != 0;
    job.referenceTime = stmt.Int(5);
    job.restartInfo = stmt.Text(6);
  }
  return CZuError::Success();
}

// Works on a finished job too, and may be repeated: the flag stays 1 and each call adds another
// journal entry. It does not go through ChangeManagedJob because that binds a ?2, which this
// update does not have.
CZuError SiteStore::RequestJobQuit(uint64_t jobId) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  bool found = false;
  CZuError err = txn.Begin();
  // An UPDATE that matches no row still succeeds in SQLite. Without this check, a request for an
  // unknown job would report success and leave a journal entry for a job that has no row.
  if (!err.IsError()) err = JobExists(db_, jobId, found);
  if (!err.IsError() && !found) return Unknown(FX_HERE, jobId);
  SqlStatement stmt(db_, statements_.get());
  if (!err.IsError())
    err = stmt.Prepare("UPDATE managed_jobs SET quit_requested = 1 WHERE job_id = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = stmt.Run();
  if (!err.IsError()) err = AppendEntry(db_, jobId, "quit-requested", "");
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// One state change and its journal entry; sql sets a column from ?2.
CZuError SiteStore::ChangeManagedJob(uint64_t jobId, const char* sql, const std::string& textValue,
                                     int64_t numberValue, bool useText, const std::string& kind,
                                     const std::string& detail) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  bool found = false;
  CZuError err = txn.Begin();
  if (!err.IsError()) err = JobExists(db_, jobId, found);
  if (!err.IsError() && !found) return Unknown(FX_HERE, jobId);
  SqlStatement stmt(db_, statements_.get());
  if (!err.IsError()) err = stmt.Prepare(sql);
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  // Only the value that useText selects is bound; the callers pass a filler for the other. The
  // column thus receives text or an integer, as its type wants.
  if (!err.IsError()) err = useText ? stmt.Bind(2, textValue) : stmt.Bind(2, numberValue);
  if (!err.IsError()) err = stmt.Run();
  // The job is known to exist here, so no changed row means that the WHERE clause of sql turned it
  // down, as FinishManagedJob's "finished = 0" does for a second finish. SQLite counts a matched
  // row even if its value stays the same, so updates by id alone do not end here. The count must
  // be read before AppendEntry, whose insert would set it to 1.
  if (!err.IsError() && sqlite3_changes(db_) == 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 17, "Job %llu has finished already",
                                   static_cast<unsigned long long>(jobId));
  if (!err.IsError()) err = AppendEntry(db_, jobId, kind, detail);
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to record [%s] for job %llu", kind.c_str(),
                    static_cast<unsigned long long>(jobId));
  return CZuError::Success();
}

// The text goes both into the row and into the journal, so the row holds the latest one while the
// journal keeps those it replaced.
CZuError SiteStore::SetJobRestartInfo(uint64_t jobId, const std::string& text) {
  return ChangeManagedJob(jobId, "UPDATE managed_jobs SET restart_info = ?2 WHERE job_id = ?1",
                          text, 0, true, "restart-info", text);
}

// The row takes the number and the journal its decimal text, so 90 is stored as 90 and journaled
// as "90".
CZuError SiteStore::SetJobReferenceTime(uint64_t jobId, int64_t seconds) {
  return ChangeManagedJob(jobId, "UPDATE managed_jobs SET reference_time = ?2 WHERE job_id = ?1",
                          "", seconds, false, "reference-time", std::to_string(seconds));
}

// Works once per job: the first call turns finished from 0 to 1, and a second matches no row and
// gets error 17 without a journal entry. The detail is kept only in the journal.
CZuError SiteStore::FinishManagedJob(uint64_t jobId, const std::string& detail) {
  return ChangeManagedJob(
      jobId, "UPDATE managed_jobs SET finished = ?2 WHERE job_id = ?1 AND finished = 0", "", 1,
      false, "finished", detail);
}

// Adds to the journal and leaves the job's row as it is. The finished mark is not looked at, so a
// finished job still accepts entries.
CZuError SiteStore::RecordJobEntry(uint64_t jobId, const std::string& kind,
                                   const std::string& detail) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  bool found = false;
  CZuError err = txn.Begin();
  if (!err.IsError()) err = JobExists(db_, jobId, found);
  if (!err.IsError() && !found) return Unknown(FX_HERE, jobId);
  if (!err.IsError()) err = AppendEntry(db_, jobId, kind, detail);
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to record [%s] for job %llu", kind.c_str(),
                    static_cast<unsigned long long>(jobId));
  return CZuError::Success();
}

// With jobId 0 the first half of the WHERE clause holds for each row and the whole journal comes
// back; with 7, only the entries of job 7. Unlike the writers, it treats an unknown job as success
// with an empty list.
CZuError SiteStore::ListJobEntries(uint64_t jobId, std::vector<SiteJobEntry>& entries) {
  entries.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT seq, job_id, kind, detail FROM job_journal WHERE ?1 = 0 OR job_id = ?1"
      " ORDER BY seq");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    SiteJobEntry entry;
    entry.seq = stmt.Int(0);
    entry.jobId = static_cast<uint64_t>(stmt.Int(1));
    entry.kind = stmt.Text(2);
    entry.detail = stmt.Text(3);
    entries.push_back(std::move(entry));
    err = stmt.Step(row);
  }
  if (err.IsError()) {
    // Drops the entries read before the failure, so that a part of the journal cannot pass for all
    // of it.
    entries.clear();
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}
