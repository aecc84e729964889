// After a backup, end to end through the real host (lm-host with the service
// library, machine "client1"): the job-commit request, and the resumption of
// unfinished uploads when the host starts again. The log manager of the
// second machine is the scripted receiver lm-test-remote-lm; the site runs on
// the real clock, sped up by its time scale.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/names.h"
#include "foundation/fx_file.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"
#include "job_dir_fixture.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "scripted_remote_lm.h"
#include "shipping/job_commit_file.h"
#include "sitestore/site_store.h"
#include "testsupport/site_children.h"
#include "testsupport/site_programs.h"
#include "testsupport/site_rows.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

using Lines = std::vector<std::string>;
// The test's session limits, on the clock this process shares with the
// site (a hundred times fast): a minute and a half of real time, for a host
// slow to answer on a loaded machine.
constexpr int kSessionSecs = 9000;

class PostBackupEndToEndTest : public UploadFixture {
 protected:
  PostBackupEndToEndTest() { realClock_ = true; }

  void SetUp() override {
    UploadFixture::SetUp();
    children_.SetFolder(Root());
    SetRegistry("Platform", "DebugLevel", "3");
    SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
    Setting("UPLOAD_RETRY_INTERVAL", "10");
  }
  void TearDown() override {
    if (session_ != nullptr) (void)session_->Disconnect();
    session_.reset();
    children_.StopAll();
    UploadFixture::TearDown();
  }

  void StartHost() {
    Start(testsupport::HostCommand(Root(), ClientName()), testsupport::kHostReady);
  }
  void StartRemote(const std::string& client) {
    Start({LM_TEST_REMOTE_LM, "--site", Root(), "--client", client, "--store",
           storeDir_ + "/" + client, "--journal", Journal(client), "--by-component"},
          "lm-test-remote-lm ready");
  }
  void Start(const Lines& argv, const std::string& ready) {
    ASSERT_GE(children_.Start(argv, ready), 0);
  }

  std::string Journal(const std::string& client) { return Root() + "/" + client + ".journal"; }
  // The journal's "file" events of the receiver of client.
  Lines ReceivedFiles(const std::string& client) {
    Lines files;
    for (const std::string& line : ScriptedRemoteLm::ReadJournal(Journal(client)))
      if (line.rfind("file ", 0) == 0) files.push_back(line);
    return files;
  }
  std::string ServiceLog() const {
    return JobDirBuilder::ReadFile(MachineDir() + "/logs/LogManager.log");
  }

  void ServeDb(const std::vector<std::string>& servers) {
    for (const std::string& server : servers) testsupport::AssignIndexServer(backupSet_, "db", server);
  }
  std::string JobLogDir(uint32_t hubgroupId, uint64_t jobId) {
    std::string dir;
    EXPECT_FALSE(I2::IndexDirManager::Instance()
                     ->GetJobLogDir(ClientName(), hubgroupId, backupSet_, jobId, dir, 0)
                     .IsError());
    return dir;
  }

  std::unique_ptr<CTxNetwork> session_;
  testsupport::SiteChildren children_{std::chrono::seconds(60)};
};

