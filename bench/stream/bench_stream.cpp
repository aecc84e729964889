// bench_stream: the stream road on one machine of a temporary site, over
// loopback: a backup job of 8 streams x 2,000 action logs of 16 KiB, played
// by the producer's library in this process against the real host
// (lm-host with the service library), until the simulated index server has
// recorded a playback request for every log. In the same run, the plain
// network layer's request/reply rate on one session is the baseline; one log
// costs its stream one request and its answer, and the log manager one
// playback request, so half the round trips per second is the baseline
// rate of logs. The host's clock runs ten times faster than real time so that
// the service's 10-second commit poll does not dominate a run that short.
// Real time; each figure is the best of kRounds runs. The last three lines
// are stream_logs_per_s, host_peak_rss_mib and stream_vs_baseline.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "appmgr/registry_files.h"
#include "backup_job.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "playback_record.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStreams = 8;
constexpr int kLogsPerStream = 2000;
constexpr size_t kLogBytes = 16 * 1024;
constexpr int kRoundTrips = 5000;
constexpr int kRounds = 3;
constexpr char kClient[] = "client1";
constexpr char kBackupSet[] = "benchset";

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Fail(const char* what, const CZuError& err) {
  std::fprintf(stderr, "bench_stream: %s: %s\n", what, err.AsString().c_str());
  return false;
}

