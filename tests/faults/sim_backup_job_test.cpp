// A backup job played by lm-sim-backup as the job manager runs it, through
// the real host: the job is running at the site store from before its first
// stream and stays running after its last (through its archive phase, which
// the job manager ends), and the demo's job grown to 40 streams x 500
// logs survives its host killed (SIGKILL) at about half the logs played
// back: the streams fail against the dead host, lm-sim-backup reports what
// each wrote and pushed and ends in failure, the job stays running, and the
// host started again resumes its uploads, so every log written is played
// back (repeats allowed, counted and printed).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fault_site.h"
#include "playback_record.h"
#include "sitestore/site_store.h"
#include "testsupport/wait_until.h"

namespace faulttest {
namespace {

constexpr char kSimBackupDb[] = "dbJ";

// What lm-sim-backup said about one stream.
struct StreamLine {
  int written = 0;
  int pushed = 0;
  bool failed = false;
};

class SimBackupJobTest : public FaultSiteTest {
 protected:
  // lm-sim-backup playing jobId on this machine against its host; started
  // once its first line is out (with registration: the job is recorded at
  // the site store). Its index among the children.
  int StartJob(uint64_t jobId, int streams, int logs, bool registered = true) {
    std::vector<std::string> argv = {LM_SIM_BACKUP, "--site", Root(), "--client", ClientName(),
                                     "--job", std::to_string(jobId), "--backupset", backupSet_,
                                     "--db", kSimBackupDb, "--streams", std::to_string(streams),
                                     "--logs", std::to_string(logs), "--log-kib", "2"};
    if (!registered) argv.push_back("--no-register");
    return Start(argv, registered ? "lm-sim-backup job " + std::to_string(jobId) +
                                        " running at the site store"
                                  : "lm-sim-backup");
  }

  // The machines job jobId reserved at the site store, running or finished.
  std::vector<std::string> Reserved(uint64_t jobId) {
    std::shared_ptr<SiteStore> store;
    std::vector<std::string> clients;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    EXPECT_FALSE(store->ListJobClients(jobId, clients).IsError());
    return clients;
  }

  // The jobs running at the site store that reserved this machine.
  std::vector<uint64_t> RunningJobs() {
    std::shared_ptr<SiteStore> store;
    std::vector<SiteJob> jobs;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    EXPECT_FALSE(store->ListRunningJobs(ClientName(), jobs).IsError());
    std::vector<uint64_t> ids;
    for (const SiteJob& job : jobs) ids.push_back(job.jobId);
    return ids;
  }

  // Holds child i still (SIGSTOP) until SIGCONT; returns once every thread
  // of it has stopped.
  void HoldStill(int i) {
    const pid_t pid = Pid(i);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return waitpid(pid, &status, WUNTRACED | WNOHANG) == pid && WIFSTOPPED(status); },
        kGuard, "the host to stop"));
  }

  static std::map<std::string, StreamLine> StreamLines(const std::vector<std::string>& lines) {
    static const std::regex line(
        R"(lm-sim-backup stream (\S+) logs \d+ \(log files written (\d+), pushed (\d+)\).*)");
    std::map<std::string, StreamLine> streams;
    for (const std::string& text : lines) {
      std::smatch m;
      if (!std::regex_match(text, m, line)) continue;
      StreamLine& s = streams[m[1]];
      s.written = std::stoi(m[2]);
      s.pushed = std::stoi(m[3]);
      s.failed = text.find(" failed: ") != std::string::npos;
    }
    return streams;
  }
};

TEST_F(SimBackupJobTest, AJobRunsAtTheSiteStoreFromItsFirstStreamThroughItsLast) {
  constexpr uint64_t kJob = 71;
  ASSERT_GE(StartIndexServer(), 0);
  const int host = StartHost();
  ASSERT_GE(host, 0);
  // No stream gets an answer while the host is held still.
  ASSERT_NO_FATAL_FAILURE(HoldStill(host));
  const int job = StartJob(kJob, 2, 5);
  const std::vector<uint64_t> whileStreaming = RunningJobs();
  kill(Pid(host), SIGCONT);
  ASSERT_GE(job, 0);
  EXPECT_EQ(whileStreaming, std::vector<uint64_t>{kJob});

  std::vector<std::string> lines;
  EXPECT_EQ(Finish(job, lines), 0);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  EXPECT_EQ(RunningJobs(), std::vector<uint64_t>{kJob})
      << "a job runs through its archive phase, after its last stream";
  EXPECT_EQ(Reserved(kJob), std::vector<std::string>{ClientName()});

  // Unregistered, a job leaves the site store alone.
  constexpr uint64_t kUnregistered = 73;
  const int unregistered = StartJob(kUnregistered, 1, 2, false);
  ASSERT_GE(unregistered, 0);
  EXPECT_EQ(Finish(unregistered, lines), 0);
  EXPECT_EQ(Reserved(kUnregistered), std::vector<std::string>());
}

