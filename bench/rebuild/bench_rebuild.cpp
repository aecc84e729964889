// bench_rebuild: 20 jobs of 2 streams × 50 logs of 16 KiB, each job's logs
// on media only, rebuilt through the real host at the simulated index
// server's request: restored, pushed job by job and answered job by job.
//
// The baseline, in the same run and in alternating rounds, is what the
// rebuild's playback requests cost alone: the same 2,020 requests (the same
// fields, so the same bytes) sent in a plain loop on one session to the same
// index server, which answers them as in the rebuild, until its journal
// holds them all. Printed: rebuild_logs_per_s, baseline_logs_per_s,
// restore_mb_per_s (the logs' bytes over the rebuild's time) beside
// cp_mb_per_s (cp -r of the media folder), host_cpu_us_per_log (the host's
// CPU time during a rebuild over its requests), host_peak_rss_mib, and last
// rebuild_vs_baseline (the median of the rounds' ratios). Restored folders
// are moved aside between rounds, never deleted while the bench runs.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "bench_figures.h"
#include "bench_peer.h"
#include "bench_site.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::PrintFigure;

constexpr char kBench[] = "bench_rebuild";
constexpr char kClient[] = "benchmachine";
constexpr int kJobs = 20;
constexpr int kStreams = 2;
constexpr int kLogs = 50;
constexpr size_t kLogBytes = 16 * 1024;
constexpr int kRounds = 3;
constexpr int kRequests = kJobs * (kStreams * kLogs + 1);

