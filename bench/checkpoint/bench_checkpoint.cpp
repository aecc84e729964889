// bench_checkpoint: an index database of 500 files of 1 MiB (and the logs
// a small backup job played into it) checkpointed to media by an archive
// job through lm-host ("-wfi -doIndexBackup"), timed by the time the
// simulated index server held the database locked (its record's "held="),
// against GNU tar -cf of the same folder into the media folder in the same
// run, the tar file then synced to disk as the media writer syncs its
// archive file. Rounds alternate (a new job each round). Prints
// checkpoint_mb_per_s, tar_mb_per_s, lock_held_s and checkpoint_vs_tar last.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_host_site.h"
#include "bench_peer.h"

namespace {

using benchsupport::Clock;
using benchsupport::RunQuiet;
using benchsupport::TreeBytes;

constexpr char kBench[] = "bench_checkpoint";
constexpr char kMachine[] = "ma1";
constexpr int kFiles = 500;
constexpr size_t kFileBytes = 1 << 20;
constexpr int kRounds = 5;
// Real seconds per clock second of the site: the index server's record
// counts clock seconds.
constexpr double kTimeScale = 0.01;

// The database's files: kFiles of kFileBytes, each of its own bytes.
bool FillDatabase(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/data", ec);
  std::string block(kFileBytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (size_t at = 0; at < block.size(); at += 64) block[at] = static_cast<char>(i + at / 64);
    std::ofstream out(dir + "/data/file_" + std::to_string(i), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) return false;
  }
  return true;
}

// The lock-held clock seconds of the job's unlock in the index server's
// record (0 when there is none).
double HeldSeconds(const std::string& record, const std::string& job) {
  std::ifstream in(record);
  const std::string unlock = "unlock\tbs\tdb1\t" + job + "\t";
  double held = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("\theld=");
    if (line.rfind(unlock, 0) == 0 && at != std::string::npos)
      held = std::strtod(line.c_str() + at + 6, nullptr);
  }
  return held;
}

}  // namespace

int main() {
  benchsupport::HostSite site(kBench, "lmbench-checkpoint", kMachine);
  const std::string root = site.Root();
  using benchsupport::SiteCommand;
  if (!site.Make(std::to_string(kTimeScale),
                 {SiteCommand("archive-group", root,
                              {"--number", "6", "--installation", "2", "--data-type", "1"}),
                  SiteCommand("backupset", root, {"--backupset", "bs", "--alt-db-name", "yes"}),
                  SiteCommand("set", root, {"Indexing", "WAIT_FOR_PLAYBACK", "1"}),
                  SiteCommand("set", root, {"Indexing", "WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", "10"})}))
    return 1;
  const std::string machine = root + "/machines/" + kMachine;
  const std::string dbDir = machine + "/IndexCache/IdxDb/1/bs/db1";
  if (!FillDatabase(dbDir)) {
    std::fprintf(stderr, "%s: the database's files could not be written\n", kBench);
    return 1;
  }
  if (!site.Start({"bs:*", "bs:db1"})) return 1;

  benchsupport::Figures mbPerSec;
  std::vector<double> heldSeconds;
  for (int round = 0; round < kRounds; ++round) {
    const std::string job = std::to_string(400 + round);
    const std::string token = "bench-token-" + job;
    if (!benchsupport::CreateJob(root, job, token, kMachine, "bs") ||
        !benchsupport::StreamJob(root, kMachine, job, "bs",
                                 {"--db", "db1", "--alt-db", "db1", "--streams", "1", "--logs",
                                  "2"})) {
      std::fprintf(stderr, "%s: the backup job %s failed\n", kBench, job.c_str());
      return 1;
    }
    // The index server plays the job's logs into db1 on its own time: tar
    // starts once the last one is there.
    const std::string lastLog = dbDir + "/" + job + "/stream1/node1/1/ActionLog_2.al";
    if (!benchsupport::WaitFor([&] { return std::filesystem::exists(lastLog); },
                               std::chrono::seconds(60))) {
      std::fprintf(stderr, "%s: the logs of job %s were not played back\n", kBench, job.c_str());
      return 1;
    }
    const std::string tarFile = root + "/media/baseline-" + job + ".tar";
    const double tarMb = static_cast<double>(TreeBytes(dbDir)) / 1e6;
    const Clock::time_point tarStart = Clock::now();
    if (RunQuiet({"/usr/bin/tar", "-cf", tarFile, "-C", dbDir, "."}) != 0 ||
        RunQuiet({"/usr/bin/sync", tarFile}) != 0) {
      std::fprintf(stderr, "%s: tar failed\n", kBench);
      return 1;
    }
    mbPerSec.baseline.push_back(tarMb / benchsupport::Seconds(tarStart));
    std::filesystem::remove(tarFile);

    if (RunQuiet({LM_SIM_JOBMGR, "archive", root, "--id", job, "--token", token, "--lm", kMachine,
             "--db", "db1", "--options", "-wfi -doIndexBackup", "--wait", "60000"}) != 0) {
      std::fprintf(stderr, "%s: the archive of job %s failed\n", kBench, job.c_str());
      return 1;
    }
    // The job's logs were played before the lock: the folder as locked.
    const double mb = static_cast<double>(TreeBytes(dbDir)) / 1e6;
    const double held = HeldSeconds(machine + "/IndexServer/index_ops.log", job) * kTimeScale;
    if (held <= 0) {
      std::fprintf(stderr, "%s: the index server recorded no checkpoint lock of job %s\n", kBench,
                   job.c_str());
      return 1;
    }
    heldSeconds.push_back(held);
    mbPerSec.ours.push_back(mb / held);
  }
  benchsupport::PrintFigure("checkpoint_mb_per_s", mbPerSec.Ours(), 1);
  benchsupport::PrintFigure("tar_mb_per_s", mbPerSec.Baseline(), 1);
  benchsupport::PrintFigure("lock_held_s", benchsupport::Median(heldSeconds), 3);
  benchsupport::PrintFigure("checkpoint_vs_tar", mbPerSec.Ratio(), 2);
  site.Stop();
  return 0;
}
