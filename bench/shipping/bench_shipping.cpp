// bench_shipping: log collection between two log managers over loopback.
// Machine "benchA" (a storage server) holds a job of 2,000 action logs of
// 256 KiB in 8 streams; machine "benchB" collects them (the archive's
// collection step, played by this program run again as the collector),
// which starts benchA's log manager (lm-host with the service library) on
// demand: valid streams, files
// request, every file pushed back with its announcement, answer and
// transfer, one completion per stream. In the same run, in turn with it:
//   - the job's folder archived by `tar`, sent through `openssl s_client`
//     to `openssl s_server` (TLS 1.3, pre-shared key, the sessions' cipher
//     suite) and unpacked with every file flushed and renamed into place:
//     the like-for-like baseline (shipping_vs_tar_tls);
//   - the same files sent with the plain network layer's file put, one
//     after another on one session (shipping_vs_baseline, for information).
// Sides: in the collection the receiver (the collector) is the TLS client
// and benchA's log manager the server; in the tar copy the receiver is the
// TLS server. Both receivers write on one thread of their own.
// Real time; each figure is the best of kRounds runs (the copies are
// removed between runs). The last lines are shipping_mb_per_s,
// host_peak_rss_mib (the larger of the two log managers' peaks) and the
// ratios.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appmgr/registry_files.h"
#include "bench_figures.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_file_lockers.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/host_names.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/ev_debug.h"
#include "shipping/post_backup_logs_helper.h"
#include "tar_over_tls.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::PeakRssMib;
using benchsupport::Seconds;

constexpr int kStreams = 8;
constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 256 * 1024;
constexpr int kRounds = 2;
constexpr uint64_t kJob = 500;
constexpr char kSource[] = "benchA";
constexpr char kRequester[] = "benchB";
constexpr char kBackupSet[] = "benchset";
constexpr double kMib = 1024.0 * 1024.0;

bool Fail(const char* what, const CZuError& err) {
  std::fprintf(stderr, "bench_shipping: %s: %s\n", what, err.AsString().c_str());
  return false;
}

std::string CacheOf(const std::string& root, const std::string& client) {
  return root + "/machines/" + client + "/IndexCache";
}

// The component folder of stream n in machine client's cache.
std::string StreamFolder(const std::string& root, const std::string& client, int n) {
  return I2::MakeLogDirPath(CacheOf(root, client), 1, kBackupSet, kJob, 0, "db1",
                            "s" + std::to_string(n), "n1", "c1");
}

// The job's logs on the source, streams always valid.
bool MakeJob(const std::string& root, std::vector<std::pair<std::string, std::string>>& files) {
  std::mt19937_64 random(11);
  std::string bytes(kFileBytes, '\0');
  for (int stream = 0; stream < kStreams; ++stream) {
    const std::string folder = StreamFolder(root, kSource, stream);
    fs::create_directories(folder);
    Indexing::StreamDirInfo info;
    info.getliststring(2, 5, Indexing::StreamDirInfo::kTag, 0x42c824, true) = {"n1*c1"};
    info.setint64(4, 7, 1, Indexing::StreamDirInfo::kTag, 0xf0c0d2);
    CZuError err =
        I2::StreamDirInfoFileLocker::write(fs::path(folder).parent_path().parent_path(), info);
    if (err.IsError()) return Fail("stream information", err);
    for (int n = stream; n < kFiles; n += kStreams) {
      for (size_t at = 0; at < bytes.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[at], &word, 8);
      }
      const std::string name = "ActionLog_" + std::to_string(n / kStreams + 1) + ".al";
      std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
      files.emplace_back(folder, name);
    }
  }
  return true;
}

// Takes a run of plain file puts: a TransferStatusReq gives their number.
class Sink {
 public:
  explicit Sink(std::string dir)
      : dir_(std::move(dir)),
        server_([this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          if (kind == CTxNetworkServer::kXmlMessage &&
              message->getTagID() == Indexing::TransferStatusReq::kTag)
            Take(server, handle, message->getint64(1, Indexing::TransferStatusReq::kTag, 0x26e28));
          server->CleanXmlBuffer(message);
        }) {}
  CZuError Start() { return server_.Start(kRequester, "BenchSink"); }
  void Stop() { server_.Stop(); }

