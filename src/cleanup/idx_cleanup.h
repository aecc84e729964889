// IdxCleanup: the worker of one index-cache cleanup request. It runs up to
// five passes over this machine's index cache, each deciding every item it
// lists once: removed ("Cleaned") or kept ("Active"), with a reason, in one
// decision line of the "IndexCacheCleanup" log (cleanup_log.h); it removes
// cache content, never writes it. An item is removed only on a rule's order
// (an action log's removal is announced, "Cleaning Action log [...] for
// reason [...].", before its first file goes, so a removal a crash cuts
// keeps its reason); an item whose state cannot be read (times, identifiers,
// its backup set's index servers when site.db cannot be asked) is kept with
// the error as its reason. No walk or removal follows a symbolic link.
//
// Ownership and threads: one worker per request, used by the request's
// thread only; it keeps nothing between requests. The passes (their order
// in cleanup_sequence.h) hand results on through the worker (database pass
// -> examined databases and their properties -> action-log pass -> running
// jobs -> report and temporary passes). Locks: none of its own.
// Failures: a pass returns an error only when it cannot start (settings
// and directories, listing, central-server queries); then nothing of that
// pass's decisions is made.
//
// The processor (service ProcessCleanupReq, on the general pool) runs the
// worker of one Indexing::IndexCacheCleanupReq; nothing is sent back. A job
// log directory of a job that a rebuild of any database of its backup set
// still has to push is kept before the job-commit rules (it may be being
// restored or copied), so is one whose logs are still to be delivered to an
// index server (shipping/held_job_logs.h HasUndelivered, asked through
// cleanup_request.h), and so is one of a running job (it writes its
// job-commit files while it archives); the running jobs are asked after the
// directories are listed. A job log directory that has a job-commit file is
// decided one database folder at a time, each by its own job-commit file
// and its own index (one decision line each), and goes whole once each of
// its database folders went; a folder without one, of a job no longer
// running, goes. "Backup set deleted" means the site was asked and lists no
// index server (IsNoIndexServerKnown). The service's own entries of the
// temporary folder (indexutils/cache_names.h) are never removed. A listing of
// a folder that fails keeps the folder with the error, never taken for empty.
// "Now" is the clock seam's calendar time, and an absent retention key
// removes nothing by age.
//
// Layout as this cache has it: a job log directory JobLogs/<hubgroup>/<backup
// set>/<job> has its job id in the leading digits of its name, and a
// job-commit file in each database folder the job's archive committed (the
// one named after the backup set, else the first in name order, names the
// directory in a decision on it whole); database names are the database
// folders' own (site.db lists index servers per backup set and database); reports are
// Reports/<installation id>/<backup set>/<job>, maintenance entries
// Maintenance/<installation id>/<backup set>, the folders the legacy
// collector packs: one layout (indexutils/set_data_layout.h) builds the
// collector's paths and reads the cleanup's, and a path outside it (an
// installation id that is not digits) is no item of the passes. The site's
// checkpoint-details answer to a database key carries the index's checkpoint
// ("IdxCheckPoint_" and the key) and the backup set's playback entry (keyed
// by the bare backup set, which the playback rule of application types 137
// and 139 reads).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cleanup/cleanup_log.h"
#include "cleanup/cleanup_request.h"
#include "common/db_keys.h"
#include "foundation/error.h"
#include "indexutils/idx_db_info_cache.h"
#include "messages/message_classes.h"

namespace I2 {

class IdxCleanup {
 public:
  explicit IdxCleanup(const CleanupRequest& request);
  IdxCleanup(const IdxCleanup&) = delete;
  IdxCleanup& operator=(const IdxCleanup&) = delete;

  // Fills what is still empty of the host name and the index, log and
  // reports directories.
  CZuError init();

  // The database pass over indexDirectory (an absolute path).
  CZuError doDbCleanup(const std::string& indexDirectory);
  // The action-log pass over the job log directories.
  CZuError doLogCleanup();
  // The report pass.
  CZuError doReportCleanup();
  // The temporary folder pass.
  CZuError doTempCleanup();
  // The maintenance folder pass.
  CZuError doMaintenanceFolderCleanup();

  // Whether the index of (backupSet, dbName) served by indexServer is
  // checkpointed at or after the job, by that database's own properties
  // (the database pass's) or site.db. why: empty, or the reason when no
  // checkpoint of the database is known at all (the result is then false).
  bool IsJobCheckpointed(const std::string& backupSet, const std::string& dbName,
                         const std::string& appGuid, uint64_t jobId, uint64_t jobTime,
                         const std::string& indexServer, std::string* why = nullptr);
  // The playback rule of application types 137 and 139.
  CZuError doLogCleanupForExch(const DbIdentifier& ids, const Indexing::JobCommit& jobCommit,
                               bool& remove, std::string& reason);
  static bool isExchangeRecoveryPoint(const std::string& name);

  // Every line of the cleanup log, whatever its level, is also given here.
  CleanupLog& Log() { return log_; }

 private:
  struct Decision {
    bool remove = false;
    std::string reason;
  };
  // The decision on one database folder of a job log directory, under the
  // database name its decision line gives.
  struct FolderDecision {
    std::string folder;
    std::string dbName;
    Decision d;
  };

  ForcedTarget Target() const;
  bool QuitRequested() const { return request_.quitRequested && request_.quitRequested(); }
  CZuError LookupServer(const std::string& backupSet, const std::string& dbName,
                        std::string& serverName);
  CZuError LoadRunningJobs();
  bool IsJobRunning(uint64_t jobId);

  void DecideDatabase(const std::string& backupSet, const std::string& dbPath,
                      const ForcedTarget& target, int64_t cutoff, bool alt, Decision& d);
  // d decides the whole directory when folders stays empty; else each of
  // its database folders is decided on its own.
  void DecideJobLogDir(const std::string& path, DbIdentifier& ids,
                       const ForcedTarget& target, int expirationDays,
                       std::optional<int> cloudDays, Decision& d,
                       std::vector<FolderDecision>& folders);
  void DecideDbFolder(const std::string& path, const std::string& dbFolder,
                      const DbIdentifier& jobIds, const ForcedTarget& target,
                      int expirationDays, FolderDecision& folder);
  // True while a rebuild still has to push the job of ids (backup set
  // id1, job id5).
  bool HeldByRebuild(const DbIdentifier& ids) const;
  // Removes path when d says so and no rebuild holds the job now, and logs
  // the decision line; true when it was removed.
  bool ConcludeJobLogItem(const std::string& path, const DbIdentifier& ids, Decision& d);

  CleanupRequest request_;
  CleanupLog log_;
  std::string hostName_;
  std::string indexDir_;
  std::string logDir_;
  std::string reportsDir_;
  Utils::IdxDbInfoCache dbInfo_;
  // By backup set, database and application; properties by
  // "<backup set>:<database>".
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> checkpointTimes_;
  std::map<std::string, Indexing::DbProps> dbProps_;
  JobManager::GetRunningJobsIdList runningJobs_;
  Indexing::GetCheckPointJobDetails checkpointDetails_;
  std::map<std::string, bool> archiveIndexDisabled_;
  std::vector<std::string> examinedDbs_;
};

}  // namespace I2
