// bench_stream: the stream road on one machine of a temporary site, over
// loopback. A backup job of 8 streams x 2,000 action logs of 16 KiB, played
// by the producer's library in this process (the same sessions and the same
// durable log writes each time), runs in turn against two log managers:
//   - the real one (lm-host with the service library), timed until the
//     simulated index server has recorded a playback request for every log
//     (stream_logs_per_s) and, for the producer, until its last stream ended;
//   - a null one in this process (null_log_manager.h): a session server
//     that answers each request of the stream road at once in its callback,
//     which runs, as the host's does, on the session server's reader that
//     read the message; what the log manager cannot do without, it does too,
//     with the same checks and durability: each log a log-file request
//     names is admitted as the host admits it and sent on for playback to
//     the same index server over a session of its own (the request's stream
//     description and path, as the host sends them), a commit holds the job
//     durably while its logs are unconfirmed, a stream's end has the index
//     server confirm them, and the job counts only once the index server
//     recorded every playback.
// stream_vs_null_lm is the producer's rate against the real log manager over
// its rate against the null one: what the log manager costs the producer.
// The host's clock runs ten times faster than real time for these rounds.
//
// Then the host is started again at real time scale for two figures:
// short_job_s, a 4 x 50 job (and 10 log items a stream) from its first
// begin-stream to the answer of its last stream's end-stream (one round
// trip after its commit's answer), beside short_job_played_s, until the
// index server had every log file the streams handed over (the logs written
// from log items come only with the commit, so they cannot be played
// before it; they are awaited too, and their time printed); and
// host_cpu_us_per_log, the host's user and system CPU time (procfs) over a
// 16 x 200 job until every log was played back, per log. The same job also
// runs against the null log manager in a process of its own (this program
// again, as its peer: the same producer, sessions and settings), after a
// job of the short job's streams and log files as the host had the short
// job before (so each is met by a producer holding as many of its session
// tickets), whose CPU per log is null_lm_cpu_us_per_log;
// host_cpu_vs_null_lm is the host's over it. One job's figure varies by a
// fifth and more on a loaded machine, so the two sides take the job in
// turn, kCpuRounds times each (both meet the machine in the same minutes),
// and each side's figure is the median of its jobs.
//
// `bench_stream --cpu-jobs n` runs only the 16 x 200 job, n times on one
// host at real time scale, and prints each job's figure and their median;
// `bench_stream --null-cpu-jobs n` does the same against the null log
// manager in a process of its own.
//
// For information: the plain network layer's request/reply rate on one
// session and the host's peak resident memory. Real time; each rate is the
// best of kRounds rounds.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backup_job.h"
#include "bench_figures.h"
#include "bench_peer.h"
#include "bench_site.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "null_log_manager.h"
#include "playback_record.h"

