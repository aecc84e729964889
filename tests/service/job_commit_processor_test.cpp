// The job-commit processor in the test process: what it answers and which
// files it leaves, and which index servers it ships to. Its work is recorded
// and run by the test; the job directories are built in this machine's cache.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "common/names.h"
#include "foundation/fx_file.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "job_dir_fixture.h"
#include "messages/message_classes.h"
#include "request_messages.h"
#include "scripted_remote_lm.h"
#include "service/request_processors.h"
#include "service_fixture.h"
#include "shipping/job_commit_file.h"
#include "sitestore/site_store.h"

namespace svctest {
namespace {

using shippingtest::JobDirBuilder;

class JobCommitProcessorTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // A backup set per test: the central server's answers are kept per process.
    static int testNumber = 0;
    backupSet_ = "bsCommit" + std::to_string(++testNumber);
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  void TearDown() override {
    for (auto& peer : peers_) peer->Stop();
    ServiceFixture::TearDown();
  }

  // The job's log directory in this machine's cache, with one database
  // folder "db" of one stream; emptyComponent leaves its only component
  // without logs.
  JobDirBuilder Job(uint64_t jobId, bool emptyComponent = false) {
    std::string dir;
    EXPECT_FALSE(I2::IndexDirManager::Instance()
                     ->GetJobLogDir(ClientName(), 1, backupSet_, jobId, dir, 0)
                     .IsError());
    JobDirBuilder job(dir);
    job.Component("db", "s1", "node1", "1", emptyComponent ? 0 : 2);
    return job;
  }

  std::unique_ptr<WQMessageBase> Request(uint64_t jobId, bool ship) {
    auto request = std::make_unique<Indexing::DoJobCommitReq>();
    constexpr uint32_t kTag = Indexing::DoJobCommitReq::kTag;
    constexpr uint32_t kInfoTag = Indexing::StreamInfo::kTag;
    Indexing::StreamInfo info;
    info.setint64(1, 1, static_cast<int64_t>(jobId), kInfoTag, 0x9a9b8);
    info.setstring(5, 5, "altdb", kInfoTag, 0xa7102a);
    info.setstring(6, 9, backupSet_, kInfoTag, 0xe8cdc9);
    IdxMetadata::IdxDbInfo db;
    db.setstring(1, 1, "db", IdxMetadata::IdxDbInfo::kTag, 0x74597c);
    info.setObjectAccessor(db, 7, 13, kInfoTag, 0x2c764c);
    info.setint64(10, 19, 1, kInfoTag, 0xabf829);
    request->setObjectAccessor(info, 1, 1, kTag, 0xc4684e);
    request->setObjectAccessor(Indexing::JobCommit(), 2, 2, kTag, 0xbf2f54);
    request->setint64(3, 3, ship ? 1 : 0, kTag, 0x4784b9);
    return request;
  }

  // Sends the request, runs its processor and returns what came back.
  std::vector<std::unique_ptr<WQMessageBase>> Run(WQMessageBase& request) {
    Send(request);
    EXPECT_TRUE(queue_.WaitForItems(1));
    QueuedItem item = queue_.Take();
    EXPECT_EQ(item.body, &I2::ProcessDoJobCommitReq);
    item.body(item.arg);
    return Drain();
  }

  // Starts an archive job of jobId that stays running (its work is held).
  void RunningArchive(uint64_t jobId) {
    std::string job;
    ASSERT_EQ(ArchiveRequest(static_cast<int64_t>(jobId), false)->serialize(job, false), kWQXmlOk);
    WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceFailed;
    ASSERT_FALSE(service_->SubmitJob(job, status, WQSession::kOnDemandServiceSubmitJob).IsError());
    ASSERT_TRUE(service_->IsArchiverRunning(jobId));
    held_.push_back(queue_.Take());
  }

  std::string backupSet_;
  std::vector<QueuedItem> held_;
  std::vector<std::unique_ptr<shippingtest::ScriptedRemoteLm>> peers_;
};

// The answer and the files left, with and without an archive job of the same
// job running, and when no job-commit file can be made.
TEST_F(JobCommitProcessorTest, AcknowledgesOnlyAMadeFileAndKeepsAnArchiveJobsCollectFile) {
  struct Case {
    const char* what;
    uint64_t jobId;
    bool makeDir;
    bool emptyComponent;
    bool archiveRunning;
    bool answered;
    bool collectFileLeft;
  };
  const Case cases[] = {
      {"made", 1, true, false, false, true, false},
      {"archive job of the job running", 2, true, false, true, true, true},
      {"no log directory", 3, false, false, false, false, false},
      {"no file can be made", 4, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir;
    if (c.makeDir) dir = Job(c.jobId, c.emptyComponent).JobDir();
    if (c.archiveRunning) {
      ASSERT_NO_FATAL_FAILURE(RunningArchive(c.jobId));
    }
    std::unique_ptr<WQMessageBase> request = Request(c.jobId, false);
    std::vector<std::unique_ptr<WQMessageBase>> replies = Run(*request);
    ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(replies[0]->getTagID(), Common::Ack::kTag);
      EXPECT_EQ(replies[0]->AsString(), Common::Ack().AsString()) << "no field set";
      EXPECT_TRUE(FXFile::DoesFileExist(dir + "/db/" + I2::JOB_COMMIT_FILE));
    }
    if (c.makeDir) {
      EXPECT_EQ(FXFile::DoesFileExist(dir + "/" + I2::COLLECT_FILE), c.collectFileLeft);
    }
  }
  for (QueuedItem& item : held_) item.body(item.arg);
}

// Shipping asked: the index servers are looked up by the alternate database
// name where the backup set uses it, and each gets the job-commit file after
// the acknowledgement.
TEST_F(JobCommitProcessorTest, ShipsToTheServersOfTheAlternateName) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteBackupSetAnswers answers;
  answers.useAltDbName = true;
  ASSERT_FALSE(store->SetBackupSetAnswers(backupSet_, answers).IsError());
  SiteIndexServer row;
  row.backupSet = backupSet_;
  row.dbName = "altdb";
  row.serverClient = "client2";
  ASSERT_FALSE(store->AssignIndexServer(row).IsError());
  shippingtest::ScriptedRemoteLm::Script script;
  script.storeDir = Root() + "/store";
  peers_.push_back(std::make_unique<shippingtest::ScriptedRemoteLm>(script, ""));
  ASSERT_FALSE(peers_.back()->Start("client2").IsError());

  Job(5);
  std::unique_ptr<WQMessageBase> request = Request(5, true);
  std::vector<std::unique_ptr<WQMessageBase>> replies = Run(*request);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->getTagID(), Common::Ack::kTag);
  EXPECT_TRUE(peers_.back()->WaitForEvent(
      std::string("file db ") + I2::JOB_COMMIT_FILE + " " +
      I2::MakeLogDirPath("%IDXCHE%", 1, backupSet_, 5, 0, "db", "", "", "")))
      << ::testing::PrintToString(peers_.back()->Events());
}

}  // namespace
}  // namespace svctest
