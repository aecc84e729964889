// SiteStore: the archive files that hold an index database's live logs.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Remembers which archive files hold the live logs of an index database, each with the time it was
// recorded. AddLiveLogsArchiveFile adds a file or renews its time, and ListLiveLogsArchiveFiles
// returns the ids from a given time on, oldest first. Backup set, database and file id together
// identify a row, so one file may be recorded for several databases.
CZuError SiteStore::AddLiveLogsArchiveFile(const std::string& backupSet,
                                           const std::string& dbName, uint64_t afileId,
                                           int64_t recordedAt) {
  if (backupSet.empty() || dbName.empty() || afileId == 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Backup set, database and archive file are required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // A file given again keeps its single row and takes the new time, even an earlier one. Recorded
  // at 100 and then at 80, it is no longer listed from 90 on.
  CZuError err = stmt.Prepare(
      "INSERT INTO live_logs_archive_files(backup_set, db_name, afile_id, recorded_at)"
      " VALUES(?1, ?2, ?3, ?4) ON CONFLICT(backup_set, db_name, afile_id) DO UPDATE SET"
      " recorded_at = excluded.recorded_at");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, dbName);
  if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(afileId));
  if (!err.IsError()) err = stmt.Bind(4, recordedAt);
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to record the live-logs archive file of [%s:%s]",
                    backupSet.c_str(), dbName.c_str());
  return CZuError::Success();
}

// The start time is included: with files recorded at 100, 200 and 200, a fromTime of 200 returns
// the last two. The file id orders those with equal times, which keeps the result stable between
// calls.
CZuError SiteStore::ListLiveLogsArchiveFiles(const std::string& backupSet,
                                             const std::string& dbName, int64_t fromTime,
                                             std::vector<uint64_t>& afileIds) {
  afileIds.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT afile_id FROM live_logs_archive_files"
      " WHERE backup_set = ?1 AND db_name = ?2 AND recorded_at >= ?3"
      " ORDER BY recorded_at, afile_id");
  if (!err.IsError()) err = stmt.Bind(1, backupSet);
  if (!err.IsError()) err = stmt.Bind(2, dbName);
  if (!err.IsError()) err = stmt.Bind(3, fromTime);
  // The initial true does not stand for a row: Step sets the variable before it is tested. The
  // loop ends at an error or at the first step without a row, so an empty result adds nothing.
  for (bool row = true; !err.IsError();) {
    err = stmt.Step(row);
    if (err.IsError() || !row) break;
    afileIds.push_back(static_cast<uint64_t>(stmt.Int(0)));
  }
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to list the live-logs archive files of [%s:%s]",
                    backupSet.c_str(), dbName.c_str());
  return CZuError::Success();
}