namespace {

using benchsupport::Clock;
using benchsupport::PrintFigure;
using benchsupport::Ratio;
using benchsupport::Seconds;

constexpr char kBench[] = "bench_stream";
constexpr int kStreams = 8;
constexpr int kLogsPerStream = 2000;
constexpr size_t kLogBytes = 16 * 1024;
constexpr int kRoundTrips = 5000;
constexpr int kRounds = 3;
constexpr char kClient[] = "client1";
// The machine the null log manager serves as; the producer still writes
// its logs into this machine's (kClient's) index cache.
constexpr char kNullClient[] = "nulllm";
constexpr char kBackupSet[] = "benchset";
// The job of the short-job figure (with log items, as a backup job sends
// them, so that its commits find work of their streams still pending) and
// of the CPU figure.
constexpr int kShortStreams = 4;
constexpr int kShortLogs = 50;
constexpr int kShortItems = 10;
constexpr int kCpuStreams = 16;
constexpr int kCpuLogs = 200;
// CPU jobs each side runs for its figure (their median), the sides in turn.
constexpr int kCpuRounds = 5;

bool Fail(const char* what, const CZuError& err) { return benchsupport::Fail(kBench, what, err); }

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

// From the job's first begin-stream.
struct JobTimes {
  double producerSeconds = 0;   // to the last end-stream's answer
  double playedSeconds = 0;     // until every log file the streams handed over was played back
  double allPlayedSeconds = 0;  // and the logs the log manager wrote from log items too
};

// Runs one job against the log manager of lmClient; false when a stream
// failed or (awaitPlayback) a log was not played back once, in order.
bool RunJob(const std::string& lmClient, uint64_t jobId, int streams, int logsPerStream,
            int itemsPerStream, bool awaitPlayback, JobTimes& times) {
  simbackup::JobOptions job;
  job.lmClient = lmClient;
  job.clientName = kClient;
  job.jobId = jobId;
  job.backupSet = kBackupSet;
  job.databases = {simbackup::Database{"db1"}, simbackup::Database{"db2"}};
  job.streams = streams;
  job.logsPerStream = logsPerStream;
  job.logBytes = kLogBytes;
  job.itemsPerStream = itemsPerStream;
  const Clock::time_point began = Clock::now();
  simbackup::JobReport report;
  simbackup::RunJob(job, report);
  times.producerSeconds = report.seconds;
  for (const simbackup::StreamReport& s : report.streams) {
    if (!s.failure.empty() || !s.commit.errorText.empty()) {
      std::fprintf(stderr, "%s: stream %s: %s%s\n", kBench, s.name.c_str(), s.failure.c_str(),
                   s.commit.errorText.c_str());
      return false;
    }
  }
  if (!awaitPlayback) return true;
  const size_t files = static_cast<size_t>(report.LogFiles());
  const size_t expected = files + static_cast<size_t>(report.ItemLogs());
  simbackup::PlaybackSummary summary;
  const auto playedAtLeast = [&](size_t n) {
    return benchsupport::WaitFor(
        [&] {
          static_cast<void>(simbackup::ReadPlayback(simbackup::PlaybackJournalOf(kClient), jobId,
                                                    1, summary));
          return summary.played >= n;
        },
        std::chrono::seconds(600));
  };
  bool played = playedAtLeast(files);
  times.playedSeconds = Seconds(began);
  played = played && playedAtLeast(expected);
  times.allPlayedSeconds = Seconds(began);
  if (!played || summary.duplicates != 0 || !summary.inOrder) {
    std::fprintf(stderr, "%s: job %llu: %zu of %zu played back, %zu twice, in order %d\n", kBench,
                 static_cast<unsigned long long>(jobId), summary.played, expected,
                 summary.duplicates, summary.inOrder ? 1 : 0);
    return false;
  }
  return true;
}

// The 16 x 200 job run n times in a row against the log manager of lmClient,
// whose process is lm (job ids from firstJob): each job's CPU per log in
// perLog (printed when print), the last job's times in last. False when a
// job failed.
bool CpuRounds(benchsupport::Peer& lm, const std::string& lmClient, uint64_t firstJob, int jobs,
               bool print, JobTimes& last, std::vector<double>& perLog) {
  const double cpuLogs = static_cast<double>(kCpuStreams) * kCpuLogs;
  for (int job = 0; job < jobs; ++job) {
    const double before = lm.CpuMicros();
    if (!RunJob(lmClient, firstJob + static_cast<uint64_t>(job), kCpuStreams, kCpuLogs, 0, true,
                last))
      return false;
    perLog.push_back((lm.CpuMicros() - before) / cpuLogs);
    if (print) {
      std::printf("cpu job %d: %.0f us of CPU per log\n", job + 1, perLog.back());
      std::fflush(stdout);
    }
  }
  return true;
}

// CpuRounds printing each job's figure, then their median as figure. The
// exit status.
int CpuJobs(benchsupport::Peer& lm, const std::string& lmClient, uint64_t firstJob, int jobs,
            const char* figure) {
  JobTimes last;
  std::vector<double> perLog;
  if (!CpuRounds(lm, lmClient, firstJob, jobs, true, last, perLog)) return 1;
  PrintFigure(figure, benchsupport::Median(perLog), 0);
  return 0;
}

bool SetRealTimeScale() {
  return benchsupport::SetMachineValues(kBench, kClient, {{"Platform", "TimeScale", "1"}});
}

bool StartIndexServer(const std::string& root, benchsupport::Peer& server) {
  return server.Start({LM_SIM_INDEX_SERVER, "--site", root, "--client", kClient, "--serve",
                       std::string(kBackupSet) + ":*"},
                      kClient, "IndexServer-1");
}

bool StartHost(const std::string& root, benchsupport::Peer& host) {
  return host.Start({LM_HOST_PROGRAM, "--site", root, "--client", kClient, "--service",
                     "LogManager_1"},
                    kClient, "LogManager");
}

bool SetUpSite(const std::string& root) {
  if (!benchsupport::SetUpSite(kBench, root, kClient,
                               {{"Platform", "TimeScale", "0.1"},
                                {"OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY},
                                {"Indexing", "UPLOAD_CONN_TIME_OUT", "100000"}},
                               {kClient, kNullClient})) {
    return false;
  }
  CZuError err = I2::IndexDirManager::Instance()->Initialize(kClient, 1);
  if (err.IsError()) return Fail("index cache", err);
  return true;
}

// The whole bench on the site at root; the exit status.
int Run(const std::string& root) {
  if (!SetUpSite(root)) return 1;
  benchsupport::Peer indexServer;
  auto host = std::make_unique<benchsupport::Peer>();
  benchstream::NullServer echo(false, kClient), nullLogManager(true, kClient);
  CZuError err = echo.Start(kClient, "BenchEcho");
  if (!err.IsError()) err = nullLogManager.Start(kNullClient, "LogManager");
  if (err.IsError()) {
    Fail("in-process servers", err);
    return 1;
  }
  if (!StartIndexServer(root, indexServer) || !StartHost(root, *host)) {
    std::fprintf(stderr, "%s: the peers did not start\n", kBench);
    return 1;
  }
  double roundTrips = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double rate = RoundTrips();
    std::printf("round %d: %.0f round trips/s\n", round + 1, rate);
    roundTrips = std::max(roundTrips, rate);
  }

  const double logs = static_cast<double>(kStreams) * kLogsPerStream;
  std::vector<double> played, realProducer, nullProducer;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    JobTimes real, null;
    ok = RunJob(kClient, 100 + round, kStreams, kLogsPerStream, 0, true, real) &&
         RunJob(kNullClient, 200 + round, kStreams, kLogsPerStream, 0, true, null);
    if (!ok) break;
    std::printf("round %d: %.0f logs: played back after %.2f s (producer done after %.2f s); "
                "null log manager: producer done after %.2f s\n",
                round + 1, logs, real.allPlayedSeconds, real.producerSeconds, null.producerSeconds);
    played.push_back(logs / real.allPlayedSeconds);
    realProducer.push_back(logs / real.producerSeconds);
    nullProducer.push_back(logs / null.producerSeconds);
  }
  const double rss = host->PeakRssMib();

