// Shipping of job-commit files (PostBackupLogsHelper::SendJobCommitFile):
// one queue per database folder and index server, delivered to scripted
// receiving log managers in the test process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "indexutils/log_dir_path.h"
#include "scripted_remote_lm.h"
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

}  // namespace
}  // namespace shippingtest
