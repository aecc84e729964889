// bench_rfc_backup: a job's remote file cache of 2,000 loose files of
// 32 KiB backed up through IndexRemoteCacheClient (Initialize and
// PerformBackup against the "RemoteFileCacheServer" the launcher starts),
// rounds alternating with tar -cf of the same folder into the media folder
// followed by a sync. Both archives are on disk before their time is taken.
// Prints rfc_mb_per_s, tar_mb_per_s, rfc_server_peak_rss_mib, then
// rfc_vs_tar.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "appmgr/platform_info.h"
#include "archive/index_remote_cache_client.h"
#include "bench_figures.h"
#include "bench_site.h"
#include "indexclient/rfc_messages.h"
#include "indexutils/hubgroup_id_mapper.h"
#include "indexutils/index_dir_manager.h"
#include "rfc_files.h"
#include "runtime/md_process.h"
#include "runtime/process.h"

namespace {

constexpr const char kBench[] = "bench_rfc_backup";
constexpr const char kClient[] = "client1";
constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 32 * 1024;
constexpr int kRounds = 3;
// The "-j 7001" text handed to PerformBackup repeats this number as a literal, so the two must
// change together.
constexpr uint64_t kJob = 7001;
constexpr double kMb = 1024.0 * 1024.0;

using benchsupport::Clock;

// Gives true when err holds no error; otherwise the result is whatever the shared Fail returns
// after being told the step's name and the error.
bool Check(const char* what, const CZuError& err) {
  if (!err.IsError()) return true;
  return benchsupport::Fail(kBench, what, err);
}

// Runs a command to its end and is true only when it started, was waited for and exited with 0.
// argv must hold at least the program, since argv[0] is read for the failure message.
bool Run(const std::vector<std::string>& argv) {
  TxProcess process;
  std::string message;
  // A return of 0 means the process did not start, unlike the exit code below, where 0 is success.
  if (process.StartProcess(argv, message, TxProcess::kQuiet) == 0) {
    std::fprintf(stderr, "%s: %s did not start: %s\n", kBench, argv[0].c_str(), message.c_str());
    return false;
  }
  int exitCode = -1;
  std::string error;
  return process.WaitForProcessToEnd(exitCode, error, -1) && exitCode == 0;
}

// fsync acts on the file and not on one descriptor's writes, so a read-only descriptor opened
// after tar has ended still forces tar's data to disk.
bool FlushFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when the flush
  // failed.
  return ::close(fd) == 0 && flushed;
}

// One backup of the job's cache through the client, as the archive job runs it.
bool RfcBackup(const std::string& host) {
  // A new client for each call puts the cost of Initialize into every round's time.
  I2::IndexRemoteCacheClient client;
  Indexing::RFCInitParams params;
  if (!Check("initialize", client.Initialize(host, "db1", I2::Utils::HubgroupIdMapper().getHubgroupId(),
                                             kJob, Indexing::RFC_OPEN_BACKUP, params)))
    return false;
  Indexing::RFCBackupReq order;
  RfcFields::SetCacheJobId(order, kJob);
  RfcFields::SetBackupKind(order, 7);
  RfcFields::SetOrderJobId(order, kJob);
  RfcFields::SetAppType(order, 33);
  return Check("backup", client.PerformBackup("-j 7001 -jt bench-token", order));
}

// The process id the server's endpoint names (0 when none).
int ServerPid(const std::string& root) {
  std::ifstream endpoint(root + "/endpoints/" + kClient + "/RemoteFileCacheServer");
  std::string address, port;
  // Stays 0 when the endpoint file is missing or has fewer than three fields.
  int pid = 0;
  endpoint >> address >> port >> pid;
  return pid;
}

}  // namespace

int main() {
  benchsupport::TempSite site("lmbench-rfc");
  if (site.Root().empty()) return 1;
  if (!benchsupport::SetUpSite(kBench, site.Root(), kClient,
                               {{"OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER}},
                               {kClient}))
    return 1;
  if (!Check("cache", I2::IndexDirManager::Instance()->Initialize(kClient, 0))) return 1;
  if (!Check("loose files", simbackup::WriteRemoteCacheFiles(kJob, "db1", kFiles, kFileBytes)))
    return 1;
  std::string folder;
  if (!Check("folder", simbackup::RemoteCacheJobFolder(kJob, "db1", folder))) return 1;
  std::string host;
  if (!TXPlatformInfo().getClientHostNameMangled(kClient, host)) {
    std::fprintf(stderr, "%s: no mangled host name\n", kBench);
    return 1;
  }
  const std::string tarFile = site.Root() + "/media/baseline.tar";
  // 2,000 files of 32 KiB make 62.5 MiB, so a round of 0.5 s counts as 125 MiB/s.
  const double totalMb = kFiles * static_cast<double>(kFileBytes) / kMb;

  benchsupport::Figures figures;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    Clock::time_point start = Clock::now();
    ok = RfcBackup(host);
    if (!ok) break;
    figures.ours.push_back(totalMb / benchsupport::Seconds(start));

    ::unlink(tarFile.c_str());
    // The clock starts after the previous archive is unlinked, so tar is not charged for removing
    // it.
    start = Clock::now();
    // The flush is inside the timed span. If either step fails, the rate is still stored, but the
    // loop ends and main returns before printing it.
    ok = Run({"/usr/bin/tar", "-cf", tarFile, "-C", folder, "."}) && FlushFile(tarFile);
    figures.baseline.push_back(totalMb / benchsupport::Seconds(start));
  }
  const int pid = ServerPid(site.Root());
  // Read while the server is still running, because the process's memory figures go away with it.
  const double serverRss = benchsupport::PeakRssMib(pid);
  // The guard matters because kill with pid 0 would signal this program's own process group.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    // Polls every 10 ms, at most 3,000 times, so a server that does not exit delays the end by
    // about 30 s.
    for (int i = 0; i < 3000 && MDProcess(pid).isAlive(); ++i) ::usleep(10000);
  }
  // Tested only after the server has been told to stop, so a failed round does not leave it
  // running.
  if (!ok) return 1;
  benchsupport::PrintFigure("rfc_mb_per_s", figures.Ours(), 1);
  benchsupport::PrintFigure("tar_mb_per_s", figures.Baseline(), 1);
  benchsupport::PrintFigure("rfc_server_peak_rss_mib", serverRss, 1);
  benchsupport::PrintFigure("rfc_vs_tar", figures.Ratio(), 2);
  return 0;
}
