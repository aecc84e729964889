// bench_vm_batch: 20 child jobs of a virtual-machine backup, each of 4
// streams x 50 logs of 64 KiB and 10 loose files in its remote file cache,
// archived through lm-host as one batch (one cache exchange per storage
// server, one stream and one pipeline), against the same 20 sent as single
// virtual-machine requests one after another (each with its own cache
// backup, reservation and pipeline). Fresh jobs for each archive, rounds
// alternating. Prints batch_s, singles_s, host_peak_rss_mib and
// batch_vs_singles (singles time over batch time) last.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_host_site.h"
#include "bench_peer.h"

namespace {

using benchsupport::Clock;
using benchsupport::RunQuiet;

constexpr char kBench[] = "bench_vm_batch";
constexpr char kMachine[] = "ma1";  // log manager, index server, storage server
constexpr char kProxy[] = "ma2";    // the children's client
constexpr int kChildren = 20;
constexpr int kStreams = 4;
constexpr int kLogs = 50;
constexpr int kLogKib = 64;
constexpr int kCacheFiles = 10;
constexpr int kRounds = 3;

std::string Token(int job) { return "bench-token-" + std::to_string(job); }
std::string Group(int child) { return "vm" + std::to_string(child); }

// Creates job and backs it up as a child of group with its cache; false on
// failure.
bool BackUpChild(const std::string& root, int job, int child) {
  const std::string id = std::to_string(job);
  if (benchsupport::CreateJob(root, id, Token(job), kProxy, Group(child)) &&
      benchsupport::StreamJob(root, kMachine, id, Group(child),
                              {"--db", "db1", "--streams", std::to_string(kStreams), "--logs",
                               std::to_string(kLogs), "--log-kib", std::to_string(kLogKib),
                               "--backed-up-client", kProxy, "--rfc-files",
                               std::to_string(kCacheFiles)}))
    return true;
  std::fprintf(stderr, "%s: the backup of child job %d failed\n", kBench, job);
  return false;
}

// The children first..first+kChildren-1 archived as one batch of parent;
// its seconds, or a negative number on failure.
double ArchiveBatch(const std::string& root, int parent, int first) {
  if (!benchsupport::CreateJob(root, std::to_string(parent), Token(parent), kProxy, "vms"))
    return -1;
  std::vector<std::string> batch = {LM_SIM_JOBMGR, "batch",   root,     "--id",
                                    std::to_string(parent), "--token", Token(parent), "--lm",
                                    kMachine,      "--db",    "db1",    "--wait", "60000"};
  for (int c = 0; c < kChildren; ++c) {
    if (!BackUpChild(root, first + c, c)) return -1;
    batch.push_back("--child");
    batch.push_back(std::to_string(first + c) + ":" + Token(first + c) + ":guid-" +
                    std::to_string(c));
  }
  std::string command;
  for (const std::string& word : batch) command += "'" + word + "' ";
  command += "2>/dev/null";
  const Clock::time_point start = Clock::now();
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = pclose(out);
  const double seconds = benchsupport::Seconds(start);
  size_t archived = 0;
  for (size_t at = text.find(" 0\n"); at != std::string::npos; at = text.find(" 0\n", at + 1))
    ++archived;
  // Every child answered 0, and the acknowledgement 0.
  if (status != 0 || archived != kChildren + 1 || text.find("batch ack 0\n") == std::string::npos) {
    std::fprintf(stderr, "%s: the batch of parent %d failed:\n%s", kBench, parent, text.c_str());
    return -1;
  }
  return seconds;
}

// The same children as single virtual-machine requests one after another.
double ArchiveSingles(const std::string& root, int first) {
  for (int c = 0; c < kChildren; ++c)
    if (!BackUpChild(root, first + c, c)) return -1;
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < kChildren; ++c) {
    const std::string id = std::to_string(first + c);
    if (RunQuiet({LM_SIM_JOBMGR, "archive", root, "--id", id, "--token", Token(first + c), "--lm",
                  kMachine, "--wait", "60000", "--level", "1", "--idx-app-type", "200108",
                  "--db", "db1", "--rfc"}) != 0) {
      std::fprintf(stderr, "%s: the archive of job %s failed\n", kBench, id.c_str());
      return -1;
    }
  }
  return benchsupport::Seconds(start);
}

}  // namespace

int main() {
  benchsupport::HostSite site(kBench, "lmbench-vm-batch", kMachine);
  const std::string root = site.Root();
  std::vector<std::string> serves;
  for (int c = 0; c < kChildren; ++c) serves.push_back(Group(c) + ":*");
  if (!site.Make("0.01", {benchsupport::SiteCommand("add-machine", root, {kProxy}),
                          benchsupport::SiteCommand("set", root,
                                                    {"OnDemand", "RemoteFileCacheServerProgram",
                                                     LM_SIM_RFC_SERVER})}) ||
      !site.Start(serves))
    return 1;

  // ours: the singles' seconds; baseline: the batch's, so that the ratio is
  // singles time over batch time.
  benchsupport::Figures seconds;
  for (int round = 0; round < kRounds; ++round) {
    const int base = 1000 + round * 100;
    const double batch = ArchiveBatch(root, base, base + 1);
    const double singles = ArchiveSingles(root, base + 50);
    if (batch < 0 || singles < 0) return 1;
    seconds.baseline.push_back(batch);
    seconds.ours.push_back(singles);
  }
  benchsupport::PrintFigure("batch_s", seconds.Baseline(), 2);
  benchsupport::PrintFigure("singles_s", seconds.Ours(), 2);
  benchsupport::PrintFigure("host_peak_rss_mib", site.Host().PeakRssMib(), 1);
  benchsupport::PrintFigure("batch_vs_singles", seconds.Ratio(), 2);
  site.Stop();
  // The storage servers the launcher started (the batch's on ma1, the
  // single requests' on the proxy).
  for (const char* machine : {kMachine, kProxy}) {
    std::ifstream endpoint(root + "/endpoints/" + machine + "/RemoteFileCacheServer");
    std::string address, port;
    int pid = 0;
    if (endpoint >> address >> port >> pid && pid > 0)
      (void)benchsupport::StopProcess(pid, std::chrono::seconds(30));
  }
  return 0;
}
