// The index server of this machine killed (SIGKILL) in the middle of a
// backup job of 4 streams x 50 logs and started again while the job runs:
// every log the job handed over is played back once the server is back
// (repeats allowed, none missing).
//
// A playback request has no answer: the host holds what it sent until the
// index server answers the close notice of the session, and sends it again
// when the server went down first (upload_playback_test.cpp shows a request
// lost with the server). Here the kill falls between two requests: the host
// is held still (SIGSTOP) until the index server has recorded every request
// the host logged as sent; the host then goes on with the job against the
// dead server. The host logs a request just before it writes it, so a
// stop can land while one is on its way (on a loaded machine it often
// does): the server then never records it, and the host is let go and
// stopped again a moment later.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "fault_site.h"
#include "playback_record.h"
#include "testsupport/wait_until.h"

namespace faulttest {
namespace {

constexpr uint64_t kIndexRestartJob = 31;

// Playback requests the host's log says it sent ("Sending Playback request").
size_t RequestsSent(const std::string& serviceLog) {
  size_t n = 0;
  for (size_t at = serviceLog.find("Sending Playback request"); at != std::string::npos;
       at = serviceLog.find("Sending Playback request", at + 1))
    ++n;
  return n;
}

class IndexServerRestartTest : public FaultSiteTest {
 protected:
  void SetUp() override {
    FaultSiteTest::SetUp();
    journal_ = simbackup::PlaybackJournalOf(ClientName());
  }

  // Playback requests of the job the index server recorded.
  size_t recorded() const {
    simbackup::PlaybackSummary summary;
    EXPECT_FALSE(simbackup::ReadPlayback(journal_, kIndexRestartJob, 1, summary).IsError());
    return summary.played;
  }

  // One try: stops child host, waits until each of its threads has stopped,
  // then gives the index server a few seconds to record every request the
  // host logged. True with the host held still and no request on its way;
  // false with the host let go again.
  bool StoppedBetweenRequests(int host) {
    const pid_t pid = Pid(host);
    if (kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    const bool stopped = testsupport::WaitUntil(
        [&] { return waitpid(pid, &status, WUNTRACED | WNOHANG) == pid && WIFSTOPPED(status); },
        kGuard, "the host to stop");
    const size_t sent = stopped ? RequestsSent(ServiceLog()) : 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (stopped && recorded() < sent) {
      if (std::chrono::steady_clock::now() > giveUp) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stopped && recorded() >= sent) return true;
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }

  std::string journal_;
};

TEST_F(IndexServerRestartTest, EveryLogReachesTheIndexServerOnceItIsBack) {
  SetRegistry("Platform", "DebugLevel", "5");
  int server = StartIndexServer();
  ASSERT_GE(server, 0);
  const int host = StartHost();
  ASSERT_GE(host, 0);
  simbackup::JobReport report;
  std::thread job([&] { simbackup::RunJob(Job(kIndexRestartJob, "dbK", 4, 50, 4096), report); });
  // Killed once a quarter of the job was played back.
  const bool quarter =
      Eventually([&] { return Count(Played(journal_, kIndexRestartJob)) >= 50; },
                 "a quarter of the job's logs to be played back");
  const bool between = quarter && Eventually([&] { return StoppedBetweenRequests(host); },
                                             "the host stopped between two playback requests");
  if (between) Stop(server, SIGKILL);
  kill(Pid(host), SIGCONT);
  std::printf("index server killed after %zu playback requests\n", recorded());
  // Logs the host hands over meanwhile have nowhere to go; it keeps them.
  const bool refused = between && Eventually([&] {
    return ServiceLog().find("Failed to send playback request") != std::string::npos ||
           ServiceLog().find("Upload attempt failed") != std::string::npos;
  }, "a delivery to the dead index server to fail");
  if (between) server = StartIndexServer();
  job.join();
  ASSERT_TRUE(quarter) << "the job never got a quarter of its logs played back";
  ASSERT_TRUE(between) << "the index server did not record what it was sent";
  EXPECT_TRUE(refused) << "no delivery failed while the index server was down";
  ASSERT_GE(server, 0);

  std::map<std::string, size_t> sent;
  for (const simbackup::StreamReport& s : report.streams) {
    EXPECT_EQ(s.failure, "") << s.name;
    sent[s.name] = static_cast<size_t>(s.logFiles + s.itemLogs);
  }
  const size_t expected = static_cast<size_t>(report.LogFiles() + report.ItemLogs());
  ASSERT_EQ(expected, 200u);
  Eventually([&] { return Count(Played(journal_, kIndexRestartJob)) >= expected; },
             "every log of the job to be played back once the index server is back");

  std::map<std::string, size_t> arrived;
  const PlayedLogs played = Played(journal_, kIndexRestartJob);
  for (const auto& [stream, paths] : played) arrived[stream] = paths.size();
  Print("sent", sent);
  Print("arrived", arrived);
  std::printf("playback requests %zu\n", recorded());
  const std::vector<std::string> missing = Missing(LocalLogs(kIndexRestartJob), played);
  for (const std::string& subject : missing) std::printf("missing: %s\n", subject.c_str());
  EXPECT_EQ(missing, std::vector<std::string>()) << "logs missing at the index server";
  EXPECT_EQ(arrived, sent);
}

}  // namespace
}  // namespace faulttest
