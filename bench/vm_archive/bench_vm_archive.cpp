// bench_vm_archive: a virtual-machine job (index application type 200108,
// level 1) of 8 streams x 250 logs of 64 KiB archived through lm-host on its
// own stream reservation and data pipeline, from the job manager's submit to
// the job's completion semaphore, against the same job archived as a
// file-system job (the plain road). Rounds alternate, a new job for each
// archive. Prints vm_job_s, plain_job_s, host_peak_rss_mib and vm_vs_plain
// (plain time over virtual-machine time) last.

#include <cstdio>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_host_site.h"
#include "bench_peer.h"

namespace {

using benchsupport::Clock;
using benchsupport::RunQuiet;

constexpr char kBench[] = "bench_vm_archive";
constexpr char kMachine[] = "ma1";
constexpr int kStreams = 8;
constexpr int kLogs = 250;
constexpr int kLogKib = 64;
constexpr int kRounds = 3;

// Backs a new job up and archives it (a virtual-machine job when vm);
// the seconds of the archive, or a negative number on failure.
double ArchiveOneJob(const std::string& root, int number, bool vm) {
  const std::string job = std::to_string(number);
  const std::string token = "bench-token-" + job;
  if (!benchsupport::CreateJob(root, job, token, kMachine, "bs") ||
      !benchsupport::StreamJob(root, kMachine, job, "bs",
                               {"--db", "db1", "--db", "db2", "--streams", std::to_string(kStreams),
                                "--logs", std::to_string(kLogs), "--log-kib",
                                std::to_string(kLogKib)})) {
    std::fprintf(stderr, "%s: the backup job %s failed\n", kBench, job.c_str());
    return -1;
  }
  std::vector<std::string> archive = {LM_SIM_JOBMGR, "archive", root, "--id", job, "--token",
                                      token, "--lm", kMachine, "--wait", "60000", "--level", "1"};
  if (vm) archive.insert(archive.end(), {"--idx-app-type", "200108"});
  const Clock::time_point start = Clock::now();
  if (RunQuiet(archive) != 0) {
    std::fprintf(stderr, "%s: the archive of job %s failed\n", kBench, job.c_str());
    return -1;
  }
  const double seconds = benchsupport::Seconds(start);
  const std::string shown = benchsupport::ShowJob(LM_SIM_JOBMGR, root, job);
  if (shown.find("status status=1 for=1") == std::string::npos ||
      (vm && shown.find("taken=1 released=1") == std::string::npos)) {
    std::fprintf(stderr, "%s: the archive of job %s did not complete its phase%s\n", kBench,
                 job.c_str(), vm ? " on a pipeline" : "");
    return -1;
  }
  return seconds;
}

}  // namespace

int main() {
  benchsupport::HostSite site(kBench, "lmbench-vm-archive", kMachine);
  const std::string root = site.Root();
  if (!site.Make("0.01") || !site.Start({"bs:*"})) return 1;

  // ours: the plain road's seconds; baseline: the virtual-machine road's, so
  // that the ratio is plain time over virtual-machine time.
  benchsupport::Figures seconds;
  for (int round = 0; round < kRounds; ++round) {
    const double vm = ArchiveOneJob(root, 300 + 2 * round, true);
    const double plain = ArchiveOneJob(root, 301 + 2 * round, false);
    if (vm < 0 || plain < 0) return 1;
    seconds.baseline.push_back(vm);
    seconds.ours.push_back(plain);
  }
  benchsupport::PrintFigure("vm_job_s", seconds.Baseline(), 2);
  benchsupport::PrintFigure("plain_job_s", seconds.Ours(), 2);
  benchsupport::PrintFigure("host_peak_rss_mib", site.Host().PeakRssMib(), 1);
  benchsupport::PrintFigure("vm_vs_plain", seconds.Ratio(), 2);
  site.Stop();
  return 0;
}