  // The same host at real time scale.
  host->Stop();
  host = std::make_unique<benchsupport::Peer>();
  JobTimes shortJob, cpuJob, nullCpuJob, warmUp;
  std::vector<double> hostCpu, nullCpu;
  ok = ok &&
       SetRealTimeScale() &&
       StartHost(root, *host) &&
       RunJob(kClient, 300, kShortStreams, kShortLogs, kShortItems, true, shortJob);
  // The null log manager as a process of its own, met first by a job like
  // the host's short one; then the two take the CPU job in turn.
  nullLogManager.Stop();
  benchsupport::Peer nullPeer;
  bool nullOk = ok &&
                nullPeer.Start({benchsupport::SelfPath(), "--null-lm", root}, kNullClient,
                               "LogManager") &&
                RunJob(kNullClient, 303, kShortStreams, kShortLogs, 0, true, warmUp);
  for (int round = 0; round < kCpuRounds && ok; ++round) {
    ok = CpuRounds(*host, kClient, 310 + round, 1, false, cpuJob, hostCpu);
    if (ok && nullOk)
      nullOk = CpuRounds(nullPeer, kNullClient, 320 + round, 1, false, nullCpuJob, nullCpu);
  }
  nullPeer.Stop();
  const double cpuPerLog = ok ? benchsupport::Median(hostCpu) : 0;
  const double nullCpuPerLog = nullOk ? benchsupport::Median(nullCpu) : 0;
  if (ok) {
    std::printf("short job %dx%d (%d log items a stream): commits answered after %.2f s, log "
                "files played back after %.2f s, every log after %.2f s\n",
                kShortStreams, kShortLogs, kShortItems, shortJob.producerSeconds,
                shortJob.playedSeconds, shortJob.allPlayedSeconds);
    std::printf("cpu jobs %dx%d: median %.0f us of host CPU per log, the last played back "
                "after %.2f s\n",
                kCpuStreams, kCpuLogs, cpuPerLog, cpuJob.allPlayedSeconds);
  }
  echo.Stop();

