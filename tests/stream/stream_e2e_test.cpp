// The stream road end to end on loopback: the real host (lm-host) with the
// service library on machine "client1", the simulated index server of that
// machine, backup jobs played by this process (the producer's library), and
// for a second index server the scripted receiving log manager of its
// machine. The host's clock runs a hundred times faster than real time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "backup_job.h"
#include "foundation/file.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "playback_record.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "stream_fixture.h"
#include "stream_session.h"
#include "testsupport/site_children.h"
#include "testsupport/site_programs.h"
#include "testsupport/wait_until.h"

namespace streamtest {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
// The longest real time a wait in these tests may take. It is a bound for failures, as each wait
// ends as soon as its condition holds.
constexpr milliseconds kGuard = testsupport::kWaitGuard;

class StreamRoadTest : public StreamFixture {
 protected:
  // Set in the constructor because it has to be in place before the fixture's SetUp runs.
  StreamRoadTest() { realClock_ = true; }

  void SetUp() override {
    StreamFixture::SetUp();
    children_.SetFolder(Root());
    EvDebug::SetDebugLevel(0);
    // The settings are written before any test starts the host, which is a separate process. With
    // a scale of 0.01, ten seconds on the host's clock pass in 0.1 s, so the idle check comes
    // round quickly enough to be waited for.
    SetRegistry("Platform", "TimeScale", "0.01");
    SetRegistry("Platform", "DebugLevel", "1");
    SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
    SetRegistry("Indexing", "LM_IDLE_CHECK_INTVL_SECS", "10");
    SetRegistry("Indexing", "UPLOAD_RETRY_INTERVAL", "10");
    SetRegistry("Indexing", "UPLOAD_CONN_TIME_OUT", "1000000");
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
  }
  void TearDown() override {
    // The child processes work in the fixture's folder, so they are stopped before the fixture is
    // torn down.
    children_.StopAll();
    StreamFixture::TearDown();
  }

  // The index server of this machine, serving every database of the backup set.
  void StartIndexServer() {
    Start(testsupport::IndexServerCommand(Root(), ClientName(), {backupSet_ + ":*"}),
          testsupport::kIndexServerReady);
  }
  void StartHost() {
    Start(testsupport::HostCommand(Root(), ClientName()), testsupport::kHostReady);
  }
  void Start(const Lines& argv, const std::string& ready) {
    // A negative result means that the program did not start. The ASSERT leaves only this helper,
    // so the test itself goes on and fails again at its next wait.
    ASSERT_GE(children_.Start(argv, ready), 0);
  }

  // logs is the number per stream, not per job or per database: 3 streams with 12 logs make 36
  // files.
  simbackup::JobOptions Job(uint64_t jobId, std::vector<std::string> dbs, int streams, int logs) {
    simbackup::JobOptions job;
    job.lmClient = ClientName();
    job.clientName = ClientName();
    job.jobId = jobId;
    job.backupSet = backupSet_;
    for (const std::string& db : dbs) job.databases.push_back(simbackup::Database{db});
    job.streams = streams;
    job.logsPerStream = logs;
    job.logBytes = 4096;
    return job;
  }
  static void ExpectAllAnswered(const simbackup::JobReport& report) {
    for (const simbackup::StreamReport& s : report.streams) {
      EXPECT_EQ(s.failure, "") << s.name;
      EXPECT_EQ(s.commit.errorText, "") << s.name;
    }
  }

  // Waits until the index server of client has played back `expected` logs
  // of jobId (and a little longer, to catch a late extra one).
  simbackup::PlaybackSummary AwaitPlayback(const std::string& client, uint64_t jobId,
                                           size_t expected) {
    // Waits for at least the expected number, because a count that jumped past it would never be
    // equal. The second read after the pause replaces the summary, so a log played twice shows up
    // in the exact counts that the callers check.
    simbackup::PlaybackSummary summary;
    EXPECT_TRUE(Eventually([&] {
      EXPECT_FALSE(simbackup::ReadPlayback(simbackup::PlaybackJournalOf(client), jobId, 1, summary)
                       .IsError());
      return summary.played >= expected;
    }, std::to_string(expected) + " logs of job " + std::to_string(jobId) + " played back"))
        << summary.played << " of " << expected;
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(
        simbackup::ReadPlayback(simbackup::PlaybackJournalOf(client), jobId, 1, summary).IsError());
    return summary;
  }

  // A file that does not exist yet reads as empty text, so a polling caller can start before the
  // other process has created it.
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string ServiceLog() const { return Read(MachineDir() + "/logs/LogManager.log"); }

