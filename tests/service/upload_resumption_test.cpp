// The resumption of unfinished uploads in the test process: a job still
// running at the site store, its log directory in this machine's index cache,
// and scripted receiving log managers (in this process) for the database's
// two index servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"
#include "job_dir_fixture.h"
#include "messages/message_classes.h"
#include "scripted_remote_lm.h"
#include "service_fixture.h"
#include "shipping/bkp_jobs_handler.h"
#include "shipping/held_job_logs.h"
#include "shipping/uploads_handler.h"
#include "sitestore/site_store.h"
#include "testsupport/file_text.h"
#include "testsupport/site_rows.h"
#include "testsupport/wait_until.h"

namespace svctest {
namespace {

using shippingtest::JobDirBuilder;
using shippingtest::ScriptedRemoteLm;

constexpr uint64_t kJobId = 61;
constexpr const char* kBackupSet = "bsResume";

bool Eventually(const std::function<bool()>& pred, const std::string& what) {
  return testsupport::WaitUntil(pred, testsupport::kWaitGuard, what,
                                std::chrono::milliseconds(10));
}

class UploadResumptionTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    ASSERT_NO_FATAL_FAILURE(testsupport::PutRunningJob(kJobId, ClientName(), kBackupSet, 1));
    for (const char* server : {"client2", "client3"})
      ASSERT_NO_FATAL_FAILURE(testsupport::AssignIndexServer(kBackupSet, "db", server));
    std::string dir;
    ASSERT_FALSE(I2::IndexDirManager::Instance()
                     ->GetJobLogDir(ClientName(), 2, kBackupSet, kJobId, dir, 0)
                     .IsError());
    jobDir_ = JobDirBuilder(dir);
  }
  void TearDown() override {
    for (auto& peer : peers_) peer->Stop();
    ServiceFixture::TearDown();
  }

  ScriptedRemoteLm& StartPeer(const std::string& client) {
    ScriptedRemoteLm::Script script;
    script.storeDir = Root() + "/store/" + client;
    script.byComponent = true;
    peers_.push_back(std::make_unique<ScriptedRemoteLm>(script, ""));
    CZuError err = peers_.back()->Start(client);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return *peers_.back();
  }

  // A stream of the job with its components and their log counts.
  void Stream(const std::string& name, const std::vector<std::pair<std::string, uint32_t>>& parts) {
    std::vector<std::string> ids;
    for (const auto& [third, logs] : parts) {
      jobDir_.Component("db", name, "node1", third, logs);
      ids.push_back("node1*" + third);
    }
    jobDir_.StreamInfoFile("db", name, {}, 0, ids);
  }

  static std::string Destination(const std::string& stream, const std::string& third) {
    return I2::MakeLogDirPath("%IDXCHE%", 2, kBackupSet, kJobId, 0, "db", stream, "node1", third);
  }

  JobDirBuilder jobDir_;
  std::vector<std::unique_ptr<ScriptedRemoteLm>> peers_;
};