 private:
  void Take(CTxNetworkServer* server, int64_t handle, int64_t count) {
    CTxNetwork* session = nullptr;
    if (server->AcquireSession(handle, &session).IsError()) return;
    for (int64_t i = 0; i < count; ++i) {
      txsFilexferRequest record;
      bool timedOut = false;
      if (session->ReceiveFileRequest(record, 600, timedOut).IsError()) break;
      const std::string dest = dir_ + "/" + record.destPath;
      std::snprintf(record.destPath, sizeof record.destPath, "%s", dest.c_str());
      if (session->PutFileResponse(true, record, kRequester, 600, timedOut).IsError()) break;
    }
    static_cast<void>(server->ReleaseSession(handle));
  }

  std::string dir_;
  CTxNetworkServer server_;
};

double Baseline(const std::string& root, int round,
                const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string dir = root + "/baseline";
  fs::remove_all(dir);
  CTxNetwork session;
  CZuError err = session.Connect(kRequester, "BenchSink", 60);
  if (err.IsError()) return Fail("connect", err), 0;
  Indexing::TransferStatusReq start;
  start.setint64(1, 1, static_cast<int64_t>(files.size()), Indexing::TransferStatusReq::kTag,
                 0x26e28);
  bool timedOut = false;
  const Clock::time_point began = Clock::now();
  err = session.SendXMLMessage(&start, 0, 60, timedOut);
  for (size_t i = 0; i < files.size() && !err.IsError(); ++i) {
    txsFilexferRequest record;
    std::snprintf(record.fileName, sizeof record.fileName, "%s", files[i].second.c_str());
    std::snprintf(record.destPath, sizeof record.destPath, "s%zu", i % kStreams);
    record.option1 = 1;
    record.transferOption = 16;
    err = session.PutFileRequest(files[i].first, record, 600, timedOut);
  }
  if (err.IsError()) return Fail("baseline put", err), 0;
  const double seconds = Seconds(began);
  static_cast<void>(session.Disconnect());
  const double rate = files.size() * kFileBytes / kMib / seconds;
  std::printf("round %d: baseline %zu files in %.2f s, %.1f MiB/s\n", round, files.size(), seconds,
              rate);
  return rate;
}

// The collector: machine benchB's collection of the job from benchA, run in
// a process of its own. Prints "collect-failed <error>" on failure, then
// "peak_rss_mib=<n>"; exit status 0 when collected.
int RunCollector(const std::string& root) {
  PlatformSite::Set(root, kRequester);
  EvDebug::SetProcessLogName("Collect");
  CZuError err = I2::IndexDirManager::Instance()->Initialize(kRequester, 1);
  std::string jobLogDir;
  if (!err.IsError())
    err = I2::IndexDirManager::Instance()->GetJobLogDir("", 1, kBackupSet, kJob, jobLogDir, 0);
  if (!err.IsError()) {
    std::set<std::pair<std::string, int>> sources = {{MangleHostName(kSource, kSource, 0, 0), 0}};
    std::vector<unsigned int> jobIds, validIds;
    bool connectFailed = false;
    I2::PostBackupLogsHelper helper;
    err = helper.FetchLogsfromDataMovers(1, kJob, 0, kBackupSet, jobLogDir, sources, jobIds,
                                         validIds, kRequester, connectFailed, nullptr, false);
  }
  if (err.IsError()) std::printf("collect-failed %s\n", err.AsString(kErrorFormatMessages).c_str());
  std::printf("peak_rss_mib=%.1f\n", PeakRssMib(static_cast<int>(::getpid())));
  return err.IsError() ? 1 : 0;
}

// One collection by the collector; its MiB/s (0 on failure) and peak.
double Collect(const std::string& self, const std::string& root, int round, double& collectorRss) {
  fs::remove_all(
      I2::MakeLogDirPath(CacheOf(root, kRequester), 1, kBackupSet, kJob, 0, "", "", "", ""));
  const std::string out = root + "/collect.out";
  const std::vector<std::string> argv = {self, "--collect", root};
  std::fflush(stdout);  // the child must not print what this process buffered
  const Clock::time_point began = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Seconds(began);
  std::ifstream text(out);
  std::string line, done;
  while (std::getline(text, line)) {
    if (line.rfind("peak_rss_mib=", 0) == 0)
      collectorRss = std::max(collectorRss, std::strtod(line.c_str() + 13, nullptr));
    else
      done += line + " ";
  }
  size_t received = 0;
  uintmax_t bytes = 0;
  for (int stream = 0; stream < kStreams; ++stream) {
    const std::string folder = StreamFolder(root, kRequester, stream);
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".al") {
        ++received;
        bytes += entry.file_size();
      }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || received != kFiles ||
      bytes != kFiles * kFileBytes) {
    std::fprintf(stderr, "bench_shipping: collection failed (%zu files): %s\n", received,
                 done.c_str());
    return 0;
  }
  const double rate = kFiles * kFileBytes / kMib / seconds;
  std::printf("round %d: collected %d files in %.2f s, %.1f MiB/s\n", round, kFiles, seconds, rate);
  return rate;
}