// True (said on stderr) when err is an error.
bool Failed(const std::string& what, const CZuError& err) {
  if (!err.IsError()) return false;
  (void)benchsupport::Fail(kBench, what, err);
  return true;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Lines(const std::string& path) {
  const std::string text = Read(path);
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::string JobDir(const std::string& cache, int job) {
  return cache + "/JobLogs/1/bs1/" + std::to_string(job);
}

// Writes every job's logs, archives each job to media and removes it.
bool MakeMedia(const std::string& cache, std::vector<uint32_t>& afiles) {
  const std::string payload(kLogBytes, 'x');
  for (int job = 1; job <= kJobs; ++job) {
    const std::string dbDir = JobDir(cache, job) + "/db1";
    std::vector<WQMessageBase> entries;
    for (int s = 1; s <= kStreams; ++s) {
      const std::string dir = dbDir + "/s" + std::to_string(s) + "/p2/p3";
      fs::create_directories(dir);
      for (int n = 1; n <= kLogs; ++n)
        std::ofstream(dir + "/ActionLog_" + std::to_string(n) + ".al") << payload;
      Indexing::StreamFilesCount entry;
      constexpr uint32_t kTag = Indexing::StreamFilesCount::kTag;
      entry.setstring(1, 1, "s" + std::to_string(s), kTag, 0xbf78bb);
      entry.setstring(2, 5, "p2", kTag, 0x532ea0);
      entry.setstring(3, 9, "p3", kTag, 0x3bdaf8);
      entry.setint64(4, 13, kLogs, kTag, 0x66291);
      entries.push_back(entry);
    }
    Indexing::JobCommit commit;
    commit.setlistobject(1, 1, &entries, Indexing::JobCommit::kTag, 0x236ce4);
    std::string xml;
    (void)commit.serialize(xml, false);
    std::ofstream(dbDir + "/JobCommit.xml") << xml;
    TXArchive archive(nullptr, false, nullptr);
    archive.SetJobID(job);
    archive.SetHubgroupID(1);
    archive.SetArchiveFileName("IdxLogs_V1_bench");
    ArchFileOffsets offsets;
    if (archive.AllocateArchiveFileId(0, offsets) != 0) return false;
    for (const auto& e : fs::recursive_directory_iterator(dbDir))
      if (e.is_regular_file() && archive.AddItem(e.path().string()) != 0) return false;
    if (archive.CloseArchiveFile() != 0) return false;
    afiles.push_back(static_cast<uint32_t>(archive.GetArchiveFileId()));
  }
  return true;
}

std::string Request(const std::string& root, const std::vector<uint32_t>& afiles, int round) {
  constexpr uint32_t kReq = Indexing::FetchLogsAndPushReq::kTag;
  constexpr uint32_t kJob = Indexing::JobArchFileInfo::kTag;
  Indexing::FetchLogsAndPushReq request;
  request.setstring(1, 1, "db1", kReq, 0x2e8c29);
  request.setstring(5, 11, "bs1", kReq, 0x4818a1);
  request.setstring(8, 17, kClient, kReq, 0xb304f6);
  request.setint64(2, 5, 1, kReq, 0x6fa717);
  request.setint64(3, 6, round + 1, kReq, 0xbbf0cf);
  std::vector<WQMessageBase> jobs;
  for (int job = 1; job <= kJobs; ++job) {
    Indexing::JobArchFileInfo info;
    info.setint64(1, 1, 1, kJob, 0x10e449);
    info.setint64(2, 2, job, kJob, 0x9a9b8);
    info.setint64(3, 3, afiles[job - 1], kJob, 0xa9ef78);
    info.setstring(7, 7, "IdxLogs_V1_bench", kJob, 0xee39a8);
    info.setstring(10, 19, kClient, kJob, 0x9b327b);
    jobs.push_back(info);
  }
  request.setlistobject(11, 26, &jobs, kReq, 0xd9f795);
  std::string xml;
  (void)request.serialize(xml, false);
  const std::string path = root + "/request.xml";
  std::ofstream(path) << xml;
  return path;
}

// The same playback requests the rebuild sends (field for field, so the
// same bytes: every log of every stream, then the job-commit file with
// streamFlags bit 0 for all but the last job), in a plain loop on one
// session to the same server; seconds until the server's journal holds
// them all (0: failed). The server answers the job-commit requests as it
// does in the rebuild (their logs are in the cache), so its work is the same.
double Baseline(const std::string& cache, const std::string& journal, int round) {
  const size_t before = Lines(journal);
  CTxNetwork session;
  const auto start = benchsupport::Clock::now();
  if (Failed("baseline session", session.Connect(kClient, "IndexServer-1", 30))) return 0;
  constexpr uint32_t kPlay = Indexing::PlayBackReq::kTag;
  constexpr uint32_t kInfo = Indexing::StreamInfo::kTag;
  constexpr uint32_t kDbInfo = IdxMetadata::IdxDbInfo::kTag;
  for (int job = 1; job <= kJobs; ++job) {
    // A request of its own per job, as the push makes it.
    Indexing::PlayBackReq request;
    request.setint64(4, 7, 3, kPlay, 0xb735af);
    request.setint64(5, 8, round + 1, kPlay, 0xbbf0cf);
    WQMessageBase* info = request.getObjectAccessor(true, true, 3, 6, kPlay, 0xc4684e,
                                                    Indexing::StreamInfo::kModule,
                                                    Indexing::StreamInfo::kNumber);
    info->setint64(1, 1, job, kInfo, 0x9a9b8);
    info->setint64(3, 3, 0, kInfo, 0xb8521);
    info->setint64(4, 4, 0, kInfo, 0xad84fb);
    info->setstring(5, 5, "", kInfo, 0xa7102a);
    info->setstring(6, 9, "bs1", kInfo, 0xe8cdc9);
    info->setint64(10, 19, 1, kInfo, 0xabf829);
    info->setstring(11, 20, kClient, kInfo, 0xb304f6);
    WQMessageBase* dbInfo = info->getObjectAccessor(true, true, 7, 13, kInfo, 0x2c764c,
                                                    IdxMetadata::IdxDbInfo::kModule,
                                                    IdxMetadata::IdxDbInfo::kNumber);
    dbInfo->setstring(1, 1, "db1", kDbInfo, 0x74597c);
    auto send = [&]() {
      bool timedOut = false;
      return !Failed("baseline send", session.SendXMLMessage(&request, 0, 120, timedOut));
    };
    const std::string dbDir = JobDir(cache, job) + "/db1";
    for (int s = 1; s <= kStreams; ++s) {
      info->setstring(8, 14, "s" + std::to_string(s), kInfo, 0xbf78bb);
      dbInfo->setstring(2, 5, "p2", kDbInfo, 0xb81ac0);
      dbInfo->setstring(3, 9, "p3", kDbInfo, 0xa582d8);
      for (int n = 1; n <= kLogs; ++n) {
        request.setstring(2, 2, dbDir + "/s" + std::to_string(s) + "/p2/p3/ActionLog_" + std::to_string(n) + ".al",
                          kPlay, 0xdd3325);
        request.setint64(1, 1, 0, kPlay, 0x28dad6);
        if (!send()) return 0;
      }
    }
    info->setstring(8, 14, "", kInfo, 0xbf78bb);
    dbInfo->setstring(2, 5, "", kDbInfo, 0xb81ac0);
    dbInfo->setstring(3, 9, "", kDbInfo, 0xa582d8);
    info->setint64(13, 25, 0, kInfo, 0xb8b8ec);
    request.setstring(2, 2, dbDir + "/JobCommit.xml", kPlay, 0xdd3325);
    if (job < kJobs) info->setint64(2, 2, 1, kInfo, 0x5830ca);
    request.setint64(1, 1, 1, kPlay, 0x28dad6);
    if (!send()) return 0;
  }
  if (!benchsupport::WaitFor([&] { return Lines(journal) >= before + kRequests; },
                             std::chrono::seconds(600)))
    return 0;
  const double seconds = benchsupport::Seconds(start);
  (void)session.Disconnect();
  return seconds;
}

int Run(const std::string& root) {
  if (!benchsupport::SetUpSite(kBench, root, kClient,
                               {{"OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY},
                                {"Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000"}},
                               {kClient}))
    return 1;
  fs::create_directories(root + "/media");
  fs::permissions(root + "/media", fs::perms::owner_all, fs::perm_options::replace);
  CZuError err = I2::IndexDirManager::Instance()->Initialize(kClient, 1);
  std::string cache;
  if (!err.IsError()) err = I2::IndexDirManager::Instance()->GetIndexCacheLocation(1, cache);
  if (Failed("index cache", err)) return 1;
  std::vector<uint32_t> afiles;
  if (!MakeMedia(cache, afiles)) {
    std::fprintf(stderr, "%s: media not made\n", kBench);
    return 1;
  }
  benchsupport::Peer host;
  if (!host.Start({LM_HOST_PROGRAM, "--site", root, "--client", kClient, "--service", "LogManager_1"},
                  kClient, "LogManager"))
    return 1;
  const std::string serverDir = root + "/machines/" + kClient + "/IndexServer";
  const double megabytes = static_cast<double>(kJobs) * kStreams * kLogs * kLogBytes / (1024.0 * 1024.0);
  benchsupport::Figures figures;
  std::vector<double> restoreRates, copyRates, hostCpu;
  // Each round's job folders are moved aside, not deleted, until the end:
  // on a file system without a journal, inodes freed in the last seconds
  // are skipped one by one when files are made, which would charge the
  // bench's own deletions to the restore.
  const std::string aside = root + "/aside";
  fs::create_directories(aside);
  for (int round = 0; round < kRounds; ++round) {
    for (int job = 1; job <= kJobs; ++job) {
      if (fs::exists(JobDir(cache, job)))
        fs::rename(JobDir(cache, job), aside + "/" + std::to_string(round) + "-" + std::to_string(job));
    }
    fs::remove(serverDir + "/rebuild.log");
    const std::string request = Request(root, afiles, round);
    benchsupport::Peer server;
    // The index server asks for the rebuild as soon as it serves: the time
    // runs from then (its own start-up is not the rebuild's).
    if (!server.Start({LM_SIM_INDEX_SERVER, "--site", root, "--client", kClient, "--serve",
                       "bs1:db1", "--log-manager", kClient, "--rebuild", request},
                      kClient, "IndexServer-1"))
      return 1;
    const auto start = benchsupport::Clock::now();
    const double cpuBefore = host.CpuMicros();
    if (!benchsupport::WaitFor(
            [&] { return Read(serverDir + "/rebuild.log").find("complete\tbs1:db1") != std::string::npos; },
            std::chrono::seconds(600))) {
      std::fprintf(stderr, "%s: the rebuild did not complete\n", kBench);
      return 1;
    }
    const double rebuildSeconds = benchsupport::Seconds(start);
    hostCpu.push_back((host.CpuMicros() - cpuBefore) / kRequests);
    const double baselineSeconds = Baseline(cache, serverDir + "/playback.log", round);
    server.Stop();
    const std::string copy = root + "/media-copy";
    fs::remove_all(copy);
    const auto copyStart = benchsupport::Clock::now();
    const std::string command = "cp -r '" + root + "/media' '" + copy + "'";
    const double copySeconds = std::system(command.c_str()) == 0 ? benchsupport::Seconds(copyStart) : 0;
    fs::remove_all(copy);
    const double ours = kRequests / rebuildSeconds;
    const double baseline = baselineSeconds > 0 ? kRequests / baselineSeconds : 0;
    std::printf("round %d: rebuild %.0f logs/s, baseline %.0f logs/s\n", round + 1, ours, baseline);
    figures.ours.push_back(ours);
    figures.baseline.push_back(baseline);
    restoreRates.push_back(megabytes / rebuildSeconds);
    copyRates.push_back(copySeconds > 0 ? megabytes / copySeconds : 0);
  }
  PrintFigure("rebuild_logs_per_s", figures.Ours(), 0);
  PrintFigure("baseline_logs_per_s", figures.Baseline(), 0);
  PrintFigure("restore_mb_per_s", benchsupport::Median(restoreRates), 1);
  PrintFigure("cp_mb_per_s", benchsupport::Median(copyRates), 1);
  PrintFigure("host_cpu_us_per_log", benchsupport::Median(hostCpu), 1);
  PrintFigure("host_peak_rss_mib", host.PeakRssMib(), 1);
  PrintFigure("rebuild_vs_baseline", figures.Ratio(), 2);
  return figures.Ours() > 0 && figures.Baseline() > 0 ? 0 : 1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  benchsupport::TempSite site("lmbench-rebuild");
  if (site.Root().empty()) return 1;
  return Run(site.Root());
}
