// bench_cleanup: 50,000 report folders of 1,000 backup sets (half past the
// report retention) and 5,000 job log directories whose jobs ended without
// a job-commit file, in one machine's index cache. The report pass and the
// action-log pass of one cleanup worker run against
// `find DIR -mindepth 3 -maxdepth 3 -type d -mtime +N -exec rm -rf {} +` on
// identical copies (cp -a) in the same run; both sides must leave the same
// folders. Prints report_pass_dirs_per_s, log_pass_dirs_per_s,
// find_dirs_per_s, peak_rss_mib, then cleanup_vs_find (report pass / find).
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_site.h"
#include "cleanup/idx_cleanup.h"
#include "foundation/directory.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/set_data_layout.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"

namespace {

// Builds one index cache of report folders and job log directories with set ages, copies both
// trees, then lets one IdxCleanup worker clean the originals while find cleans the copies. The
// copies must exist before the worker starts, since its passes delete from the trees they were
// taken from. After the timed runs the folders left on both sides are compared, and figures are
// printed only when the two sides agree and the expected number is left. A step that fails ends
// the program with status 1.
constexpr const char kBench[] = "bench_cleanup";
constexpr const char kClient[] = "client1";
constexpr int kBackupSets = 1000;
constexpr int kReportsPerSet = 50;
constexpr int kLogSets = 100;
constexpr int kJobsPerLogSet = 50;
constexpr int kRetentionDays = 5;
constexpr int kOldDays = 10;

using benchsupport::Clock;

// The text is 36 characters long, so it fits the buffer with its terminator: Guid(1, 'a') gives
// 00000001-0000-4000-8000-a00000000001. The tag keeps a backup set's id and a database's id apart
// when both are made from the same n.
std::string Guid(int n, char tag) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%c%011d", n, tag, n);
  return text;
}

bool MakeDir(const std::string& path) { return CZuDirectory::Create(path, true).IsError() == false; }

// Sets access and modification time to days * 86400 seconds before now. Call it after everything
// inside the directory has been made, because a new entry would reset the modification time that
// find's -mtime tests.
bool SetAgeDays(const std::string& path, int days) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - static_cast<time_t>(days) * 86400;
  times[0].tv_usec = times[1].tv_usec = 0;
  return ::utimes(path.c_str(), times) == 0;
}

int Run(const std::string& command) { return std::system(command.c_str()); }

// The report folders (<installation>/<backup set>/<job>) left below root, sorted.
std::set<std::string> Survivors(const std::string& root) {
  std::set<std::string> found;
  std::vector<std::string> sets;
  (void)CZuDirectory::Walk(root, sets, I2::SetDataLayout::kReportFolderDepth, true,
                           [](const CZuDirectory::WalkEntry& e, std::vector<std::string>& out) {
                             if (e.depth == I2::SetDataLayout::kReportFolderDepth && e.isDirectory)
                               out.push_back(e.path);
                           });
  // Cutting off the root leaves paths that can be compared between the original tree and its copy.
  for (const std::string& path : sets) found.insert(path.substr(root.size()));
  return found;
}

}  // namespace