// Every component of every stream gets one queue per index server holding
// all its logs; a live stream, a stream without directory information and a
// plain file of the job directory are left alone; a count of 0 makes an
// empty queue that ends at once. Each running job is held until its queues
// delivered.
TEST_F(UploadResumptionTest, RebuildsAQueuePerComponentAndServer) {
  Stream("s1", {{"a", 2}, {"b", 3}, {"empty", 0}});
  Stream("s-live", {{"a", 1}});
  jobDir_.Component("db", "s-bare", "node1", "a", 1);
  std::ofstream(jobDir_.JobDir() + "/stray.txt") << "x";

  Indexing::StreamInfo live;
  live.setint64(1, 1, kJobId, Indexing::StreamInfo::kTag, 0x9a9b8);
  live.setstring(8, 14, "s-live", Indexing::StreamInfo::kTag, 0xbf78bb);
  ASSERT_FALSE(
      I2::BkpJobsHandler::Instance()->HandleBeginStream(kJobId, "s-live", live, true).IsError());

  // A job running at the job manager with no log directory here.
  ASSERT_NO_FATAL_FAILURE(testsupport::PutRunningJob(kJobId + 1, ClientName(), kBackupSet, 1));

  ScriptedRemoteLm& second = StartPeer("client2");
  ScriptedRemoteLm& third = StartPeer("client3");
  I2::LogManagerSvcInterface::ResumeUploadsStatic(service_.get());

  // Each peer gets every log of both components of s1 once, each for its
  // component's place in the receiver's cache.
  const std::vector<std::string> offered = {"ActionLog_1.al", "ActionLog_1.al", "ActionLog_2.al",
                                            "ActionLog_2.al", "ActionLog_3.al"};
  for (ScriptedRemoteLm* peer : {&second, &third}) {
    ASSERT_TRUE(Eventually([&] {
      size_t announced = 0;
      for (const std::string& event : peer->Events()) announced += event.rfind("announce ", 0) == 0;
      return announced >= offered.size();
    }, "every log of s1 announced to the peer")) << ::testing::PrintToString(peer->Events());
    std::vector<std::string> names;
    for (const std::string& event : peer->Events()) {
      std::istringstream words(event);
      std::string kind, stream, file, rest;
      words >> kind >> stream >> file >> rest;
      EXPECT_EQ(stream, "s1") << event;
      if (kind == "announce") names.push_back(file);
      if (kind == "file") {
        EXPECT_TRUE(rest == Destination("s1", "a") || rest == Destination("s1", "b")) << event;
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, offered);
  }
  ASSERT_TRUE(Eventually([&] { return I2::UploadsHandler::Instance()->QueueCount() == 0; },
                         "every resumed upload queue to be delivered"));
  // The running jobs were held while their queues delivered; the streams
  // left alone and a job with nothing here do not keep them held.
  std::vector<std::string> records;
  EXPECT_TRUE(Eventually([&] {
    records.clear();
    return !I2::HeldJobLogs::ListRecords(records).IsError() && records.empty();
  }, "the job's held record to go")) << ::testing::PrintToString(records);
  EXPECT_FALSE(I2::BkpJobsHandler::Instance()->HandleEndStream(kJobId, "s-live").IsError());
}

// The resumption runs before the host's session server listens: the
// uploads to this machine's own log manager wait until this process listens
// as it (no queue is made before), then each log goes to it.
TEST_F(UploadResumptionTest, UploadsToThisMachineWaitUntilItListens) {
  ASSERT_NO_FATAL_FAILURE(testsupport::AssignIndexServer(kBackupSet, "dbOwn", ClientName()));
  jobDir_.Component("dbOwn", "s1", "node1", "a", 2);
  jobDir_.StreamInfoFile("dbOwn", "s1", {}, 0, {"node1*a"});
  const std::string log = MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log";
  std::atomic<bool> ended{false};
  std::thread resumption([&] {
    I2::LogManagerSvcInterface::ResumeUploadsStatic(service_.get());
    ended.store(true);
  });
  const bool waiting = Eventually(
      [&] {
        return ended.load() || testsupport::ReadFile(log).find("wait until it listens") !=
                                   std::string::npos;
      },
      "the resumption to wait for this log manager or to end");
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(ended.load()) << "resumed before this log manager listened";
  EXPECT_EQ(I2::UploadsHandler::Instance()->QueueCount(), 0u);
  ScriptedRemoteLm& own = StartPeer(ClientName());
  EXPECT_TRUE(Eventually([&] { return ended.load(); }, "the resumption to end"));
  resumption.join();
  EXPECT_TRUE(Eventually(
      [&] {
        size_t announced = 0;
        for (const std::string& event : own.Events()) announced += event.rfind("announce ", 0) == 0;
        return announced == 2;
      },
      "both logs announced to this machine's log manager"))
      << ::testing::PrintToString(own.Events());
}

// Shutdown is seen between jobs: the next job is not started, and keeps the
// record it got before any queue was rebuilt, for the next start.
TEST_F(UploadResumptionTest, StopsBetweenJobsOnceQuitting) {
  Stream("s1", {{"a", 1}});
  std::string client = ClientName();
  std::vector<JobManager::RunningJobInfo> jobs;
  ASSERT_FALSE(service_->GetRunningJobsFromTS(client, jobs).IsError());
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_FALSE(service_->KillAllJobs().IsError());
  CZuError err = service_->ResumeUnfinishedUploads(client, jobs);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("service shutdown detected! exiting"), std::string::npos);
  EXPECT_EQ(I2::UploadsHandler::Instance()->QueueCount(), 0u);
  std::vector<std::string> records;
  ASSERT_FALSE(I2::HeldJobLogs::ListRecords(records).IsError());
  ASSERT_EQ(records.size(), 1u);
  I2::HeldJob kept;
  ASSERT_FALSE(I2::HeldJobLogs::ReadRecord(records[0], kept).IsError());
  EXPECT_EQ(kept.jobId, kJobId);
}

}  // namespace
}  // namespace svctest
