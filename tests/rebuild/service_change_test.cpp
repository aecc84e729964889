// When another index-server service is in charge of a database than the one
// that asked for its rebuild, the next push sends nothing, tells nobody and
// the task is removed while it is still the replaced service's.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "fetch/log_fetcher.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/index_dir_manager.h"
#include "network/tx_network_server.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

namespace fs = std::filesystem;

class ServiceChangeTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    EvDebug::SetDebugLevel(0);
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
    // The index server now in charge of bs1:db1 runs here and counts what
    // reaches it.
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    SiteIndexServer row;
    row.backupSet = "bs1";
    row.dbName = "db1";
    row.serverClient = ClientName();
    ASSERT_FALSE(store->AssignIndexServer(row).IsError());
    server_ = std::make_unique<CTxNetworkServer>(
        [this](int kind, CTxNetworkServer* self, int64_t, WQMessageBase* message) {
          if (kind == CTxNetworkServer::kXmlMessage) {
            ++received_;
            self->CleanXmlBuffer(message);
          }
        });
    ASSERT_FALSE(server_->Start(ClientName(), "IndexServer-1").IsError());
    // Job 2's logs, ready to push.
    ASSERT_FALSE(I2::IndexDirManager::Instance()->GetJobLogDir(ClientName(), 1, "bs1", 2, jobDir_, 0).IsError());
    fs::create_directories(jobDir_ + "/db1");
    Indexing::JobCommit commit;
    std::string xml;
    ASSERT_EQ(commit.serialize(xml, false), 0);
    std::ofstream(jobDir_ + "/db1/JobCommit.xml") << xml;
  }
  void TearDown() override {
    server_->Stop();
    (void)I2::Utils::DbToIdxSrvrSessionCache::Instance()->ClearCacheForDb("bs1:db1");
    SiteFixture::TearDown();
  }
  // A task of the replaced service "old-server": job 1 in playback, job 2
  // ready behind it.
  void RegisterTask() {
    I2::LogFetchAndPushTask_t task;
    task.dbName = "db1";
    task.dbGroup = "bs1";
    task.clientName = ClientName();
    task.workingName = "db1";
    task.engineType = 1;
    task.serverGuid = "old-server";
    task.ownerThread = static_cast<uint64_t>(pthread_self());
    for (uint64_t job : {1, 2})
      task.fetchQueue.emplace_back(job, 0, 1, job == 1, "g", std::vector<Indexing::StreamLogRange>{}, false);
    ASSERT_FALSE(fetcher_.AddNewFetchLogsTask("bs1:db1", task).IsError());
    I2::JobInfo_t push;
    bool ours = true;
    ASSERT_FALSE(fetcher_.AddReadyToPushJobToTask("bs1:db1", push, "old-server", 1, 0, ours, false).IsError());
    ASSERT_FALSE(fetcher_.AddReadyToPushJobToTask("bs1:db1", push, "old-server", 2, 0, ours, false).IsError());
  }

  I2::LogFetcher fetcher_;
  std::unique_ptr<CTxNetworkServer> server_;
  std::atomic<int> received_{0};
  std::string jobDir_;
};

TEST_F(ServiceChangeTest, APlaybackDoneWhoseNextPushFindsAnotherServiceEndsTheTaskSilently) {
  RegisterTask();
  Indexing::JobPlaybackDone done;
  constexpr uint32_t kTag = Indexing::JobPlaybackDone::kTag;
  done.setint64(1, 1, 1, kTag, 0x9a9b8);
  done.setstring(3, 3, "db1", kTag, 0x2e8c29);
  done.setstring(4, 7, "bs1", kTag, 0x4818a1);
  EXPECT_FALSE(fetcher_.HandlePlayBackComplete(done).IsError());
  EXPECT_EQ(fetcher_.GetReconCount(), 0u);
  EXPECT_EQ(received_.load(), 0);
}

TEST_F(ServiceChangeTest, AFailureNoticeForAReplacedServiceIsNotSent) {
  EXPECT_FALSE(fetcher_.NotifyIndexServerOnFailure("bs1", "db1", 1, "old-server", 2, false).IsError());
  EXPECT_EQ(received_.load(), 0);
}

}  // namespace