int main() {
  benchsupport::TempSite site("lmbench-cleanup");
  if (site.Root().empty()) return 1;
  if (!benchsupport::SetUpSite(kBench, site.Root(), kClient,
                               {{"Indexing", "CLEANUP_REPORT_RETENTION_IN_DAYS",
                                 std::to_string(kRetentionDays)},
                                {"Platform", "DebugLevel", "0"}},
                               {kClient}))
    return 1;
  std::shared_ptr<SiteStore> store;
  if (SiteStore::Shared(store).IsError()) return 1;
  std::string cache, reports, logs;
  I2::IndexDirManager* dirs = I2::IndexDirManager::Instance();
  if (dirs->GetIndexCacheLocation(1, cache).IsError() ||
      dirs->GetReportsDir("", reports).IsError() || dirs->GetLogDir("", logs).IsError())
    return 1;

  // The trees: every backup set known to the site.
  for (int s = 0; s < kBackupSets; ++s) {
    SiteIndexServer row;
    row.backupSet = Guid(s, 'a');
    row.dbName = Guid(s, 'd');
    row.serverClient = kClient;
    if (store->AssignIndexServer(row).IsError()) return 1;
    for (int j = 0; j < kReportsPerSet; ++j) {
      const std::string dir = I2::SetDataLayout::SetFolder(reports, 2, row.backupSet) + "/" +
                              std::to_string(1000 + j);
      // Even jobs are 10 days old and odd ones 1 day, well clear of the 5-day limit on both sides,
      // so rounding to whole days cannot make the worker and find disagree. Each set keeps 25 of
      // its 50 folders.
      if (!MakeDir(dir) || !SetAgeDays(dir, j % 2 == 0 ? kOldDays : 1)) return 1;
    }
  }
  for (int s = 0; s < kLogSets; ++s) {
    for (int j = 0; j < kJobsPerLogSet; ++j) {
      const std::string dir = logs + "/1/" + Guid(s, 'a') + "/" + std::to_string(5000 + j);
      // The database folder inside is made first and the job directory aged last, or making the
      // child would turn the job directory new again.
      if (!MakeDir(dir + "/" + Guid(s, 'd')) || !SetAgeDays(dir, kOldDays)) return 1;
    }
  }
  const std::string copies = site.Root() + "/copies";
  const std::string logCopies = site.Root() + "/log-copies";
  // cp -a keeps the modification times; with fresh ones find would remove nothing. The Reports and
  // JobLogs targets do not exist yet, so cp creates them under those names instead of nesting the
  // source one level deeper.
  if (!MakeDir(copies) || !MakeDir(logCopies) ||
      Run("cp -a '" + reports + "' '" + copies + "/Reports'") != 0 ||
      Run("cp -a '" + logs + "' '" + logCopies + "/JobLogs'") != 0)
    return 1;

  Indexing::IndexCacheCleanupReq request;
  I2::CleanupRequest hooks;
  // The hooks hold only the address of the request, so it is declared before the worker and
  // outlives it.
  hooks.message = &request;
  I2::IdxCleanup worker(hooks);
  Clock::time_point start = Clock::now();
  if (worker.doReportCleanup().IsError()) return 1;
  const double reportSecs = benchsupport::Seconds(start);
  start = Clock::now();
  if (worker.doLogCleanup().IsError()) return 1;
  const double logSecs = benchsupport::Seconds(start);

  // The search starts at the parent of the copied Reports folder, hence depth 4: Reports,
  // installation, backup set, job.
  const std::string find = "find '" + copies + "' -mindepth 4 -maxdepth 4 -type d -mtime +" +
                           std::to_string(kRetentionDays) + " -exec rm -rf {} +";
  start = Clock::now();
  if (Run(find) != 0) return 1;
  const double findSecs = benchsupport::Seconds(start);
  // This run is not timed; it only provides the result the log pass is checked against. It starts
  // inside JobLogs, so the job directories are at depth 3.
  if (Run("find '" + logCopies + "/JobLogs' -mindepth 3 -maxdepth 3 -type d -mtime +" +
          std::to_string(kRetentionDays) + " -exec rm -rf {} +") != 0)
    return 1;

  const auto reportsLeft = Survivors(reports);
  const auto reportsCopyLeft = Survivors(copies + "/Reports");
  // Equal sets alone would also pass if both sides had removed nothing, so the count must be 1000
  // * 50 / 2 = 25,000 as well.
  if (reportsLeft != reportsCopyLeft || reportsLeft.size() != kBackupSets * kReportsPerSet / 2) {
    std::fprintf(stderr, "%s: the report pass left %zu folders, find %zu\n", kBench,
                 reportsLeft.size(), reportsCopyLeft.size());
    return 1;
  }
  std::vector<std::string> jobsLeft, jobsCopyLeft;
  (void)CZuDirectory::Walk(logs, jobsLeft, 2, true,
                           [](const CZuDirectory::WalkEntry& e, std::vector<std::string>& out) {
                             if (e.depth == 2) out.push_back(e.name);
                           });
  (void)CZuDirectory::Walk(logCopies + "/JobLogs", jobsCopyLeft, 2, true,
                           [](const CZuDirectory::WalkEntry& e, std::vector<std::string>& out) {
                             if (e.depth == 2) out.push_back(e.name);
                           });
  // Every job log directory was aged past the limit, so both lists have to be empty.
  if (!jobsLeft.empty() || !jobsCopyLeft.empty()) {
    std::fprintf(stderr, "%s: job log directories left: %zu by the pass, %zu by find\n", kBench,
                 jobsLeft.size(), jobsCopyLeft.size());
    return 1;
  }

  // Both rates count all 50,000 folders looked at, not the 25,000 removed, so their ratio is
  // simply find's time over the report pass's time.
  const double reportRate = kBackupSets * kReportsPerSet / reportSecs;
  const double findRate = kBackupSets * kReportsPerSet / findSecs;
  benchsupport::PrintFigure("report_pass_dirs_per_s", reportRate, 0);
  benchsupport::PrintFigure("log_pass_dirs_per_s", kLogSets * kJobsPerLogSet / logSecs, 0);
  benchsupport::PrintFigure("find_dirs_per_s", findRate, 0);
  // The peak covers this process from its start, building the trees included; find and cp run as
  // child processes and are not in it.
  benchsupport::PrintFigure("peak_rss_mib", benchsupport::PeakRssMib(::getpid()), 1);
  benchsupport::PrintFigure("cleanup_vs_find", benchsupport::Ratio(reportRate, findRate), 2);
  return 0;
}
