// Files that machine "client2" received from this machine's host while its
// index server was down (for every engine type, or for engine type 2 only)
// are played back once the index server is back, while client2's host
// keeps running: every log once per engine type, in log order per stream
// directory, and none sent again to an engine type that already had it.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_site.h"
#include "testsupport/site_programs.h"
#include "playback_record.h"

namespace faulttest {
namespace {

constexpr char kPendingDb[] = "dbP";
constexpr char kPendingReceiver[] = "client2";
constexpr int kPendingStreams = 2;
constexpr int kPendingLogs = 12;

class PendingPlaybackTest : public FaultSiteTest {
 protected:
  void SetUp() override {
    FaultSiteTest::SetUp();
    WriteSiteFile(std::string("machines/") + kPendingReceiver + "/registry.ini", "");
  }

  // A simulated index server of client2 for the given engine types.
  std::vector<std::string> IndexServer(const std::vector<int>& engines) const {
    std::vector<std::string> words;
    for (int engine : engines) words.insert(words.end(), {"--engine", std::to_string(engine)});
    return testsupport::IndexServerCommand(Root(), kPendingReceiver, {backupSet_ + ":" + kPendingDb}, words);
  }
  int StartReceiver() { return StartHost(kPendingReceiver); }
  size_t PendingRecords() const {
    const std::string dir = Root() + "/machines/" + kPendingReceiver + "/IndexCache/Temp/PendingPlayback";
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; it != end; it.increment(ec))
      if (it->path().filename().string()[0] != '.') ++n;
    return n;
  }
  simbackup::PlaybackSummary Summary(uint64_t job, int engine) const {
    simbackup::PlaybackSummary summary;
    EXPECT_FALSE(simbackup::ReadPlayback(simbackup::PlaybackJournalOf(kPendingReceiver), job, engine,
                                         summary)
                     .IsError());
    return summary;
  }

  // Runs job while the servers of downEngines are down (each engine type
  // has a server of its own when only some are down), then brings them
  // back with client2's host running, and checks what was played back.
  void RunWithEnginesDown(uint64_t job, const std::vector<int>& downEngines) {
    const std::vector<int> engines = {1, 2};
    // One server for both engine types when both are down, else one each.
    const std::vector<std::vector<int>> servers =
        downEngines == engines ? std::vector<std::vector<int>>{engines}
                               : std::vector<std::vector<int>>{{1}, {2}};
    std::vector<size_t> down;
    for (size_t i = 0; i < servers.size(); ++i) {
      const int child = Start(IndexServer(servers[i]), testsupport::kIndexServerReady);
      ASSERT_GE(child, 0);
      // Started once so that it serves the database, then down.
      if (servers[i] == downEngines) {
        Stop(child, SIGKILL);
        down.push_back(i);
      }
    }
    ASSERT_GE(StartReceiver(), 0);
    ASSERT_GE(StartHost(), 0);
    simbackup::JobReport report;
    simbackup::RunJob(Job(job, kPendingDb, kPendingStreams, kPendingLogs, 4 << 10), report);
    for (const simbackup::StreamReport& s : report.streams) EXPECT_EQ(s.failure, "") << s.name;
    const size_t logs = LocalLogs(job).size();
    ASSERT_EQ(logs, static_cast<size_t>(kPendingStreams * kPendingLogs));
    ASSERT_TRUE(Eventually([&] { return LocalLogs(job, kPendingReceiver).size() == logs; },
                           "every log at the receiver"))
        << LocalLogs(job, kPendingReceiver).size() << " logs arrived";
    ASSERT_TRUE(Eventually([&] { return PendingRecords() == logs; },
                           "a pending playback record of every log"))
        << PendingRecords() << " playbacks pending";
    for (int engine : downEngines) EXPECT_EQ(Summary(job, engine).played, 0u) << engine;

    for (size_t i : down) ASSERT_GE(Start(IndexServer(servers[i]), testsupport::kIndexServerReady), 0);
    const bool played = Eventually([&] {
      return PendingRecords() == 0 && Summary(job, 1).played >= logs &&
             Summary(job, 2).played >= logs;
    }, "every pending log played back by both engine types");
    for (int engine : engines) {
      SCOPED_TRACE("engine type " + std::to_string(engine));
      const simbackup::PlaybackSummary summary = Summary(job, engine);
      std::printf("engine type %d: %zu played back, %zu twice, in order: %s\n", engine,
                  summary.played, summary.duplicates, summary.inOrder ? "yes" : "no");
      EXPECT_EQ(summary.played, logs);
      EXPECT_EQ(summary.duplicates, 0u);
      EXPECT_TRUE(summary.inOrder);
    }
    EXPECT_TRUE(played) << PendingRecords() << " playbacks still pending";
  }
};

TEST_F(PendingPlaybackTest, TheIndexServerBackWhileTheServiceRunsPlaysEveryLogInOrder) {
  RunWithEnginesDown(81, {1, 2});
}

TEST_F(PendingPlaybackTest, AnEngineTypeBackGetsOnlyWhatItMissedInOrder) {
  RunWithEnginesDown(82, {2});
}

}  // namespace
}  // namespace faulttest
