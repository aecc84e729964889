// bench_sweep: a SQL log sweep (application type 81) of 2,000 transaction-log
// backups of 256 KiB, of 8 databases in two sweep paths without loginfo.db,
// written by lm-sim-sqlagent, through lm-host from the job manager's submit
// to the job's end at the job manager (scan, backup to media with each log's
// place, the management server's update, the removal of every pair),
// against GNU tar -cf of the same ".bak" files of an identical copy into the
// media folder (synced as the media writer syncs) followed by the removal of
// each ".bak" and ".xml", in the same run. Rounds alternate (new logs and a
// new job each round). Then the loginfo.db road: 2,000 logs with the agent's
// rows in one sweep path, listed from and marked in loginfo.db and pruned
// with their rows, against tar -cf and the flush, each row marked through
// the SQLite C API with an open, the update and a close per statement, the
// swept rows deleted in one statement and the files removed. Prints
// sweep_logs_per_s, baseline_logs_per_s, loginfo_sweep_logs_per_s,
// loginfo_baseline_logs_per_s, host_peak_rss_mib and sweep_vs_baseline, then
// loginfo_sweep_vs_baseline last.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "bench_host_site.h"
#include "bench_peer.h"

namespace {

using benchsupport::Clock;
using benchsupport::RunQuiet;

constexpr char kBench[] = "bench_sweep";
constexpr char kMachine[] = "ma1";
constexpr char kInstance[] = "SQL1";
constexpr int kDatabases = 8;
constexpr int kLogs = 2000;
constexpr int kLogBytes = 256 * 1024;
constexpr int kRounds = 2;
constexpr std::chrono::seconds kJobLimit{600};

// kLogs log pairs of round, spread over the databases and the sweep paths
// (with the agent's rows when withRows); false when the agent failed.
bool WriteLogs(const std::vector<std::string>& sweepPaths, int round, bool withRows = false) {
  for (int i = 0; i < kLogs; ++i) {
    const std::string& path = sweepPaths[static_cast<size_t>(i) % sweepPaths.size()];
    const std::string db = "DB" + std::to_string(i % kDatabases);
    const int n = round * kLogs + i;
    const std::string lsn = std::to_string(1000000 + static_cast<long long>(n) * 100);
    const std::string lastLsn = std::to_string(1000000 + static_cast<long long>(n) * 100 + 99);
    std::vector<std::string> argv = {LM_SIM_SQLAGENT, path, "add-log", kInstance, db,
                                     db + "_log_backup_" + std::to_string(n) + ".bak", lsn,
                                     lastLsn, std::to_string(1700000000 + n),
                                     std::to_string(1700000060 + n), "--size",
                                     std::to_string(kLogBytes)};
    if (!withRows) argv.push_back("--files-only");
    if (RunQuiet(argv) != 0) return false;
  }
  return true;
}

// The same logs in an identical copy of each sweep path.
bool CopyLogs(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  for (size_t i = 0; i < from.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(to[i], ec);
    std::filesystem::create_directories(std::filesystem::path(to[i]).parent_path(), ec);
    if (RunQuiet({"/usr/bin/cp", "-a", from[i], to[i]}) != 0) return false;
  }
  return true;
}

// The ".bak" files of the copies, one path a line, into list.
bool ListLogs(const std::vector<std::string>& basePaths, const std::string& list) {
  std::ofstream out(list, std::ios::trunc);
  for (const std::string& base : basePaths)
    for (const auto& entry : std::filesystem::directory_iterator(base))
      if (entry.path().extension() == ".bak") out << entry.path().string() << "\n";
  return static_cast<bool>(out.flush());
}

// The baseline's bookkeeping in the copy's loginfo.db: each listed log's row
// marked with an open, the update and a close, then the swept rows deleted
// in one statement.
bool MarkAndPruneRows(const std::string& database, const std::string& list) {
  std::ifstream in(list);
  for (std::string bak; std::getline(in, bak);) {
    const std::string name = std::filesystem::path(bak).filename().string();
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "UPDATE \"Logs\" SET Swept = 1 WHERE FileName = ?", -1,
                                 &stmt, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (!ok) return false;
  }
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "DELETE FROM \"Logs\" WHERE Swept = 1", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// One round of both sides on the logs of the sweep paths and their copies
// in basePaths: the baseline (tar -cf, the flush, withRows: the rows' marks and
// prune, then the files' removal) and the sweep job through lm-host. False
// with a line on stderr when a side failed.
bool Round(const std::string& root, const std::vector<std::string>& basePaths,
           const std::string& job, bool withRows, benchsupport::Figures& logsPerSec) {
  const std::string token = "bench-token-" + job;
  const std::string tarFile = root + "/media/baseline-" + job + ".tar";
  const std::string list = root + "/baseline-" + job + ".list";
  if (!ListLogs(basePaths, list)) {
    std::fprintf(stderr, "%s: cannot list the copy\n", kBench);
    return false;
  }
  const Clock::time_point tarStart = Clock::now();
  bool baselineRan = RunQuiet({"/usr/bin/tar", "-cPf", tarFile, "-T", list}) == 0 &&
                     RunQuiet({"/usr/bin/sync", tarFile}) == 0;
  if (withRows) baselineRan = baselineRan && MarkAndPruneRows(basePaths[0] + "/loginfo.db", list);
  for (const std::string& base : basePaths)
    baselineRan = baselineRan &&
                  RunQuiet({"/usr/bin/find", base, "-type", "f", "(", "-name", "*.bak", "-o",
                            "-name", "*.xml", ")", "-delete"}) == 0;
  if (!baselineRan) {
    std::fprintf(stderr, "%s: the baseline failed\n", kBench);
    return false;
  }
  logsPerSec.baseline.push_back(kLogs / benchsupport::Seconds(tarStart));
  std::filesystem::remove(tarFile);

  if (!benchsupport::CreateJob(root, job, token, kMachine, "bs")) {
    std::fprintf(stderr, "%s: cannot create job %s\n", kBench, job.c_str());
    return false;
  }
  const Clock::time_point start = Clock::now();
  if (RunQuiet({LM_SIM_JOBMGR, "archive", root, "--id", job, "--token", token, "--lm", kMachine,
                "--kind", "1", "--app-type", "81", "--app-id", "7", "--db", kInstance}) != 0) {
    std::fprintf(stderr, "%s: the submit of job %s failed\n", kBench, job.c_str());
    return false;
  }
  const int end = benchsupport::AwaitJobEnd(LM_SIM_JOBMGR, root, job, kJobLimit);
  logsPerSec.ours.push_back(kLogs / benchsupport::Seconds(start));
  if (end != 1) {
    std::fprintf(stderr, "%s: job %s failed\n", kBench, job.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  benchsupport::HostSite site(kBench, "lmbench-sweep", kMachine);
  const std::string root = site.Root();
  const std::vector<std::string> mounts = {root + "/m1", root + "/m2"};
  std::vector<std::string> sweepPaths, basePaths;
  for (const std::string& mount : mounts) {
    sweepPaths.push_back(mount + "/TX_APP_DUMPS/" + kInstance);
    basePaths.push_back(root + "/base" + std::to_string(basePaths.size()) + "/" + kInstance);
    std::filesystem::create_directories(sweepPaths.back());
  }
  using benchsupport::SiteCommand;
  std::vector<std::vector<std::string>> setUp;
  setUp.push_back(SiteCommand("client-id", root, {kMachine, "5"}));
  setUp.push_back(SiteCommand("archive-group", root,
                              {"--number", "6", "--installation", "2", "--data-type", "4"}));
  setUp.push_back(SiteCommand("sql-instance", root,
                              {"--installation", "2", "--app-id", "7", "--instance", "11",
                               "--name", kInstance}));
  for (const std::string& mount : mounts)
    setUp.push_back(
        SiteCommand("mount-path", root, {"--app-id", "7", "--mover", kMachine, "--path", mount}));
  if (!site.Make("", setUp) || !site.Start({"bs:*"})) return 1;

  benchsupport::Figures logsPerSec;
  for (int round = 0; round < kRounds; ++round) {
    // Both sides start with the logs on disk, nothing of their writing left
    // for either side's flush.
    if (!WriteLogs(sweepPaths, round) || !CopyLogs(sweepPaths, basePaths) ||
        RunQuiet({"/usr/bin/sync"}) != 0) {
      std::fprintf(stderr, "%s: cannot write the logs\n", kBench);
      return 1;
    }
    if (!Round(root, basePaths, std::to_string(500 + round), false, logsPerSec))
      return 1;
  }
  // The loginfo.db road: the agent keeps its rows beside the logs of m1.
  const std::vector<std::string> logInfoPaths = {sweepPaths[0]};
  const std::vector<std::string> logInfoBases = {basePaths[0]};
  benchsupport::Figures logInfoPerSec;
  if (RunQuiet({LM_SIM_SQLAGENT, sweepPaths[0], "init"}) != 0) {
    std::fprintf(stderr, "%s: cannot make loginfo.db\n", kBench);
    return 1;
  }
  for (int round = 0; round < kRounds; ++round) {
    if (!WriteLogs(logInfoPaths, kRounds + round, true) ||
        !CopyLogs(logInfoPaths, logInfoBases) || RunQuiet({"/usr/bin/sync"}) != 0) {
      std::fprintf(stderr, "%s: cannot write the logs\n", kBench);
      return 1;
    }
    if (!Round(root, logInfoBases, std::to_string(600 + round), true,
               logInfoPerSec))
      return 1;
  }
  benchsupport::PrintFigure("sweep_logs_per_s", logsPerSec.Ours(), 1);
  benchsupport::PrintFigure("baseline_logs_per_s", logsPerSec.Baseline(), 1);
  benchsupport::PrintFigure("loginfo_sweep_logs_per_s", logInfoPerSec.Ours(), 1);
  benchsupport::PrintFigure("loginfo_baseline_logs_per_s", logInfoPerSec.Baseline(), 1);
  benchsupport::PrintFigure("host_peak_rss_mib", site.Host().PeakRssMib(), 1);
  benchsupport::PrintFigure("sweep_vs_baseline", logsPerSec.Ratio(), 2);
  benchsupport::PrintFigure("loginfo_sweep_vs_baseline", logInfoPerSec.Ratio(), 2);
  site.Stop();
  return 0;
}