template <class Ready>
bool WaitFor(Ready ready, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A peer program, stopped with SIGTERM when the bench ends.
class Peer {
 public:
  ~Peer() {
    if (process_.GetProcessId() <= 0) return;
    ::kill(process_.GetProcessId(), SIGTERM);
    int status = 0;
    std::string error;
    static_cast<void>(process_.WaitForProcessToEnd(status, error, 60));
  }
  bool Start(const std::vector<std::string>& argv, const std::string& service) {
    std::string error;
    if (process_.StartProcess(argv, error, TxProcess::kQuiet) == 0) {
      std::fprintf(stderr, "bench_stream: %s\n", error.c_str());
      return false;
    }
    return WaitFor(
        [&] {
          NetEndpoints::Endpoint endpoint;
          return !NetEndpoints::Lookup(kClient, service, endpoint).IsError() &&
                 endpoint.pid == process_.GetProcessId() && NetEndpoints::IsAlive(endpoint);
        },
        std::chrono::seconds(60));
  }
  // The peak resident memory of the process, in MiB (0 when unknown).
  double PeakRssMib() const {
    std::ifstream status("/proc/" + std::to_string(process_.GetProcessId()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
  }

 private:
  TxProcess process_;
};

// Answers every message with a Common::Ack, on the server's callback thread.
class EchoServer {
 public:
  EchoServer()
      : server_([](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          CTxNetwork* session = nullptr;
          if (message->getTagID() != WQSession::CloseNotice::kTag &&
              !server->AcquireSession(handle, &session).IsError()) {
            Common::Ack ack;
            bool timedOut = false;
            static_cast<void>(session->SendXMLMessage(&ack, 0, 60, timedOut));
            static_cast<void>(server->ReleaseSession(handle));
          }
          server->CleanXmlBuffer(message);
        }) {}
  CZuError Start() { return server_.Start(kClient, "BenchEcho"); }

 private:
  CTxNetworkServer server_;
};

// Round trips per second of a request the size of a log-file request.
double RoundTrips() {
  CTxNetwork session;
  CZuError err = session.Connect(kClient, "BenchEcho", 60);
  if (err.IsError()) {
    Fail("connect", err);
    return 0;
  }
  simbackup::StreamIdentity id;
  id.jobId = 1;
  id.streamName = "baseline";
  id.backupSet = kBackupSet;
  id.clientName = kClient;
  Indexing::HandleLogFileReq request;
  request.setObjectAccessor(simbackup::MakeStreamInfo(id, simbackup::Database{"db1"}), 1, 1,
                            Indexing::HandleLogFileReq::kTag, 0xc4684e);
  request.setstring(2, 2, "/a/path/of/the/usual/length/ActionLog_1.al",
                    Indexing::HandleLogFileReq::kTag, 0x57cae0);
  const Clock::time_point began = Clock::now();
  for (int i = 0; i < kRoundTrips && !err.IsError(); ++i) {
    bool timedOut = false;
    err = session.SendXMLMessage(&request, 0, 60, timedOut);
    WQMessageBase* answer = nullptr;
    if (!err.IsError()) err = session.ReceiveXMLMessage(nullptr, answer, nullptr, 0, 60, timedOut);
    delete answer;
  }
  if (err.IsError()) {
    Fail("round trip", err);
    return 0;
  }
  const double rate = kRoundTrips / Seconds(began);
  static_cast<void>(session.Disconnect());
  return rate;
}

// Logs per second of one job, from its first begin-stream to the index
// server's record of its last playback request.
double StreamJob(uint64_t jobId) {
  simbackup::JobOptions job;
  job.lmClient = kClient;
  job.clientName = kClient;
  job.jobId = jobId;
  job.backupSet = kBackupSet;
  job.databases = {simbackup::Database{"db1"}, simbackup::Database{"db2"}};
  job.streams = kStreams;
  job.logsPerStream = kLogsPerStream;
  job.logBytes = kLogBytes;
  const Clock::time_point began = Clock::now();
  simbackup::JobReport report;
  simbackup::RunJob(job, report);
  for (const simbackup::StreamReport& s : report.streams) {
    if (!s.failure.empty() || !s.commit.errorText.empty()) {
      std::fprintf(stderr, "bench_stream: stream %s: %s%s\n", s.name.c_str(), s.failure.c_str(),
                   s.commit.errorText.c_str());
      return 0;
    }
  }
  const size_t expected = static_cast<size_t>(kStreams) * kLogsPerStream;
  simbackup::PlaybackSummary summary;
  const bool played = WaitFor(
      [&] {
        static_cast<void>(simbackup::ReadPlayback(simbackup::PlaybackJournalOf(kClient), jobId, 1,
                                                  summary));
        return summary.played >= expected;
      },
      std::chrono::seconds(600));
  const double seconds = Seconds(began);
  if (!played || summary.duplicates != 0 || !summary.inOrder) {
    std::fprintf(stderr, "bench_stream: job %llu: %zu of %zu played back, %zu twice, in order %d\n",
                 static_cast<unsigned long long>(jobId), summary.played, expected,
                 summary.duplicates, summary.inOrder ? 1 : 0);
    return 0;
  }
  std::printf("job %llu: %zu logs in %.2f s (streams done after %.2f s)\n",
              static_cast<unsigned long long>(jobId), expected, seconds, report.seconds);
  return static_cast<double>(expected) / seconds;
}

std::string NewSiteKey() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 64; ++i) key += kHex[random() % 16];
  return key;
}

bool SetUpSite(const std::string& root) {
  PlatformSite::Set(root, kClient);
  const std::string site = PlatformRegistry::SiteFile();
  const struct {
    const char* section;
    const char* name;
    std::string value;
  } values[] = {
      {"Network", "SiteKey", NewSiteKey()},
      {"Platform", "TimeScale", "0.1"},
      {"OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY},
      {"Indexing", "UPLOAD_CONN_TIME_OUT", "100000"},
  };
  for (const auto& v : values) {
    CZuError err = PlatformRegistry::SetValue(site, v.section, v.name, v.value);
    if (err.IsError()) return Fail("registry", err);
  }
  std::filesystem::create_directories(PlatformSite::MachineDir(kClient));
  CZuError err = I2::IndexDirManager::Instance()->Initialize(kClient, 1);
  if (err.IsError()) return Fail("index cache", err);
  return true;
}

// The whole bench on the site at root; the exit status.
int Run(const std::string& root) {
  if (!SetUpSite(root)) return 1;
  Peer indexServer, host;
  EchoServer echo;
  CZuError err = echo.Start();
  if (err.IsError()) {
    Fail("echo server", err);
    return 1;
  }
  if (!indexServer.Start({LM_SIM_INDEX_SERVER, "--site", root, "--client", kClient, "--serve",
                          std::string(kBackupSet) + ":*"},
                         "IndexServer-1") ||
      !host.Start({LM_HOST_PROGRAM, "--site", root, "--client", kClient, "--service",
                   "LogManager_1"},
                  "LogManager")) {
    std::fprintf(stderr, "bench_stream: the peers did not start\n");
    return 1;
  }
  double roundTrips = 0, logs = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double rate = RoundTrips();
    std::printf("round %d: %.0f round trips/s\n", round + 1, rate);
    roundTrips = std::max(roundTrips, rate);
  }
  for (int round = 0; round < kRounds; ++round) logs = std::max(logs, StreamJob(100 + round));
  const double rss = host.PeakRssMib();
  std::printf("baseline_round_trips_per_s=%.0f\n", roundTrips);
  std::printf("stream_logs_per_s=%.0f\n", logs);
  std::printf("host_peak_rss_mib=%.1f\n", rss);
  std::printf("stream_vs_baseline=%.2f\n", roundTrips > 0 ? logs / (roundTrips / 2) : 0.0);
  return logs > 0 && roundTrips > 0 ? 0 : 1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/lmbench-stream.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const int status = Run(pattern);
  std::filesystem::remove_all(pattern);
  return status;
}