  // Polls pred (short real-time naps, bounded by the guard).
  static bool Eventually(const std::function<bool()>& pred, const std::string& what) {
    return testsupport::WaitUntil(pred, kGuard, what, milliseconds(20));
  }

  testsupport::SiteChildren children_;
};

TEST_F(StreamRoadTest, EveryLogIsPlayedBackOnceInOrderAndNoJobStaysRegistered) {
  StartIndexServer();
  StartHost();
  // 3 streams with 12 logs give 36 log files. The items add one log per stream and database, 3 x 2
  // = 6, so 42 logs are played back in all and 12 + 2 = 14 for each stream.
  simbackup::JobOptions job = Job(11, {"dbA", "dbB"}, 3, 12);
  job.itemsPerStream = 7;
  simbackup::JobReport report;
  simbackup::RunJob(job, report);
  ExpectAllAnswered(report);
  ASSERT_EQ(report.LogFiles(), 36);
  ASSERT_EQ(report.ItemLogs(), 6);

  const simbackup::PlaybackSummary summary = AwaitPlayback(ClientName(), 11, 42);
  EXPECT_EQ(summary.played, 42u);
  EXPECT_EQ(summary.duplicates, 0u);
  EXPECT_TRUE(summary.inOrder);
  for (const char* stream : {"stream1", "stream2", "stream3"})
    EXPECT_EQ(summary.perStream.at(stream), 14u) << stream;

  // With the streams ended and their queues delivered, the service reports
  // itself idle: no job is left registered, no queue left open.
  EXPECT_TRUE(Eventually([this] {
    const std::string log = ServiceLog();
    // Looks for the last of each line. The service may also have been idle before the job, and
    // only an idle line after the last stream's end shows that nothing was left behind.
    const size_t ended = log.rfind("Ending Backup Stream");
    const size_t idle = log.rfind("LogManager is idle");
    return ended != std::string::npos && idle != std::string::npos && idle > ended;
  }, "the service to be idle after the job")) << "the service never became idle after the job";
}

TEST_F(StreamRoadTest, ADatabaseWithTwoIndexServersGetsEveryLogOnBoth) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  // Both machines are assigned to dbT in the site's store before the host starts, so each log of
  // the job has two destinations.
  for (const char* server : {"client1", "client2"}) {
    SiteIndexServer row;
    row.backupSet = backupSet_;
    row.dbName = "dbT";
    row.serverClient = server;
    ASSERT_FALSE(store->AssignIndexServer(row).IsError());
  }
  const std::string remoteJournal = Root() + "/client2.journal";
  StartIndexServer();
  Start({LM_TEST_REMOTE_LM, "--site", Root(), "--client", "client2", "--store",
         Root() + "/client2-store", "--journal", remoteJournal},
        "lm-test-remote-lm ready");
  StartHost();

  simbackup::JobReport report;
  simbackup::RunJob(Job(12, {"dbT"}, 2, 5), report);
  ExpectAllAnswered(report);

  // 2 streams with 5 logs each make 10 logs, and the local index server has to get all of them as
  // well as the remote one.
  const simbackup::PlaybackSummary local = AwaitPlayback(ClientName(), 12, 10);
  EXPECT_EQ(local.played, 10u);
  EXPECT_TRUE(local.inOrder);
  // The other machine's log manager gets each log by its plain name, for the
  // place of its own index cache where the database's logs lie.
  Lines received;
  ASSERT_TRUE(Eventually([&] {
    // Each poll reads the whole journal again, so the lines of the previous poll are dropped
    // first. Otherwise the same log would be counted several times.
    received.clear();
    std::stringstream lines(Read(remoteJournal));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("file ", 0) == 0) received.push_back(line);
    return received.size() >= 10;
  }, "10 logs at the other machine's log manager"));
  Lines expected;
  for (const char* stream : {"stream1", "stream2"}) {
    for (int n = 1; n <= 5; ++n) {
      // The 12 in the path is the job number. The first line expected is "file stream1
      // ActionLog_1.al", followed by the folder ending in /12/dbT/stream1/node1/1.
      expected.push_back(std::string("file ") + stream + " ActionLog_" + std::to_string(n) +
                         ".al %IDXCHE%/JobLogs/2/" + backupSet_ + "/12/dbT/" + stream +
                         "/node1/1");
    }
  }
  // The two streams may arrive interleaved, so both lists are sorted before they are compared. A
  // log sent twice or missing still makes them differ.
  std::sort(received.begin(), received.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
}

