// bench_quota_check: a file-system job (4 streams x 50 logs of 64 KiB)
// archived through lm-host with "-quotamgmt" and the quota check on, from
// the job manager's submit to the job's completion semaphore; its backup
// set's index of 200 MiB lies on the simulated index server, under a byte
// quota it keeps. Against: the same kind of job with the check off, rounds
// alternating (a new job each round). Prints quota_job_s, plain_job_s,
// host_peak_rss_mib and quota_vs_plain (plain time over quota time) last.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_host_site.h"
#include "bench_peer.h"
#include "foundation/directory.h"

namespace {

using benchsupport::Clock;
using benchsupport::RunQuiet;

constexpr char kBench[] = "bench_quota_check";
constexpr char kMachine[] = "ma1";
constexpr int kStreams = 4;
constexpr int kLogs = 50;
constexpr int kLogKib = 64;
constexpr int kRounds = 7;
constexpr int kIndexFiles = 4;
constexpr size_t kIndexFileMib = 50;
constexpr char kQuotaBytes[] = "1073741824";

// The backup set's index: kIndexFiles files of written (not sparse) bytes.
bool WriteIndex(const std::string& dir) {
  if (CZuDirectory::Create(dir, true).IsError()) return false;
  const std::vector<char> chunk(1 << 20, 'x');
  for (int i = 0; i < kIndexFiles; ++i) {
    std::ofstream out(dir + "/index-" + std::to_string(i) + ".db", std::ios::binary);
    for (size_t mib = 0; mib < kIndexFileMib && out; ++mib) out.write(chunk.data(), chunk.size());
    if (!out) return false;
  }
  return true;
}

// The size browses the index server recorded.
int SizeBrowses(const std::string& root) {
  std::ifstream log(root + "/machines/" + kMachine + "/IndexServer/index_ops.log");
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.rfind("sizebrowse\t", 0) == 0) ++count;
  return count;
}

// Seconds from the archive's submit to its completion; negative on failure.
double ArchiveJob(const std::string& root, const std::string& job) {
  const std::string token = "bench-token-" + job;
  if (!benchsupport::CreateJob(root, job, token, kMachine, "bs") ||
      !benchsupport::StreamJob(root, kMachine, job, "bs",
                               {"--db", "db1", "--db", "db2", "--streams", std::to_string(kStreams),
                                "--logs", std::to_string(kLogs), "--log-kib",
                                std::to_string(kLogKib)})) {
    std::fprintf(stderr, "%s: the backup job %s failed\n", kBench, job.c_str());
    return -1;
  }
  const Clock::time_point start = Clock::now();
  if (RunQuiet({LM_SIM_JOBMGR, "archive", root, "--id", job, "--token", token, "--lm", kMachine,
                "--app-type", "33", "--options", "-quotamgmt", "--wait", "60000"}) != 0) {
    std::fprintf(stderr, "%s: the archive of job %s failed\n", kBench, job.c_str());
    return -1;
  }
  return benchsupport::Seconds(start);
}

}  // namespace

int main() {
  benchsupport::HostSite site(kBench, "lmbench-quota", kMachine);
  const std::string root = site.Root();
  if (!site.Make("0.01",
                 {benchsupport::SiteCommand("subclients", root,
                                            {"--backupset", "bs", "--app-ids", "1", "sc1"}),
                  benchsupport::SiteCommand("backupset", root,
                                            {"--backupset", "bs", "--quota", kQuotaBytes})}))
    return 1;
  if (!WriteIndex(root + "/machines/" + kMachine + "/IndexCache/IdxDb/1/bs/sc1")) {
    std::fprintf(stderr, "%s: the backup set's index could not be written\n", kBench);
    return 1;
  }
  if (!site.Start({"bs:*"})) return 1;

  benchsupport::Figures seconds;  // ours: the plain job, baseline: the checked one
  for (int round = 0; round < kRounds; ++round) {
    for (const bool check : {true, false}) {
      if (RunQuiet(benchsupport::SiteCommand(
              "set", root, {"Indexing", "ENABLE_ARCHIVE_INDEX_QUOTA_CHECK", check ? "1" : "0"})) !=
          0)
        return 1;
      const double took = ArchiveJob(root, std::to_string(400 + 2 * round + (check ? 0 : 1)));
      if (took < 0) return 1;
      (check ? seconds.baseline : seconds.ours).push_back(took);
    }
  }
  if (SizeBrowses(root) != kRounds) {
    std::fprintf(stderr, "%s: %d size browses for %d checked jobs\n", kBench, SizeBrowses(root),
                 kRounds);
    return 1;
  }
  benchsupport::PrintFigure("quota_job_s", seconds.Baseline(), 3);
  benchsupport::PrintFigure("plain_job_s", seconds.Ours(), 3);
  benchsupport::PrintFigure("host_peak_rss_mib", site.Host().PeakRssMib(), 1);
  benchsupport::PrintFigure("quota_vs_plain", seconds.Ratio(), 2);
  site.Stop();
  return 0;
}
