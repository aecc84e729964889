// The log fetcher against the index server now in charge of a database,
// run in this process. When another service is in charge than the one that
// asked for its rebuild, the next push sends nothing, tells nobody and the
// task is removed while it is still the replaced service's. A task given up
// at its deadline tells the server now in charge: the deadline watch does
// so at the deadline itself, and keeps a notice no server can take until a
// server of the database is seen. A request merged into a task takes its
// job in playback back once the session its push ended on has ended.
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
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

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
            constexpr uint32_t kStatusTag = Indexing::FetchLogsAndPushStatusResp::kTag;
            if (message->getTagID() == kStatusTag)
              failedJob_ = message->getint64(20, kStatusTag, 0x9a9b8);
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
  // Registers (or merges) a task of service guid, by default the replaced
  // service "old-server", for jobs 1 and 2 of bs1:<db>.
  void Register(const std::string& guid = "old-server", const std::string& db = "db1") {
    I2::LogFetchAndPushTask_t task;
    task.dbName = db;
    task.dbGroup = "bs1";
    task.clientName = ClientName();
    task.workingName = "db1";
    task.engineType = 1;
    task.serverGuid = guid;
    task.ownerThread = static_cast<uint64_t>(pthread_self());
    for (uint64_t job : {1, 2})
      task.fetchQueue.emplace_back(job, 0, 1, job == 1, "g", std::vector<Indexing::StreamLogRange>{}, false);
    ASSERT_FALSE(fetcher_.AddNewFetchLogsTask("bs1:" + db, task).IsError());
  }
  // A task of service guid: job 1 in playback, its push ended on the
  // session of sessionId, job 2 ready behind it.
  void RegisterTask(const std::string& guid = "old-server", uint64_t sessionId = 0,
                    const std::string& db = "db1") {
    Register(guid, db);
    const std::string key = "bs1:" + db;
    I2::JobInfo_t push;
    bool ours = true;
    ASSERT_FALSE(fetcher_.AddReadyToPushJobToTask(key, push, guid, 1, 0, ours, false).IsError());
    ASSERT_FALSE(fetcher_.AddReadyToPushJobToTask(key, push, guid, 2, 0, ours, false).IsError());
    fetcher_.PushEnded(key, guid, I2::JobInfo_t(1, 0, 1, true, "g", {}, false), sessionId);
  }
  // The index server here serves bs1:<db> from now on.
  void Serve(const std::string& db) {
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    SiteIndexServer row;
    row.backupSet = "bs1";
    row.dbName = db;
    row.serverClient = ClientName();
    ASSERT_FALSE(store->AssignIndexServer(row).IsError());
  }

  I2::LogFetcher fetcher_;
  std::unique_ptr<CTxNetworkServer> server_;
  std::atomic<int> received_{0};
  std::atomic<int64_t> failedJob_{0};  // the job of the last failure notice received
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

// A task given up at its deadline (counted from its push's end) sends
// the failure notice of its job in playback to the server now in charge,
// though another service had asked, and counts until it was sent.
TEST_F(ServiceChangeTest, ATaskGivenUpAtItsDeadlineTellsTheServerNowInCharge) {
  runtime::ManualClock clock;
  runtime::SetClock(&clock);
  RegisterTask();
  clock.Advance(I2::LogFetcher::kPlaybackNoticeWait);
  EXPECT_EQ(fetcher_.GetReconCount(), 1u);
  runtime::SetClock(nullptr);
  fetcher_.SendGivenUpNotices();
  EXPECT_EQ(fetcher_.GetReconCount(), 0u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return failedJob_.load() == 1; },
                                     testsupport::kWaitGuard, "the failure notice of job 1"));
}

// The service's deadline watch on a manual clock (ended before the clock
// goes).
class DeadlineWatchTest : public ServiceChangeTest {
 protected:
  void SetUp() override {
    ServiceChangeTest::SetUp();
    runtime::SetClock(&clock_);
    fetcher_.StartDeadlineWatch(I2::Utils::QuitFlagChecker_t(&quit_));
  }
  void TearDown() override {
    fetcher_.StopDeadlineWatch();
    runtime::SetClock(nullptr);
    ServiceChangeTest::TearDown();
  }