TEST_F(StreamRoadTest, ALogFileOutsideTheStreamsLogFolderIsRefused) {
  StartIndexServer();
  StartHost();
  simbackup::StreamIdentity id;
  id.jobId = 13;
  id.streamName = "s1";
  id.backupSet = backupSet_;
  id.clientName = ClientName();
  const Indexing::StreamInfo info = simbackup::MakeStreamInfo(id, simbackup::Database{"db"});
  const std::string folder = ComponentDir(info);
  const std::string outside = Root() + "/ActionLog_1.al";
  std::ofstream(outside) << "not a log of this machine's cache";
  // The link has a proper log name and lies in the right folder, but it leads to the file outside.
  // Checking the path's text alone would let it through.
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/ActionLog_2.al").c_str()), 0);
  // A directory under a log's name: the place is right, but it is not a regular file.
  std::filesystem::create_directory(folder + "/ActionLog_3.al");
  std::ofstream(folder + "/ActionLog_4.al") << "a log";

  simbackup::StreamSession session;
  ASSERT_FALSE(session.Connect(ClientName()).IsError());
  ASSERT_FALSE(session.BeginStream(info, true).IsError());
  // Four paths that must be refused, then one plain file in the stream's own folder. The good one
  // comes last, which shows that the refusals before it do not end the stream.
  for (const std::string& path :
       {outside, folder + "/ActionLog_2.al", folder + "/ActionLog_3.al", std::string("/etc/passwd"),
        folder + "/ActionLog_4.al"}) {
    // Success here means only that the request was taken. Whether the file was accepted shows
    // later, in the playback journal and the service log.
    ASSERT_FALSE(session.LogFile(info, path).IsError()) << "acknowledged at once";
  }
  simbackup::CommitAnswer commit;
  ASSERT_FALSE(session.CommitItems(13, "s1", 0, 60, commit).IsError());
  ASSERT_FALSE(session.EndStream(info).IsError());

  const simbackup::PlaybackSummary summary = AwaitPlayback(ClientName(), 13, 1);
  EXPECT_EQ(summary.played, 1u);
  std::string log;
  size_t refusals = 0;
  ASSERT_TRUE(Eventually([&] {
    log = ServiceLog();
    // The log is read from its start on every poll, so the count starts again from zero. It is
    // kept outside the lambda for the exact check below, which would catch a refusal of the good
    // file.
    refusals = 0;
    for (size_t at = log.find("Refused log file"); at != std::string::npos;
         at = log.find("Refused log file", at + 1))
      ++refusals;
    return refusals >= 4;
  }, "four refused log files in the service log")) << log;
  EXPECT_EQ(refusals, 4u);
}

TEST_F(StreamRoadTest, AClearedIndexServerSessionIsReopenedOnTheNextPlayback) {
  StartIndexServer();
  StartHost();
  const std::string sessions = MachineDir() + "/IndexServer/sessions.log";
  auto runJob = [&](uint64_t jobId) {
    simbackup::JobReport report;
    simbackup::RunJob(Job(jobId, {"dbS"}, 1, 3), report);
    ExpectAllAnswered(report);
    EXPECT_EQ(AwaitPlayback(ClientName(), jobId, 3).played, 3u);
  };
  // The index server's session log is counted by lines, one for each session opened.
  auto sessionCount = [&] {
    std::stringstream lines(Read(sessions));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  };

  // A queue closes its playback session at its end, so that the index
  // server confirms having taken every request: each job opens its own.
  runJob(31);
  runJob(32);
  EXPECT_EQ(sessionCount(), 2u) << "each job's queue opens a session of its own";

  CTxNetwork peer;
  ASSERT_FALSE(peer.Connect(ClientName(), "LogManager", 30).IsError());
  constexpr uint32_t kTag = Indexing::ClearIndexServerSessionReq::kTag;
  Indexing::ClearIndexServerSessionReq clear;
  // The session is named by backup set and database joined with a colon, the same form in which
  // the service logs the clearing.
  clear.setstring(1, 1, backupSet_ + ":dbS", kTag, 0x2eee39);
  clear.setint64(2, 5, 1, kTag, 0x6fa717);
  bool timedOut = false;
  ASSERT_FALSE(peer.SendXMLMessage(&clear, 0, 30, timedOut).IsError());
  // Sending the request does not show that it was carried out. Waiting for the service's log line
  // makes sure the clearing is done before job 33 starts.
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find("Indexserver session cleared for Db [" + backupSet_ + ":dbS]") !=
           std::string::npos;
  }, "the index server session of dbS to be cleared")) << ServiceLog();
  (void)peer.Disconnect();

  runJob(33);
  // Two sessions from the first jobs and one from job 33 make 3, so the clearing opened none
  // itself.
  EXPECT_EQ(sessionCount(), 3u) << "the job after the clear opens a fresh session";
}

}  // namespace
}  // namespace streamtest
