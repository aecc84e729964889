// bench_filebackup: a type-104 file backup job of 2,000 dump files of
// 256 KiB in 100 timestamp folders on one mount path, through lm-host from
// the job manager's submit to the job's end at the job manager (scan,
// backup to media, archive index, removal), against GNU tar -cf of an
// identical sweep path into the media folder (synced as the media writer
// syncs) followed by rm -r of its folders, in the same run. The site runs at
// time scale 1. Rounds alternate (new dumps and a new job each round).
// Prints filebackup_mb_per_s, tar_mb_per_s, host_peak_rss_mib and
// filebackup_vs_tar last.

#include <chrono>
#include <cstdio>
#include <ctime>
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

constexpr char kBench[] = "bench_filebackup";
constexpr char kMachine[] = "ma1";
constexpr char kBackupSet[] = "bs";
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 20;
constexpr size_t kFileBytes = 256 * 1024;
constexpr int kRounds = 2;
constexpr std::chrono::seconds kJobLimit{600};

// 100 timestamp folders (older than two hours) of 20 dumps each under
// <mount>/TX_APP_DUMPS/<backup set>; false when a write failed.
bool WriteDumps(const std::string& mount, int round) {
  const long long old = static_cast<long long>(std::time(nullptr)) - 86400;
  std::string block(kFileBytes, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + round) & 0xff);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder =
        mount + "/TX_APP_DUMPS/" + kBackupSet + "/" + std::to_string(old - f * 60);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      block[0] = static_cast<char>(f);
      block[1] = static_cast<char>(i);
      std::ofstream out(folder + "/dump_" + std::to_string(i) + ".sql", std::ios::binary);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      if (!out) return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  benchsupport::HostSite site(kBench, "lmbench-filebackup", kMachine);
  const std::string root = site.Root();
  const std::string mount = root + "/m1";
  const std::string baseMount = root + "/base";
  std::filesystem::create_directories(mount);
  using benchsupport::SiteCommand;
  if (!site.Make("", {SiteCommand("add-machine", root, {"dm1"}),
                      SiteCommand("client-id", root, {kMachine, "5"}),
                      SiteCommand("client-id", root, {"dm1", "9"}),
                      SiteCommand("archive-group", root,
                                  {"--number", "6", "--installation", "2", "--data-type", "4"}),
                      SiteCommand("mount-path", root,
                                  {"--app-id", "12", "--mover", "dm1", "--path", mount})}) ||
      !site.Start({std::string(kBackupSet) + ":*"}))
    return 1;

  const double mb = static_cast<double>(kFolders) * kFilesPerFolder * kFileBytes / 1e6;
  benchsupport::Figures mbPerSec;
  for (int round = 0; round < kRounds; ++round) {
    const std::string job = std::to_string(300 + round);
    const std::string token = "bench-token-" + job;
    if (!WriteDumps(mount, round) || !WriteDumps(baseMount, round)) {
      std::fprintf(stderr, "%s: cannot write the dumps\n", kBench);
      return 1;
    }
    const std::string baseSweep = baseMount + "/TX_APP_DUMPS/" + kBackupSet;
    const std::string tarFile = root + "/media/baseline-" + job + ".tar";
    const Clock::time_point tarStart = Clock::now();
    if (RunQuiet({"/usr/bin/tar", "-cf", tarFile, "-C", baseSweep, "."}) != 0 ||
        RunQuiet({"/usr/bin/sync", tarFile}) != 0 ||
        RunQuiet({"/usr/bin/rm", "-r", baseSweep}) != 0) {
      std::fprintf(stderr, "%s: tar failed\n", kBench);
      return 1;
    }
    mbPerSec.baseline.push_back(mb / benchsupport::Seconds(tarStart));
    std::filesystem::remove(tarFile);

    if (!benchsupport::CreateJob(root, job, token, kMachine, kBackupSet)) {
      std::fprintf(stderr, "%s: cannot create job %s\n", kBench, job.c_str());
      return 1;
    }
    const Clock::time_point start = Clock::now();
    if (RunQuiet({LM_SIM_JOBMGR, "archive", root, "--id", job, "--token", token, "--lm", kMachine,
                  "--kind", "1", "--app-type", "104", "--app-id", "12"}) != 0) {
      std::fprintf(stderr, "%s: the submit of job %s failed\n", kBench, job.c_str());
      return 1;
    }
    const int end = benchsupport::AwaitJobEnd(LM_SIM_JOBMGR, root, job, kJobLimit);
    mbPerSec.ours.push_back(mb / benchsupport::Seconds(start));
    if (end != 1) {
      std::fprintf(stderr, "%s: job %s failed\n", kBench, job.c_str());
      return 1;
    }
  }
  benchsupport::PrintFigure("filebackup_mb_per_s", mbPerSec.Ours(), 1);
  benchsupport::PrintFigure("tar_mb_per_s", mbPerSec.Baseline(), 1);
  benchsupport::PrintFigure("host_peak_rss_mib", site.Host().PeakRssMib(), 1);
  benchsupport::PrintFigure("filebackup_vs_tar", mbPerSec.Ratio(), 2);
  site.Stop();
  return 0;
}