  runtime::ManualClock clock_;
  std::atomic<bool> quit_{false};
};

// Nothing but the watch looks at the task (no idle check runs, as while an
// upload queue is held): it is given up at its deadline and its server
// told.
TEST_F(DeadlineWatchTest, ATaskIsGivenUpAtItsDeadlineAndItsServerTold) {
  RegisterTask();
  clock_.Advance(I2::LogFetcher::kPlaybackNoticeWait - std::chrono::seconds(1));
  I2::LogFetchAndPushTask_t task;
  EXPECT_TRUE(fetcher_.PeekTask("bs1:db1", task));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return failedJob_.load() == 1; },
                                     testsupport::kWaitGuard, "the failure notice of job 1"));
  EXPECT_FALSE(fetcher_.PeekTask("bs1:db1", task));
  // The watch lets the notice go once its send has returned, which may be
  // after the server has it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !fetcher_.HasGivenUpNotices(); },
                                     testsupport::kWaitGuard, "the notice sent to be let go"));
}

// No server serves the database when its rebuild is given up: the notice
// is kept (the service may go idle meanwhile) and sent once a server of
// the database is seen, at the next look or at once when the service is
// told to look again; a new request for the database drops it.
TEST_F(DeadlineWatchTest, ANoticeNoServerTakesIsKeptUntilAServerIsSeen) {
  const struct {
    const char* way;
    const char* db;
    bool told;
    bool askedAgain;
  } ways[] = {{"seen at the next look", "db2", false, false},
              {"told to look again", "db3", true, false},
              {"asked for again meanwhile", "db4", false, true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    const std::string key = std::string("bs1:") + way.db;
    failedJob_ = 0;
    RegisterTask("old-server", 0, way.db);
    clock_.Advance(I2::LogFetcher::kPlaybackNoticeWait);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return fetcher_.GetReconCount() == 0 && fetcher_.HasGivenUpNotices(); },
        testsupport::kWaitGuard, "the notice to be kept"));
    EXPECT_EQ(received_.load(), 0);
    if (way.askedAgain) {
      Register("new-server", way.db);
      EXPECT_FALSE(fetcher_.HasGivenUpNotices());
      ASSERT_FALSE(fetcher_.RemoveTaskForDb(key, "new-server", false).IsError());
    }
    Serve(way.db);
    if (way.told) fetcher_.ServerMayHaveChanged(key);
    else clock_.Advance(I2::LogFetcher::kServerLookInterval);
    if (way.askedAgain) {
      clock_.Advance(I2::LogFetcher::kServerLookInterval);
      EXPECT_TRUE(clock_.WaitForWaiters(1));
      EXPECT_EQ(received_.load(), 0);
      continue;
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return failedJob_.load() == 1; },
                                       testsupport::kWaitGuard, "the kept failure notice"));
    // Let go once its send has returned, which may be after the server has
    // it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !fetcher_.HasGivenUpNotices(); },
                                       testsupport::kWaitGuard, "the notice sent to be let go"));
    received_ = 0;
  }
}

// A merged request takes the push of job 1 back only once the session it
// ended on has ended (the index server process is gone).
TEST_F(ServiceChangeTest, AMergedRequestTakesBackAPushOnlyOnceItsSessionEnded) {
  auto* cache = I2::Utils::DbToIdxSrvrSessionCache::Instance();
  CTxNetwork* session = nullptr;
  std::string server;
  ASSERT_FALSE(cache->GetSession("bs1:db1", 1, session, server).IsError());
  const uint64_t id = cache->SessionId(session);
  ASSERT_NE(id, 0u);
  ASSERT_FALSE(cache->ReleaseSession(server, session).IsError());
  RegisterTask(server, id);
  Register(server);
  I2::JobInfo_t again;
  fetcher_.TakeBackLostPush("bs1:db1", server, again);
  EXPECT_EQ(again.jobId, 0u) << "the session lives";
  server_->Stop();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return cache->SessionEnded(id); },
                                     testsupport::kWaitGuard, "the session's end"));
  fetcher_.TakeBackLostPush("bs1:db1", server, again);
  EXPECT_EQ(again.jobId, 1u);
}

}  // namespace
