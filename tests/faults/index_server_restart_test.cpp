// The index server of this machine killed (SIGKILL) in the middle of a
// backup job of 4 streams x 50 logs and started again while the job runs:
// every log the job handed over is played back once the server is back
// (repeats allowed, none missing).
//
// A playback request has no answer: one the index server had not read yet
// when it died is lost to both sides, and only the later checks of the
// archive job find it. So the host is held still (SIGSTOP) until the index
// server has recorded every request it was sent, and the kill falls between
// two requests; the host then goes on with the job against the dead server.
#include <signal.h>

#include <map>
#include <string>
#include <thread>

#include "fault_site.h"
#include "playback_record.h"

namespace faulttest {
namespace {

constexpr uint64_t kJob = 31;

class IndexServerRestartTest : public FaultSiteTest {};

// Playback requests the host's log says it sent ("Sending Playback request").
size_t RequestsSent(const std::string& serviceLog) {
  size_t n = 0;
  for (size_t at = serviceLog.find("Sending Playback request"); at != std::string::npos;
       at = serviceLog.find("Sending Playback request", at + 1))
    ++n;
  return n;
}

TEST_F(IndexServerRestartTest, EveryLogReachesTheIndexServerOnceItIsBack) {
  SetRegistry("Platform", "DebugLevel", "5");
  int server = StartIndexServer();
  ASSERT_GE(server, 0);
  const int host = StartHost();
  ASSERT_GE(host, 0);
  const std::string journal = simbackup::PlaybackJournalOf(ClientName());
  auto recorded = [&] {
    simbackup::PlaybackSummary summary;
    EXPECT_FALSE(simbackup::ReadPlayback(journal, kJob, 1, summary).IsError());
    return summary.played;
  };

  simbackup::JobReport report;
  std::thread job([&] { simbackup::RunJob(Job(kJob, "dbK", 4, 50, 4096), report); });
  // Killed once a quarter of the job was played back.
  const bool quarter = Eventually([&] { return Count(Played(journal, kJob)) >= 50; });
  ASSERT_EQ(kill(Pid(host), SIGSTOP), 0);
  const bool caughtUp = Eventually([&] { return recorded() >= RequestsSent(ServiceLog()); });
  Stop(server, SIGKILL);
  ASSERT_EQ(kill(Pid(host), SIGCONT), 0);
  std::printf("index server killed after %zu playback requests\n", recorded());
  // Logs the host hands over meanwhile have nowhere to go; it keeps them.
  const bool refused = Eventually([&] {
    return ServiceLog().find("Failed to send playback request") != std::string::npos ||
           ServiceLog().find("Upload attempt failed") != std::string::npos;
  });
  server = StartIndexServer();
  job.join();
  ASSERT_TRUE(quarter) << "the job never got a quarter of its logs played back";
  ASSERT_TRUE(caughtUp) << "the index server did not record what it was sent";
  EXPECT_TRUE(refused) << "no delivery failed while the index server was down";
  ASSERT_GE(server, 0);

  std::map<std::string, size_t> sent;
  for (const simbackup::StreamReport& s : report.streams) {
    EXPECT_EQ(s.failure, "") << s.name;
    sent[s.name] = static_cast<size_t>(s.logFiles + s.itemLogs);
  }
  const size_t expected = static_cast<size_t>(report.LogFiles() + report.ItemLogs());
  ASSERT_EQ(expected, 200u);
  Eventually([&] { return Count(Played(journal, kJob)) >= expected; });

  std::map<std::string, size_t> arrived;
  const PlayedLogs played = Played(journal, kJob);
  for (const auto& [stream, paths] : played) arrived[stream] = paths.size();
  Print("sent", sent);
  Print("arrived", arrived);
  std::printf("playback requests %zu\n", recorded());
  const std::vector<std::string> missing = Missing(LocalLogs(kJob), played);
  for (const std::string& subject : missing) std::printf("missing: %s\n", subject.c_str());
  EXPECT_EQ(missing, std::vector<std::string>()) << "logs missing at the index server";
  EXPECT_EQ(arrived, sent);
}

}  // namespace
}  // namespace faulttest
