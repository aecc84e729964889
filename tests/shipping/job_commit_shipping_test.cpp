// Shipping of job-commit files (PostBackupLogsHelper::SendJobCommitFile):
// one queue per database folder and index server, delivered to scripted
// receiving log managers in the test process; each send held
// (HeldJobCommits) until delivered, also across a new handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "scripted_remote_lm.h"
#include "shipping/held_job_commits.h"
#include "shipping/post_backup_logs_helper.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

class JobCommitShippingTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    jobDir_ = Root() + "/job";
    for (const char* db : {"db1", "db2"}) {
      std::filesystem::create_directories(jobDir_ + "/" + db);
      std::ofstream(jobDir_ + "/" + db + "/" + I2::JOB_COMMIT_FILE) << db << " commit";
    }
    std::ofstream(jobDir_ + "/collect_file.txt") << "x";
    helper_.SetUploadsHandler(&StartHandler());
  }
  void TearDown() override {
    for (auto& peer : peers_) peer->Stop();
    StopHandler();
    UploadFixture::TearDown();
  }

  ScriptedRemoteLm& StartPeer(const std::string& client) {
    ScriptedRemoteLm::Script script;
    script.storeDir = storeDir_ + "/" + client;
    peers_.push_back(std::make_unique<ScriptedRemoteLm>(script, ""));
    CZuError err = peers_.back()->Start(client);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return *peers_.back();
  }

  static JobManager::IdxSrvrInfo Server(const std::string& name) {
    JobManager::IdxSrvrInfo server;
    server.setstring(1, 1, name, JobManager::IdxSrvrInfo::kTag, 0x1193f8);
    return server;
  }

  CZuError Send(std::vector<JobManager::IdxSrvrInfo> servers, const std::string& dir) {
    return helper_.SendJobCommitFile(dir, 2, 31, 0, backupSet_, servers, 1, "alt", true, false);
  }

  // The held sends' folder and its record files, oldest first.
  static std::string HeldFolder() {
    std::string temp;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetIndexTempDir("", 1, temp, false).IsError());
    return temp + "/HeldJobCommits";
  }
  static std::vector<std::string> Held() {
    std::vector<std::string> records;
    EXPECT_FALSE(I2::HeldJobCommits::ListRecords(records).IsError());
    return records;
  }
  // Waits until the handler has no queue, nothing is held and peer noted n
  // files, passing the retry loop while a queue waits for it.
  bool AllDelivered(ScriptedRemoteLm& peer, size_t n) {
    return Eventually([&] {
      if (Handler().RetryListSize() != 0) RunPass();
      return Handler().QueueCount() == 0 && Held().empty() && Files(peer).size() >= n;
    });
  }
  // "file <db> ..." events of peer, in arrival order.
  static std::vector<std::string> Files(ScriptedRemoteLm& peer) {
    std::vector<std::string> files;
    for (const std::string& e : peer.Events())
      if (e.rfind("file ", 0) == 0) files.push_back(e.substr(5, e.find(' ', 5) - 5));
    return files;
  }

  std::string jobDir_;
  I2::PostBackupLogsHelper helper_;
  std::vector<std::unique_ptr<ScriptedRemoteLm>> peers_;
};

// Two database folders and a plain file, two servers: four queues, each
// with its folder's job-commit file for its own server's log manager.
TEST_F(JobCommitShippingTest, EachDatabaseFolderGoesToEveryServer) {
  ScriptedRemoteLm& first = StartPeer("remote1");
  ScriptedRemoteLm& second = StartPeer("remote2");
  ASSERT_FALSE(Send({Server("remote1"), Server("remote2*remote2*0*0")}, jobDir_).IsError());
  for (ScriptedRemoteLm* peer : {&first, &second}) {
    for (const char* db : {"db1", "db2"}) {
      const std::string destination =
          I2::MakeLogDirPath("%IDXCHE%", 2, backupSet_, 31, 0, db, "", "", "");
      EXPECT_TRUE(peer->WaitForEvent(std::string("file ") + db + " " + I2::JOB_COMMIT_FILE +
                                     " " + destination))
          << db;
    }
  }
  ASSERT_TRUE(Eventually([&] { return Handler().QueueCount() == 0; }));
  for (const char* peerName : {"remote1", "remote2"}) {
    for (const char* db : {"db1", "db2"}) {
      std::ifstream in(storeDir_ + "/" + peerName + "/" + db + "/" + I2::JOB_COMMIT_FILE);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, std::string(db) + " commit") << peerName;
    }
  }
  for (ScriptedRemoteLm* peer : {&first, &second}) {
    const std::vector<std::string> events = peer->Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("file ", 0) == 0; }),
              2);
  }
}