// A job-commit request that asks for shipping: the job-commit file is made
// and acknowledged, the collect file is gone, and the file goes to the log
// manager of each index server's machine (the second machine's receives it;
// this machine's own is asked too).
TEST_F(PostBackupEndToEndTest, JobCommitRequestWritesAcknowledgesAndShips) {
  constexpr uint64_t kJobId = 71;
  JobDirBuilder job(JobLogDir(1, kJobId));
  job.StreamInfoFile("db", "s1", {5}, 0);
  job.Component("db", "s1", "node1", "1", 3);
  ServeDb({"client1", "client2"});
  StartRemote("client2");
  StartHost();

  Indexing::DoJobCommitReq request;
  constexpr uint32_t kTag = Indexing::DoJobCommitReq::kTag;
  Indexing::StreamInfo info;
  constexpr uint32_t kInfoTag = Indexing::StreamInfo::kTag;
  info.setint64(1, 1, kJobId, kInfoTag, 0x9a9b8);
  info.setint64(4, 4, 1, kInfoTag, 0xad84fb);
  info.setstring(6, 9, backupSet_, kInfoTag, 0xe8cdc9);
  IdxMetadata::IdxDbInfo db;
  db.setstring(1, 1, "db", IdxMetadata::IdxDbInfo::kTag, 0x74597c);
  info.setObjectAccessor(db, 7, 13, kInfoTag, 0x2c764c);
  info.setint64(10, 19, 1, kInfoTag, 0xabf829);
  info.setstring(11, 20, ClientName(), kInfoTag, 0xb304f6);
  Indexing::JobCommit commit;
  I2::JobCommitFields::SetJobValues(commit, 1000, 2000, 0, false, false, false, false, false);
  I2::JobCommitFields::SetAfileIds(commit, {5});
  request.setObjectAccessor(info, 1, 1, kTag, 0xc4684e);
  request.setObjectAccessor(commit, 2, 2, kTag, 0xbf2f54);
  request.setint64(3, 3, 1, kTag, 0x4784b9);
  request.setint64(4, 4, 1, kTag, 0x7e3d92);

  session_ = std::make_unique<CTxNetwork>();
  ASSERT_FALSE(session_->Connect(ClientName(), I2::LM_SVC_NAME, kSessionSecs).IsError());
  bool timedOut = false;
  ASSERT_FALSE(session_->SendXMLMessage(&request, 0, kSessionSecs, timedOut).IsError());
  WQMessageBase* received = nullptr;
  ASSERT_FALSE(
      session_->ReceiveXMLMessage(nullptr, received, nullptr, 0, kSessionSecs, timedOut).IsError());
  std::unique_ptr<WQMessageBase> answer(received);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->getTagID(), Common::Ack::kTag) << answer->getTagName();
  EXPECT_EQ(answer->getint64(1, Common::Ack::kTag, 0x9cb015), 0) << answer->AsString();

  const std::string commitPath = job.JobDir() + "/db/" + I2::JOB_COMMIT_FILE;
  Indexing::JobCommit written;
  ASSERT_FALSE(I2::ReadJobCommitFile(commitPath, written).IsError());
  ASSERT_EQ(I2::JobCommitFields::Counts(written).size(), 1u);
  EXPECT_EQ(I2::StreamCountFields::LogCount(I2::JobCommitFields::Counts(written)[0]), 3u);
  EXPECT_EQ(I2::JobCommitFields::AfileIds(written), (std::vector<unsigned int>{5}));
  struct stat mode {};
  ASSERT_EQ(::stat(commitPath.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  EXPECT_FALSE(FXFile::DoesFileExist(job.JobDir() + "/" + I2::COLLECT_FILE));

  const std::string expected = std::string("file db ") + I2::JOB_COMMIT_FILE + " " +
                               I2::MakeLogDirPath("%IDXCHE%", 1, backupSet_, kJobId, 0, "db", "",
                                                  "", "");
  ASSERT_TRUE(Eventually([&] { return ReceivedFiles("client2") == Lines{expected}; }))
      << ::testing::PrintToString(ReceivedFiles("client2"));
  ASSERT_TRUE(Eventually([&] {
    const std::string log = ServiceLog();
    return log.find(" Sending job commit file to [client1]") != std::string::npos &&
           log.find(" Sending job commit file to [client2]") != std::string::npos;
  }));
}

// A new start of the host with a job still running at the site store and its
// logs in the cache: every log of every component reaches the log manager of
// the database's index server.
TEST_F(PostBackupEndToEndTest, AStartResumesTheUploadsOfRunningJobs) {
  constexpr uint64_t kJobId = 81;
  JobDirBuilder job(JobLogDir(2, kJobId));
  job.Component("db", "s1", "node1", "a", 2);
  job.Component("db", "s1", "node1", "b", 3);
  job.StreamInfoFile("db", "s1", {}, 0, {"node1*a", "node1*b"});
  job.Component("db", "s2", "node2", "c", 1);
  job.StreamInfoFile("db", "s2", {}, 0, {"node2*c"});
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteJob running;
  running.jobId = kJobId;
  running.client = ClientName();
  running.backupSet = backupSet_;
  running.appType = 1;
  ASSERT_FALSE(store->PutJob(running).IsError());
  ServeDb({"client2"});
  StartRemote("client2");
  StartHost();

  Lines expected;
  const auto add = [&](const std::string& stream, const std::string& second,
                       const std::string& third, int logs) {
    for (int n = 1; n <= logs; ++n)
      expected.push_back("file " + stream + " " + I2::Utils::makeLogfileName(n) + " " +
                         I2::MakeLogDirPath("%IDXCHE%", 2, backupSet_, kJobId, 0, "db", stream,
                                            second, third));
  };
  add("s1", "node1", "a", 2);
  add("s1", "node1", "b", 3);
  add("s2", "node2", "c", 1);
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(Eventually([&] {
    Lines files = ReceivedFiles("client2");
    std::sort(files.begin(), files.end());
    return files == expected;
  })) << ::testing::PrintToString(ReceivedFiles("client2"));
  EXPECT_NE(ServiceLog().find("Resuming uploads for jobs that reserved this Data Mover"),
            std::string::npos);
}

}  // namespace
}  // namespace shippingtest