  PrintFigure("baseline_round_trips_per_s", roundTrips, 0);
  PrintFigure("stream_logs_per_s", benchsupport::Best(played), 0);
  PrintFigure("host_peak_rss_mib", rss, 1);
  PrintFigure("stream_vs_baseline", Ratio(benchsupport::Best(played), roundTrips / 2), 2);
  PrintFigure("producer_logs_per_s", benchsupport::Best(realProducer), 0);
  PrintFigure("null_lm_producer_logs_per_s", benchsupport::Best(nullProducer), 0);
  PrintFigure("stream_vs_null_lm",
              Ratio(benchsupport::Best(realProducer), benchsupport::Best(nullProducer)), 2);
  if (ok) {
    PrintFigure("short_job_s", shortJob.producerSeconds, 2);
    PrintFigure("short_job_played_s", shortJob.playedSeconds, 2);
    PrintFigure("short_job_all_played_s", shortJob.allPlayedSeconds, 2);
    // The short job's aim: its commits answered within twice its playback
    // time and half a second.
    PrintFigure("short_job_vs_limit",
                Ratio(shortJob.producerSeconds, 2 * shortJob.playedSeconds + 0.5), 2);
    PrintFigure("host_cpu_us_per_log", cpuPerLog, 0);
  }
  // Without the null log manager's figure the ratio is not printed (its aim
  // is missed then).
  if (ok && nullCpuPerLog > 0) {
    PrintFigure("null_lm_cpu_us_per_log", nullCpuPerLog, 0);
    PrintFigure("host_cpu_vs_null_lm", Ratio(cpuPerLog, nullCpuPerLog), 2);
  }
  return ok && roundTrips > 0 ? 0 : 1;
}

// --cpu-jobs n: only the host at real time scale, running the 16 x 200 job
// n times in a row; each job's host CPU per log, then their median (for
// comparing builds and for profiling the host, whose pid is printed).
int RunCpuJobs(const std::string& root, int jobs) {
  if (!SetUpSite(root) || !SetRealTimeScale()) return 1;
  benchsupport::Peer indexServer, host;
  if (!StartIndexServer(root, indexServer) || !StartHost(root, host)) {
    std::fprintf(stderr, "%s: the peers did not start\n", kBench);
    return 1;
  }
  std::printf("host pid %d\n", host.Pid());
  std::fflush(stdout);
  return CpuJobs(host, kClient, 400, jobs, "host_cpu_us_per_log_median");
}

// --null-cpu-jobs n: RunCpuJobs against the null log manager's process.
int RunNullCpuJobs(const std::string& root, int jobs) {
  if (!SetUpSite(root)) return 1;
  benchsupport::Peer indexServer, nullPeer;
  if (!StartIndexServer(root, indexServer) ||
      !nullPeer.Start({benchsupport::SelfPath(), "--null-lm", root}, kNullClient, "LogManager")) {
    std::fprintf(stderr, "%s: the peers did not start\n", kBench);
    return 1;
  }
  return CpuJobs(nullPeer, kNullClient, 500, jobs, "null_lm_cpu_us_per_log_median");
}

// --null-lm root: the null log manager as the benchmark's peer, serving as
// kNullClient on the site at root until the benchmark stops it.
int RunNullPeer(const std::string& root) {
  benchsupport::TermWait stop;
  PlatformSite::Set(root, kNullClient);
  // The logs it admits lie in kClient's index cache.
  CZuError err = I2::IndexDirManager::Instance()->Initialize(kClient, 1);
  if (err.IsError()) {
    Fail("index cache", err);
    return 1;
  }
  benchstream::NullServer nullLogManager(true, kClient);
  err = nullLogManager.Start(kNullClient, "LogManager");
  if (err.IsError()) {
    Fail("null log manager", err);
    return 1;
  }
  stop.Wait();
  nullLogManager.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--null-lm") return RunNullPeer(argv[2]);
  benchsupport::TempSite site("lmbench-stream");
  if (argc == 3 && std::string(argv[1]) == "--cpu-jobs") {
    return RunCpuJobs(site.Root(), std::max(1, std::atoi(argv[2])));
  }
  if (argc == 3 && std::string(argv[1]) == "--null-cpu-jobs") {
    return RunNullCpuJobs(site.Root(), std::max(1, std::atoi(argv[2])));
  }
  return Run(site.Root());
}