// An empty job directory opens no queue; an empty server list and a
// missing directory are refused.
TEST_F(JobCommitShippingTest, EmptyDirectoryAndRefusals) {
  const std::string empty = Root() + "/empty";
  std::filesystem::create_directories(empty);
  EXPECT_FALSE(Send({Server("remote1")}, empty).IsError());
  EXPECT_EQ(Handler().QueueCount(), 0u);

  CZuError err = Send({}, jobDir_);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("IndexServer host name is empty"), std::string::npos);
  EXPECT_TRUE(Send({Server("remote1")}, Root() + "/missing").IsError());
  EXPECT_EQ(Handler().QueueCount(), 0u);
}

// The receiver is down while the job-commit files are sent: their queues
// keep them past the retry limit (held work is never given up), and once
// the receiver is back the next pass delivers each once and its record goes.
TEST_F(JobCommitShippingTest, ASendThatFailsIsRetriedUntilTheReceiverIsBack) {
  ASSERT_FALSE(Send({Server("remote1")}, jobDir_).IsError());
  ASSERT_EQ(Held().size(), 2u);
  RunPasses(15);
  EXPECT_EQ(Handler().QueueCount(), 2u) << "a held send was given up";
  ASSERT_EQ(Held().size(), 2u);

  ScriptedRemoteLm& peer = StartPeer("remote1");
  // A queue leaves the handler before its end hook removes its record, and
  // the peer notes a file once it has answered it: the end is all three.
  // The clock only moves with the test, so a queue that waits for the retry
  // loop again (an attempt cut short on a loaded machine) gets its pass.
  EXPECT_TRUE(Eventually([&] {
    if (Handler().RetryListSize() != 0) RunPass();
    return Handler().QueueCount() == 0 && Held().empty() && Files(peer).size() >= 2;
  })) << "held: " << ::testing::PrintToString(Held());
  std::vector<std::string> files = Files(peer);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"db1", "db2"}));
}

// A run ends (its handler goes) with sends undelivered, and a crash left a
// hidden temporary and a damaged record: the next run sends what is held,
// oldest first and each once however often asked; the damaged record is
// kept and counted as an error, the temporary is not taken for a record.
// The job directory's name holds "%" and a line feed, which the record
// keeps.
TEST_F(JobCommitShippingTest, HeldSendsGoAgainInWritingOrderAndADamagedRecordIsKept) {
  const std::string oddDir = Root() + "/job%0A\nodd";
  std::filesystem::rename(jobDir_, oddDir);
  ASSERT_FALSE(Send({Server("remote1")}, oddDir).IsError());
  const std::vector<std::string> written = Held();
  ASSERT_EQ(written.size(), 2u);
  StopHandler();  // the run ends: both records stay
  ASSERT_EQ(Held(), written);

  const std::string damaged = HeldFolder() + "/00000000000000ff.held";
  std::ofstream(damaged) << "held-job-commit 1\nx\n";
  const std::string temporary = HeldFolder() + "/.0000000000000100.held.77.0.tmp";
  std::ofstream(temporary) << "part";

  Setting("MAX_UPLOADERS", "1");  // one delivery at a time: arrival order is queuing order
  helper_.SetUploadsHandler(&StartHandler());
  ScriptedRemoteLm& peer = StartPeer("remote1");
  std::vector<std::string> order;
  for (const std::string& record : written) {
    I2::HeldJobCommit commit;
    ASSERT_FALSE(I2::HeldJobCommits::ReadRecord(record, commit).IsError());
    EXPECT_EQ(commit.sourceDir.rfind(oddDir, 0), 0u) << commit.sourceDir;
    order.push_back(commit.sourceDir.substr(oddDir.size() + 1));
  }
  CZuError err = I2::HeldJobCommits::Instance().SendHeld(Handler());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("1 held job-commit records cannot be read"), std::string::npos)
      << err.AsString();
  static_cast<void>(I2::HeldJobCommits::Instance().SendHeld(Handler()));  // nothing new

  EXPECT_TRUE(Eventually([&] {
    return Handler().QueueCount() == 0 && Held().size() == 1 && Files(peer).size() >= order.size();
  })) << "held: " << ::testing::PrintToString(Held());
  EXPECT_EQ(Files(peer), order);
  EXPECT_EQ(Held(), std::vector<std::string>{damaged});
  EXPECT_TRUE(std::filesystem::exists(temporary));
  for (const char* db : {"db1", "db2"}) {
    std::ifstream in(storeDir_ + "/remote1/" + db + "/" + I2::JOB_COMMIT_FILE);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, std::string(db) + " commit");
  }
}