TEST_F(SimBackupJobTest, HostKilledAtHalfOfFortyStreamsRestartedPlaysBackEveryLog) {
  constexpr uint64_t kJob = 72;
  constexpr int kStreams = 40;
  constexpr int kLogs = 500;
  ASSERT_GE(StartIndexServer(), 0);
  int host = StartHost();
  ASSERT_GE(host, 0);
  const std::string journal = simbackup::PlaybackJournalOf(ClientName());
  // The journal grows to tens of thousands of lines: read it at a slower pace.
  constexpr std::chrono::milliseconds kReadPace{250};
  const auto start = std::chrono::steady_clock::now();
  const int job = StartJob(kJob, kStreams, kLogs);
  ASSERT_GE(job, 0);
  const bool half = testsupport::WaitUntil(
      [&] { return Count(Played(journal, kJob)) >= kStreams * kLogs / 2; }, kGuard,
      "half the job's logs to be played back", kReadPace);
  Stop(host, SIGKILL);
  const PlayedLogs playedBefore = Played(journal, kJob);
  std::vector<std::string> lines;
  const int status = Finish(job, lines);
  ASSERT_TRUE(half);
  for (const std::string& line : lines)
    if (line.find(" stream ") == std::string::npos) std::printf("%s\n", line.c_str());

  // The job failed: each stream still tells what it wrote and pushed.
  EXPECT_NE(status, 0) << "lm-sim-backup succeeded although its streams failed";
  const std::map<std::string, StreamLine> streams = StreamLines(lines);
  ASSERT_EQ(streams.size(), static_cast<size_t>(kStreams));
  const std::map<std::string, std::string> logs = LocalLogs(kJob);
  std::map<std::string, size_t> written;
  for (const auto& [subject, path] : logs) ++written[subject.substr(0, subject.find(' '))];
  int pushed = 0;
  size_t failed = 0;
  for (const auto& [name, s] : streams) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<size_t>(s.written), written[name]) << "log files in the cache";
    EXPECT_LE(s.pushed, s.written);
    // A log is pushed (acknowledged) before it is played back, but the
    // acknowledgement of the last one may have died with the host.
    const auto it = playedBefore.find(name);
    const size_t played = it == playedBefore.end() ? 0 : it->second.size();
    EXPECT_LE(played, static_cast<size_t>(s.pushed) + 1);
    pushed += s.pushed;
    failed += s.failed ? 1 : 0;
  }
  EXPECT_EQ(failed, static_cast<size_t>(kStreams)) << "every stream lost its host";
  EXPECT_GE(pushed, kStreams * kLogs / 2);
  EXPECT_EQ(RunningJobs(), std::vector<uint64_t>{kJob}) << "the failed job stays running";

  // Started again while the job runs: the resumption plays back the rest.
  // It also sends again every log whose playback the index server had not
  // confirmed before the kill (confirmed by the close of a playback
  // session), here nearly all of them, each through this log manager's own
  // file receipt: their pace depends on the build, so the wait lasts while
  // the index server's journal grows and ends once it stood still for
  // kGuard (the logs still missing then are the failure).
  host = StartHost();
  ASSERT_GE(host, 0);
  off_t journalSize = -1;
  auto grew = std::chrono::steady_clock::now();
  testsupport::WaitUntil(
      [&] {
        if (Missing(logs, Played(journal, kJob)).empty()) return true;
        struct stat st {};
        const off_t size = stat(journal.c_str(), &st) == 0 ? st.st_size : -1;
        const auto now = std::chrono::steady_clock::now();
        if (size != journalSize) {
          journalSize = size;
          grew = now;
        }
        return now - grew > kGuard;
      },
      8 * kGuard, "every log written to be played back after the restart", kReadPace);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const PlayedLogs played = Played(journal, kJob);
  simbackup::PlaybackSummary summary;
  ASSERT_FALSE(simbackup::ReadPlayback(journal, kJob, 1, summary).IsError());
  std::map<std::string, size_t> arrived;
  for (const auto& [stream, paths] : played) arrived[stream] = paths.size();
  std::printf("played back before the kill: %zu, pushed: %d\n", Count(playedBefore), pushed);
  Print("written", written);
  Print("arrived", arrived);
  std::printf("playback requests: %zu, of logs already played back: %zu\n", summary.played,
              summary.played - Count(played));
  std::printf("job of %d x %d logs, %zu written before the kill, all played back in %.1f s\n",
              kStreams, kLogs, logs.size(), seconds);
  const std::vector<std::string> missing = Missing(logs, played);
  for (const std::string& subject : missing) std::printf("missing: %s\n", subject.c_str());
  EXPECT_EQ(missing, std::vector<std::string>()) << "logs missing at the index server";
}

}  // namespace
}  // namespace faulttest
