// bench_archive: a backup job's logs (8 streams x 250 logs of 64 KiB over
// two databases) archived through lm-host, from the job manager's submit to
// the job's completion semaphore, against GNU tar -cf of the same job log
// directory into the media folder in the same run, the tar file then synced
// to disk as the media writer syncs its archive file. Rounds alternate (a new
// job each round). Prints archive_mb_per_s, baseline_mb_per_s,
// host_peak_rss_mib and archive_vs_baseline last.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_host_site.h"
#include "bench_peer.h"

namespace {

using benchsupport::Clock;
using benchsupport::RunQuiet;
using benchsupport::TreeBytes;

constexpr char kBench[] = "bench_archive";
constexpr char kMachine[] = "ma1";
constexpr int kStreams = 8;
constexpr int kLogs = 250;
constexpr int kLogKib = 64;
constexpr int kRounds = 3;

}  // namespace

int main() {
  benchsupport::HostSite site(kBench, "lmbench-archive", kMachine);
  const std::string root = site.Root();
  if (!site.Make("0.01") || !site.Start({"bs:*"})) return 1;

  benchsupport::Figures mbPerSec;
  for (int round = 0; round < kRounds; ++round) {
    const std::string job = std::to_string(200 + round);
    const std::string token = "bench-token-" + job;
    if (!benchsupport::CreateJob(root, job, token, kMachine, "bs") ||
        !benchsupport::StreamJob(root, kMachine, job, "bs",
                                 {"--db", "db1", "--db", "db2", "--streams",
                                  std::to_string(kStreams), "--logs", std::to_string(kLogs),
                                  "--log-kib", std::to_string(kLogKib)})) {
      std::fprintf(stderr, "%s: the backup job %s failed\n", kBench, job.c_str());
      return 1;
    }
    const std::string jobDir = root + "/machines/" + kMachine + "/IndexCache/JobLogs/2/bs/" + job;
    const double mb = static_cast<double>(TreeBytes(jobDir)) / 1e6;

    const std::string tarFile = root + "/media/baseline-" + job + ".tar";
    const Clock::time_point tarStart = Clock::now();
    if (RunQuiet({"/usr/bin/tar", "-cf", tarFile, "-C", jobDir, "."}) != 0 ||
        RunQuiet({"/usr/bin/sync", tarFile}) != 0) {
      std::fprintf(stderr, "%s: tar failed\n", kBench);
      return 1;
    }
    mbPerSec.baseline.push_back(mb / benchsupport::Seconds(tarStart));

    const Clock::time_point start = Clock::now();
    if (RunQuiet({LM_SIM_JOBMGR, "archive", root, "--id", job, "--token", token, "--lm", kMachine,
             "--wait", "60000"}) != 0) {
      std::fprintf(stderr, "%s: the archive of job %s failed\n", kBench, job.c_str());
      return 1;
    }
    mbPerSec.ours.push_back(mb / benchsupport::Seconds(start));
    if (benchsupport::ShowJob(LM_SIM_JOBMGR, root, job).find("status status=1 for=1") ==
        std::string::npos) {
      std::fprintf(stderr, "%s: the archive of job %s did not complete its phase\n", kBench,
                   job.c_str());
      return 1;
    }
  }
  benchsupport::PrintFigure("archive_mb_per_s", mbPerSec.Ours(), 1);
  benchsupport::PrintFigure("baseline_mb_per_s", mbPerSec.Baseline(), 1);
  benchsupport::PrintFigure("host_peak_rss_mib", site.Host().PeakRssMib(), 1);
  benchsupport::PrintFigure("archive_vs_baseline", mbPerSec.Ratio(), 2);
  site.Stop();
  return 0;
}