// The service shuts down while a job's job-commit files are sent: its
// upload handler takes no more queues. The send of every database folder
// stays held all the same (not only the first's), and the next run
// delivers each once.
TEST_F(JobCommitShippingTest, SendsThatCannotBeQueuedAtShutdownAreAllHeldForTheNextRun) {
  ASSERT_FALSE(Handler().HandleSvcShutDown().IsError());
  EXPECT_TRUE(Send({Server("remote1")}, jobDir_).IsError());
  ASSERT_EQ(Held().size(), 2u) << "a folder's send was dropped";
  EXPECT_EQ(Handler().QueueCount(), 0u);

  StopHandler();
  helper_.SetUploadsHandler(&StartHandler());
  ScriptedRemoteLm& peer = StartPeer("remote1");
  ASSERT_FALSE(I2::HeldJobCommits::Instance().SendHeld(Handler()).IsError());
  EXPECT_TRUE(AllDelivered(peer, 2)) << "held: " << ::testing::PrintToString(Held());
  std::vector<std::string> files = Files(peer);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"db1", "db2"}));
}

// Holding is all or none: a folder whose send cannot be held (the server's
// host name is damaged) leaves no record of the folders before it.
TEST_F(JobCommitShippingTest, ASendThatCannotBeHeldLeavesNoneHeld) {
  std::vector<JobManager::IdxSrvrInfo> servers = {Server("remote1"), Server("*")};
  std::vector<I2::HeldJobCommit> held;
  CZuError err = helper_.HoldJobCommitFiles(jobDir_, 2, 31, 0, backupSet_, servers, 1, "alt",
                                            true, false, held);
  EXPECT_TRUE(err.IsError());
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(Held().empty()) << ::testing::PrintToString(Held());
  EXPECT_EQ(Handler().QueueCount(), 0u);
}

// The wait of a job for its job-commit sends: with the receiver down it
// ends at its limit of clock time, or at once when told to stop, the sends
// still held; once the receiver took them it succeeds.
TEST_F(JobCommitShippingTest, AWaitForDeliveriesEndsAtItsLimitOrStopAndSucceedsOnceDelivered) {
  ASSERT_FALSE(Send({Server("remote1")}, jobDir_).IsError());
  std::vector<std::string> records;
  ASSERT_FALSE(I2::HeldJobCommits::RecordsOfJob(31, records).IsError());
  ASSERT_EQ(records, Held());
  std::vector<std::string> none;
  ASSERT_FALSE(I2::HeldJobCommits::RecordsOfJob(32, none).IsError());
  EXPECT_TRUE(none.empty());
  I2::HeldJobCommits& commits = I2::HeldJobCommits::Instance();

  CZuError stopped = commits.AwaitDelivered(records, std::chrono::hours(1), [] { return true; });
  EXPECT_NE(stopped.AsString().find("2 of 2 job-commit sends are not yet delivered"),
            std::string::npos)
      << stopped.AsString();

  std::future<CZuError> limited = std::async(std::launch::async, [&] {
    return commits.AwaitDelivered(records, std::chrono::seconds(5), [] { return false; });
  });
  for (int pass = 0; pass < 20 && limited.wait_for(std::chrono::milliseconds(1)) !=
                                      std::future_status::ready;
       ++pass)
    RunPass();
  ASSERT_EQ(limited.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the wait did not end at its limit";
  EXPECT_EQ(FXErrorUtil::GetErrNo(limited.get()), 22);
  EXPECT_EQ(Held().size(), 2u);

  ScriptedRemoteLm& peer = StartPeer("remote1");
  EXPECT_TRUE(AllDelivered(peer, 2));
  EXPECT_FALSE(commits.AwaitDelivered(records, std::chrono::seconds(5), [] { return false; })
                   .IsError());
}

}  // namespace
}  // namespace shippingtest
