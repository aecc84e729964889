// The log manager of the database's index server, on machine "client2",
// killed (SIGKILL) while this machine's host ships it a backup job of 4
// streams x 30 logs of 64 KiB, and started again while the job runs: every
// log arrives at client2 and is played back by client2's index server, and
// no file is ever in place in client2's index cache without being whole (a
// transfer cut by the kill leaves only its hidden temporary file).
//
// The receiver answers for a file before it hands it to its index server;
// what it answered for and did not hand off is played back at its next
// start. The second scenario makes that window wide: the receiver's index
// server is down while the files arrive.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "fault_site.h"
#include "playback_record.h"

namespace faulttest {
namespace {

constexpr uint64_t kReceiverRestartJob = 71;
constexpr char kReceiverRestartDb[] = "dbM";
constexpr char kReceiver[] = "client2";

class RemoteReceiverRestartTest : public FaultSiteTest {
 protected:
  int StartReceiver() { return StartHost(kReceiver); }

  // Files of the job in the receiver's cache that are in place but not a
  // whole copy of a log this machine wrote; hidden temporary files are
  // counted in temporaries.
  std::vector<std::string> NotWholeAtReceiver(size_t& temporaries) const {
    namespace fs = std::filesystem;
    const std::map<std::string, std::string> originals = LocalLogs(kReceiverRestartJob);
    const std::string jobPart = "/" + backupSet_ + "/" + std::to_string(kReceiverRestartJob) + "/";
    std::vector<std::string> bad;
    temporaries = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Root() + "/machines/" + kReceiver + "/IndexCache", ec),
         end;
         it != end; it.increment(ec)) {
      const std::string path = it->path().string();
      if (!it->is_regular_file() || path.find(jobPart) == std::string::npos) continue;
      const std::string name = it->path().filename().string();
      if (name[0] == '.') {
        ++temporaries;
        continue;
      }
      const std::string stream =
          it->path().parent_path().parent_path().parent_path().filename().string();
      auto original = originals.find(stream + " " + name);
      if (original == originals.end() || Read(original->second) != Read(path))
        bad.push_back(path);
    }
    return bad;
  }
};

TEST_F(RemoteReceiverRestartTest, EveryLogArrivesWholeAndIsPlayedBackAtTheOtherMachine) {
  ServeOnly(kReceiverRestartDb, kReceiver);
  WriteSiteFile(std::string("machines/") + kReceiver + "/registry.ini", "");
  ASSERT_GE(StartIndexServer(kReceiver), 0);
  int receiver = StartReceiver();
  ASSERT_GE(receiver, 0);
  ASSERT_GE(StartHost(), 0);
  const std::string journal = simbackup::PlaybackJournalOf(kReceiver);

  simbackup::JobReport report;
  std::thread job([&] { simbackup::RunJob(Job(kReceiverRestartJob, kReceiverRestartDb, 4, 30, 64 << 10), report); });
  const bool started = Eventually([&] { return Count(Played(journal, kReceiverRestartJob)) >= 30; },
                                  "30 logs of the job to be played back");
  Stop(receiver, SIGKILL);
  size_t temporaries = 0;
  const std::vector<std::string> halfAtKill = NotWholeAtReceiver(temporaries);
  std::printf("receiver killed after %zu logs were played back, %zu temporary files\n",
              Count(Played(journal, kReceiverRestartJob)), temporaries);
  receiver = StartReceiver();
  job.join();
  ASSERT_TRUE(started) << "no log was played back at the other machine";
  ASSERT_GE(receiver, 0);
  EXPECT_EQ(halfAtKill, std::vector<std::string>()) << "a file not whole was in place";

  const std::map<std::string, std::string> logs = LocalLogs(kReceiverRestartJob);
  Eventually([&] { return Missing(logs, Played(journal, kReceiverRestartJob)).empty(); },
             "every log of the job to be played back");
  std::map<std::string, size_t> sent, arrived;
  for (const simbackup::StreamReport& s : report.streams) {
    EXPECT_EQ(s.failure, "") << s.name;
    sent[s.name] = static_cast<size_t>(s.logFiles + s.itemLogs);
  }
  const PlayedLogs played = Played(journal, kReceiverRestartJob);
  for (const auto& [stream, paths] : played) arrived[stream] = paths.size();
  Print("sent", sent);
  Print("arrived", arrived);
  const std::vector<std::string> missing = Missing(logs, played);
  for (const std::string& subject : missing) std::printf("missing: %s\n", subject.c_str());
  EXPECT_EQ(logs.size(), 120u);
  EXPECT_EQ(missing, std::vector<std::string>()) << "logs missing at the other machine";
  EXPECT_EQ(NotWholeAtReceiver(temporaries), std::vector<std::string>());
}

TEST_F(RemoteReceiverRestartTest, FilesReceivedWhileTheIndexServerIsDownArePlayedAtTheNextStart) {
  constexpr uint64_t kDownJob = 72;
  ServeOnly(kReceiverRestartDb, kReceiver);
  WriteSiteFile(std::string("machines/") + kReceiver + "/registry.ini", "");
  // Started once so that it is the database's index server, then down.
  int server = StartIndexServer(kReceiver);
  ASSERT_GE(server, 0);
  Stop(server, SIGKILL);
  int receiver = StartReceiver();
  ASSERT_GE(receiver, 0);
  ASSERT_GE(StartHost(), 0);
  simbackup::JobReport report;
  simbackup::RunJob(Job(kDownJob, kReceiverRestartDb, 2, 10, 4 << 10), report);
  for (const simbackup::StreamReport& s : report.streams) EXPECT_EQ(s.failure, "") << s.name;
  const std::map<std::string, std::string> logs = LocalLogs(kDownJob);
  ASSERT_EQ(logs.size(), 20u);
  const std::string pendingDir =
      Root() + "/machines/" + kReceiver + "/IndexCache/Temp/PendingPlayback";
  auto pending = [&] {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pendingDir, ec), end; it != end; it.increment(ec))
      if (it->path().filename().string()[0] != '.') ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return LocalLogs(kDownJob, kReceiver).size() == logs.size(); },
                         "every log to be stored at the receiver"));
  ASSERT_TRUE(Eventually([&] { return pending() == logs.size(); },
                         "every received log to be pending playback"))
      << pending() << " playbacks recorded";

  Stop(receiver, SIGTERM);
  ASSERT_GE(StartIndexServer(kReceiver), 0);
  ASSERT_GE(StartReceiver(), 0);
  const std::string journal = simbackup::PlaybackJournalOf(kReceiver);
  Eventually([&] { return Missing(logs, Played(journal, kDownJob)).empty(); },
             "every pending log to be played back after the restart");
  const std::vector<std::string> missing = Missing(logs, Played(journal, kDownJob));
  for (const std::string& subject : missing) std::printf("missing: %s\n", subject.c_str());
  EXPECT_EQ(missing, std::vector<std::string>()) << "logs not played back after the restart";
  EXPECT_TRUE(Eventually([&] { return pending() == 0; }, "no playback left pending"))
      << pending() << " playbacks left";
}

}  // namespace
}  // namespace faulttest
