/*
 * Measures the index cache on disk and looks for jobs with an unusual number of logs.
 * StatCollectForIndex gathers the figures of one database for its caller, CalculateLoadMetrics
 * totals the whole cache, and JobStatsAnomalyDetection compares finished jobs with the median of
 * their backup set. The last two work on local data and take the lock just to store the result,
 * which LastLoadMetrics and LastAnomalies copy out under the same lock. A failed run returns
 * before storing, so the earlier result stays. The quit flag from Initialize is handed to the
 * walks over the folders.
 */
#include "indexclient/idx_analytics.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "appmgr/focus.h"
#include "cache_tree.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "runtime/logging.h"
#include "runtime/quit_flag_checker.h"
#include "sitestore/site_store.h"

namespace I2 {

namespace {

using ull = unsigned long long;

constexpr int kEngineType = 1;
constexpr char kJobLogsDir[] = "JobLogs";
constexpr char kActionLogPattern[] = "ActionLog_*.al";
constexpr uint32_t kStatsTag = Indexing::IdxDbStatistics::kTag;

// A job log directory: JobLogs/<hubgroup>/<backup set>/<job id>.
struct JobLogDir {
  std::string hubgroup;
  std::string backupSet;
  uint64_t jobId = 0;
  std::string path;
};

// Accepts 1 to 19 decimal digits and nothing else. Even nineteen nines fit in 64 bits, so
// std::stoull cannot throw here. Leading zeros pass, so "007" gives 7. A refused name leaves jobId
// as it was.
bool ParseJobId(const std::string& name, uint64_t& jobId) {
  if (name.empty() || name.size() > 19 ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  jobId = std::stoull(name);
  return true;
}

CZuError CacheRoot(std::string& root) {
  CZuError err = IndexDirManager::Instance()->GetIndexCacheLocation(kEngineType, root);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Every job log directory of the cache (folders not named by a job id are
// not job log directories and are skipped).
CZuError ListJobLogDirs(const std::string& root, std::vector<JobLogDir>& dirs) {
  const std::string jobLogs = CZuPath::Append(root, kJobLogsDir).str();
  std::vector<std::string> hubgroups;
  CZuError err = CacheTree::Subfolders(jobLogs, hubgroups);
  // After a failure the loops go on over the names already listed, but the checks on err skip
  // further listing, so the first error is kept and returned at the end. Directories found before
  // it remain in dirs.
  for (const std::string& hubgroup : hubgroups) {
    const std::string hubgroupDir = CZuPath::Append(jobLogs, hubgroup).str();
    std::vector<std::string> backupSets;
    if (!err.IsError()) err = CacheTree::Subfolders(hubgroupDir, backupSets);
    for (const std::string& backupSet : backupSets) {
      const std::string setDir = CZuPath::Append(hubgroupDir, backupSet).str();
      std::vector<std::string> jobs;
      if (!err.IsError()) err = CacheTree::Subfolders(setDir, jobs);
      for (const std::string& job : jobs) {
        JobLogDir dir{hubgroup, backupSet, 0, CZuPath::Append(setDir, job).str()};
        if (ParseJobId(job, dir.jobId)) dirs.push_back(std::move(dir));
      }
    }
  }
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError OpenSiteStore(std::shared_ptr<SiteStore>& store) {
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// Takes the values by copy, so sorting does not disturb the caller's order. An even number of
// values gives the upper of the middle two: 2, 4, 6, 8 gives 6. The list must not be empty, since
// there would be no element to return.
uint64_t Median(std::vector<uint64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

IdxAnalytics& IdxAnalytics::Instance() {
  static IdxAnalytics instance;
  return instance;
}

CZuError IdxAnalytics::Initialize(const Utils::QuitFlagChecker_t& quitChecker) {
  // Keeps the pointer, not the present value, so a quit asked for later is seen. The flag must
  // therefore outlive the work that reads it.
  quitFlag_.store(quitChecker.quitFlag);
  return CZuError::Success();
}

CZuError IdxAnalytics::StatCollectForIndex(const std::string& backupSet, const std::string& dbName,
                                           Indexing::IdxDbStatistics& stats) {
  // Both names become parts of a path below, so they are checked before the path is built.
  if (!Utils::IsSafePathName(backupSet) || !Utils::IsSafePathName(dbName))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Invalid index database [%s:%s]",
                                   backupSet.c_str(), dbName.c_str());
  std::string indexDir, root;
  CZuError err = IndexDirManager::Instance()->GetIndexDir("", kEngineType, indexDir);
  if (!err.IsError()) err = CacheRoot(root);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string dbDir = indexDir + "/" + backupSet + "/" + dbName;
  // A database without a folder is an ENOENT error, which keeps it apart from an empty database
  // with zero counts.
  if (!CZuPath::IsDirectory(dbDir))
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT,
                                   "Index database [%s:%s] is not in the index cache",
                                   backupSet.c_str(), dbName.c_str());
  CacheTree::Usage usage;
  err = CacheTree::AddTree(dbDir, quitFlag_.load(), usage);

  std::vector<JobLogDir> jobDirs;
  if (!err.IsError()) err = ListJobLogDirs(root, jobDirs);
  // A job belongs to the database when its log directory has a subfolder of the database's name.
  // The set counts a job once even if it has directories under several hubgroups.
  std::set<uint64_t> jobs;
  for (const JobLogDir& dir : jobDirs) {
    if (dir.backupSet == backupSet && CZuPath::IsDirectory(dir.path + "/" + dbName))
      jobs.insert(dir.jobId);
  }

  std::shared_ptr<SiteStore> store;
  std::vector<SiteIndexServer> rows;
  if (!err.IsError()) err = OpenSiteStore(store);
  if (!err.IsError()) err = store->FindIndexServers(backupSet, dbName, rows);
  if (err.IsError()) return err.Push(FX_HERE);
  // Rows that name the same server client count as one server.
  std::set<std::string> servers;
  for (const SiteIndexServer& row : rows) servers.insert(row.serverClient);

  // The message is filled only after the walks and the store query have succeeded, so a failure
  // leaves the caller's stats unchanged.
  stats.setint64(1, 1, static_cast<int64_t>(usage.files), kStatsTag,
                 WQFieldNameHash("dbFileCount"));
  stats.setint64(2, 2, static_cast<int64_t>(usage.bytes), kStatsTag,
                 WQFieldNameHash("dbTotalBytes"));
  stats.setint64(3, 3, usage.newestChange, kStatsTag, WQFieldNameHash("dbLastModified"));
  stats.setint64(4, 4, static_cast<int64_t>(jobs.size()), kStatsTag,
                 WQFieldNameHash("dbJobCount"));
  stats.setint64(5, 5, static_cast<int64_t>(servers.size()), kStatsTag,
                 WQFieldNameHash("dbIndexServers"));
  return CZuError::Success();
}

CZuError IdxAnalytics::CalculateLoadMetrics() {
  Utils::DbgLogger log;
  const std::atomic<bool>* quit = quitFlag_.load();
  std::string indexDir, root;
  CZuError err = IndexDirManager::Instance()->GetIndexDir("", kEngineType, indexDir);
  if (!err.IsError()) err = CacheRoot(root);
  if (err.IsError()) return err.Push(FX_HERE);

  IdxLoadMetrics metrics;
  CacheTree::Usage indexUsage;
  std::vector<std::string> backupSets;
  err = CacheTree::Subfolders(indexDir, backupSets);
  for (const std::string& backupSet : backupSets) {
    std::vector<std::string> databases;
    const std::string setDir = CZuPath::Append(indexDir, backupSet).str();
    if (!err.IsError()) err = CacheTree::Subfolders(setDir, databases);
    metrics.indexDatabases += databases.size();
    // The same usage record goes through the walks of all backup sets, so its bytes are the total
    // for the index directory when the loop ends.
    if (!err.IsError()) err = CacheTree::AddTree(setDir, quit, indexUsage);
  }
  metrics.indexBytes = indexUsage.bytes;

  std::vector<JobLogDir> jobDirs;
  if (!err.IsError()) err = ListJobLogDirs(root, jobDirs);
  CacheTree::Usage jobUsage;
  for (const JobLogDir& dir : jobDirs)
    if (!err.IsError()) err = CacheTree::AddTree(dir.path, quit, jobUsage);
  metrics.jobLogDirs = jobDirs.size();
  metrics.jobLogBytes = jobUsage.bytes;

  std::shared_ptr<SiteStore> store;
  std::vector<SiteJob> running;
  if (!err.IsError()) err = OpenSiteStore(store);
  if (!err.IsError()) err = store->ListRunningJobs(TXPI_Focus::getFocusClientName(false), running);
  // Errors from the steps above are caught here, before the log line and the store, so incomplete
  // totals are neither logged nor kept.
  if (err.IsError()) return err.Push(FX_HERE, "Failed to calculate the load metrics");
  metrics.runningJobs = running.size();

  LM_LOG(log, 0,
         "Load metrics: index databases [%llu] of [%llu] bytes, job log directories [%llu] of "
         "[%llu] bytes, running jobs [%llu]",
         static_cast<ull>(metrics.indexDatabases), static_cast<ull>(metrics.indexBytes),
         static_cast<ull>(metrics.jobLogDirs), static_cast<ull>(metrics.jobLogBytes),
         static_cast<ull>(metrics.runningJobs));
  // The walks may take long, so the lock is taken only for this copy. A reader gets either the old
  // figures or the new ones, not a mixture.
  TxCriticalSectionLock guard(&lock_);
  metrics_ = metrics;
  return CZuError::Success();
}

CZuError IdxAnalytics::JobStatsAnomalyDetection() {
  Utils::DbgLogger log;
  const std::atomic<bool>* quit = quitFlag_.load();
  std::string root;
  std::vector<JobLogDir> jobDirs;
  std::shared_ptr<SiteStore> store;
  std::vector<SiteJob> running;
  CZuError err = CacheRoot(root);
  if (!err.IsError()) err = ListJobLogDirs(root, jobDirs);
  if (!err.IsError()) err = OpenSiteStore(store);
  if (!err.IsError()) err = store->ListRunningJobs(TXPI_Focus::getFocusClientName(false), running);
  if (err.IsError()) return err.Push(FX_HERE);
  // Running jobs may still add logs, so their counts would look too low beside those of finished
  // jobs. They are left out of the median as well as of the check.
  std::set<uint64_t> runningIds;
  for (const SiteJob& job : running) runningIds.insert(job.jobId);

  // Log counts of the finished jobs, per backup set.
  std::map<std::string, std::map<uint64_t, uint64_t>> logsBySet;
  for (const JobLogDir& dir : jobDirs) {
    if (runningIds.count(dir.jobId) != 0) continue;
    uint64_t logs = 0;
    err = CacheTree::CountFiles(dir.path, kActionLogPattern, quit, logs);
    if (err.IsError()) return err.Push(FX_HERE);
    // Directories of one job under several hubgroups add up to one count. A directory without logs
    // still makes an entry of 0, so such a job takes part in the median and can be reported.
    logsBySet[dir.backupSet][dir.jobId] += logs;
  }

  std::vector<JobLogAnomaly> anomalies;
  for (const auto& [backupSet, jobs] : logsBySet) {
    // Sets with too few finished jobs are passed over, as one odd job would shift their median too
    // much. An inner map is created together with its first job, so Median gets at least one
    // value.
    if (jobs.size() < kMinJobsForMedian) continue;
    std::vector<uint64_t> counts;
    for (const auto& job : jobs) counts.push_back(job.second);
    const uint64_t median = Median(counts);
    for (const auto& [jobId, logs] : jobs) {
      // Comparing products avoids a division and needs no special case for zero. If the factor
      // were 3 and the median 10, counts from 4 to 30 would pass: 3 fails because 3 * 3 is below
      // 10, and 31 because it is above 30. A job with 0 logs passes only when the median is 0 too.
      if (logs <= median * kAnomalyFactor && median <= logs * kAnomalyFactor) continue;
      LM_LOG(log, 0, "Job [%llu] of backup set [%s] has [%llu] action logs against a median of [%llu]",
             static_cast<ull>(jobId), backupSet.c_str(), static_cast<ull>(logs),
             static_cast<ull>(median));
      anomalies.push_back(JobLogAnomaly{backupSet, jobId, logs, median});
    }
  }
  // The number of backup sets logged here includes those passed over for having too few jobs.
  LM_LOG(log, 0, "Job statistics checked: [%zu] backup sets, [%zu] anomalies", logsBySet.size(),
         anomalies.size());
  TxCriticalSectionLock guard(&lock_);
  // The new list replaces the old one whole, so a job that no longer stands out disappears from
  // it.
  anomalies_ = std::move(anomalies);
  return CZuError::Success();
}

IdxLoadMetrics IdxAnalytics::LastLoadMetrics() {
  TxCriticalSectionLock guard(&lock_);
  return metrics_;
}

std::vector<JobLogAnomaly> IdxAnalytics::LastAnomalies() {
  // The guard lives until the return value has been copied, so a run that ends meanwhile cannot
  // change the list during the copy.
  TxCriticalSectionLock guard(&lock_);
  return anomalies_;
}

}  // namespace I2