// One tar-over-TLS copy of the job's folder; its MiB/s (0 on failure).
double TarRound(const std::string& root, int round) {
  const std::string cache = CacheOf(root, kSource);
  const std::string job =
      I2::MakeLogDirPath(cache, 1, kBackupSet, kJob, 0, "", "", "", "").substr(cache.size() + 1);
  const std::string into = root + "/tarcopy";
  fs::remove_all(into);
  fs::create_directories(into);
  std::string why;
  const Clock::time_point began = Clock::now();
  const int64_t files = benchshipping::TarOverTls(cache, job, into, root + "/tar-tls.log", why);
  const double seconds = Seconds(began);
  size_t logs = 0;
  for (int stream = 0; stream < kStreams; ++stream) {
    const std::string folder = into + "/" + job + "/db1/s" + std::to_string(stream) + "/n1/c1";
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".al" && entry.file_size() == kFileBytes) ++logs;
  }
  if (files < 0 || logs != kFiles) {
    std::fprintf(stderr, "bench_shipping: tar over TLS failed (%zu logs): %s\n", logs,
                 why.c_str());
    return 0;
  }
  const double rate = kFiles * kFileBytes / kMib / seconds;
  std::printf("round %d: tar over TLS %lld files in %.2f s, %.1f MiB/s\n", round,
              static_cast<long long>(files), seconds, rate);
  return rate;
}

std::string NewSiteKey() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 64; ++i) key += kHex[random() % 16];
  return key;
}

bool SetUpSite(const std::string& root) {
  PlatformSite::Set(root, kRequester);
  const std::string site = PlatformRegistry::SiteFile();
  const struct {
    const char* section;
    const char* name;
    std::string value;
  } values[] = {
      {"Network", "SiteKey", NewSiteKey()},
      {"OnDemand", "HostProgram", LM_HOST_PROGRAM},
      {"OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY},
      {"Indexing", "UPLOAD_CONN_TIME_OUT", "600"},
  };
  for (const auto& v : values) {
    CZuError err = PlatformRegistry::SetValue(site, v.section, v.name, v.value);
    if (err.IsError()) return Fail("registry", err);
  }
  for (const char* client : {kSource, kRequester})
    fs::create_directories(PlatformSite::MachineDir(client));
  return true;
}

int Run(const std::string& self, const std::string& root) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!SetUpSite(root) || !MakeJob(root, files)) return 1;
  Sink sink(root + "/baseline");
  CZuError err = sink.Start();
  if (err.IsError()) return Fail("sink", err), 1;
  double baseline = 0, shipping = 0, tarTls = 0, collectorRss = 0;
  for (int round = 1; round <= kRounds; ++round) {
    baseline = std::max(baseline, Baseline(root, round, files));
    fs::remove_all(root + "/baseline");
    shipping = std::max(shipping, Collect(self, root, round, collectorRss));
    tarTls = std::max(tarTls, TarRound(root, round));
    fs::remove_all(root + "/tarcopy");
  }
  sink.Stop();
  NetEndpoints::Endpoint source;
  double sourceRss = 0;
  if (!NetEndpoints::Lookup(kSource, "LogManager", source).IsError()) {
    sourceRss = PeakRssMib(source.pid);
    ::kill(source.pid, SIGTERM);
    for (int i = 0; i < 600 && ::kill(source.pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("source_peak_rss_mib=%.1f\ncollector_peak_rss_mib=%.1f\n", sourceRss, collectorRss);
  std::printf("baseline_mb_per_s=%.1f\n", baseline);
  std::printf("shipping_mb_per_s=%.1f\n", shipping);
  std::printf("host_peak_rss_mib=%.1f\n", std::max(sourceRss, collectorRss));
  std::printf("tar_tls_mb_per_s=%.1f\n", tarTls);
  std::printf("shipping_vs_baseline=%.2f\n", baseline > 0 ? shipping / baseline : 0.0);
  std::printf("shipping_vs_tar_tls=%.2f\n", tarTls > 0 ? shipping / tarTls : 0.0);
  return shipping > 0 && baseline > 0 && tarTls > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--collect") return RunCollector(argv[2]);
  char pattern[] = "/tmp/lmbench-shipping.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const int status = Run(fs::canonical("/proc/self/exe").string(), pattern);
  std::filesystem::remove_all(pattern);
  return status;
}
