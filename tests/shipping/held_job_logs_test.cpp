// The held logs of committed jobs (HeldJobLogs): the record of a job whose
// queues still hold logs, written once per job, kept while any watched queue
// holds a log and removed once all delivered; what a run left is taken over
// by the next, each job once, and a damaged record is kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "indexutils/index_dir_manager.h"
#include "scripted_remote_lm.h"
#include "shipping/held_job_logs.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

class HeldJobLogsTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    StartHandler();
  }
  void TearDown() override {
    if (peer_ != nullptr) peer_->Stop();
    StopHandler();
    UploadFixture::TearDown();
  }

  void StartPeer(const std::string& client) {
    ScriptedRemoteLm::Script script;
    script.storeDir = storeDir_ + "/" + client;
    peer_ = std::make_unique<ScriptedRemoteLm>(script, "");
    CZuError err = peer_->Start(client);
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }

  // A job whose fields hold the characters the record form escapes.
  I2::HeldJob Job(uint64_t jobId) const {
    I2::HeldJob job;
    job.clientName = "client1";
    job.backupSet = backupSet_ + "%0A\nodd";
    job.jobId = jobId;
    job.appType = 7;
    job.jobAttribute = 4096;
    return job;
  }
  // A queue of the job's stream to remote1 holding two logs.
  I2::UploadHandle_t QueueWithLogs(const std::string& stream) {
    const I2::UploadHandle_t handle = RemoteQueue(stream, "remote1");
    Append(handle, {stream + "_1.al", stream + "_2.al"});
    return handle;
  }
  void Hold(const I2::HeldJob& job, const std::vector<I2::UploadHandle_t>& handles) {
    CZuError err = I2::HeldJobLogs::Instance().Hold(Handler(), job, handles);
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }

  static std::string HeldFolder() {
    std::string temp;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetIndexTempDir("", 1, temp, false).IsError());
    return temp + "/HeldJobLogs";
  }
  static std::vector<std::string> Held() {
    std::vector<std::string> records;
    EXPECT_FALSE(I2::HeldJobLogs::ListRecords(records).IsError());
    return records;
  }

  std::unique_ptr<ScriptedRemoteLm> peer_;
};

// Two streams of one job commit with their receiver down: one record, which
// stays past the retry limit (the queues are never given up) and while one
// queue still holds a log, and goes once both delivered.
TEST_F(HeldJobLogsTest, OneRecordPerJobRemovedOnceEveryQueueDelivered) {
  const I2::HeldJob job = Job(801);
  const I2::UploadHandle_t first = QueueWithLogs("s1");
  const I2::UploadHandle_t second = QueueWithLogs("s2");
  ASSERT_NO_FATAL_FAILURE(Hold(job, {first}));
  ASSERT_NO_FATAL_FAILURE(Hold(job, {first, second}));
  const std::vector<std::string> records = Held();
  ASSERT_EQ(records.size(), 1u);
  I2::HeldJob read;
  ASSERT_FALSE(I2::HeldJobLogs::ReadRecord(records[0], read).IsError());
  EXPECT_EQ(read.clientName, job.clientName);
  EXPECT_EQ(read.backupSet, job.backupSet);
  EXPECT_EQ(read.jobId, job.jobId);
  EXPECT_EQ(read.appType, job.appType);
  EXPECT_EQ(read.jobAttribute, job.jobAttribute);
  EXPECT_EQ(read.altDbName, "");

  ASSERT_FALSE(Handler().MarkComplete(first).IsError());
  RunPasses(15);
  EXPECT_EQ(Handler().QueueCount(), 2u) << "a held queue was given up";
  EXPECT_EQ(Held(), records);

  ASSERT_NO_FATAL_FAILURE(StartPeer("remote1"));
  RunPass();
  ASSERT_TRUE(Eventually([&] { return Handler().QueueCount() == 1u; }));
  EXPECT_EQ(Held(), records) << "the record went while a queue of the job was open";
  ASSERT_FALSE(Handler().MarkComplete(second).IsError());
  ASSERT_TRUE(Eventually([&] { return Handler().QueueCount() == 0u; }));
  // The record goes after the last queue has left the handler's map, on the
  // thread that delivered it.
  EXPECT_TRUE(Eventually([&] { return Held().empty(); })) << ::testing::PrintToString(Held());
}

// A run ends with a held queue undelivered and a crash left a damaged record
// and a hidden temporary: the next run takes the job over once (also when
// asked again), keeps the damaged record and counts it, leaves the
// temporary; a job whose queues could not all be rebuilt keeps its record,
// one rebuilt and delivered loses it.
TEST_F(HeldJobLogsTest, TakenOverOnceDamagedRecordKeptIncompleteJobKept) {
  ASSERT_NO_FATAL_FAILURE(Hold(Job(802), {QueueWithLogs("s1")}));
  ASSERT_NO_FATAL_FAILURE(Hold(Job(803), {QueueWithLogs("s2")}));
  const std::vector<std::string> written = Held();
  ASSERT_EQ(written.size(), 2u);
  StopHandler();  // the queues end undelivered: both records stay
  ASSERT_EQ(Held(), written);

  const std::string damaged = HeldFolder() + "/00000000000000ff.held";
  std::ofstream(damaged) << "held-job-logs 1\nclient1\nbs\nnot a number\n1\n0\n\n";
  const std::string temporary = HeldFolder() + "/.0000000000000100.held.77.0.tmp";
  std::ofstream(temporary) << "part";
  // What an earlier run left: these jobs are no longer this run's.
  std::vector<std::string> left = written;
  for (size_t n = 0; n < left.size(); ++n) {
    const std::string copy = HeldFolder() + "/00000000000001" + std::to_string(n) + "0.held";
    std::filesystem::rename(left[n], copy);
    left[n] = copy;
  }

  StartHandler();
  std::vector<I2::HeldJob> jobs;
  CZuError err = I2::HeldJobLogs::Instance().TakeOver(jobs);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("1 held job-logs records cannot be read"), std::string::npos)
      << err.AsString();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].jobId, 802u);
  EXPECT_EQ(jobs[1].jobId, 803u);
  std::vector<I2::HeldJob> again;
  static_cast<void>(I2::HeldJobLogs::Instance().TakeOver(again));
  EXPECT_TRUE(again.empty());

  ASSERT_NO_FATAL_FAILURE(StartPeer("remote1"));
  const I2::UploadHandle_t rebuilt = QueueWithLogs("s1");
  I2::HeldJobLogs::Instance().Watch(Handler(), 802, rebuilt);
  ASSERT_FALSE(Handler().MarkComplete(rebuilt).IsError());
  I2::HeldJobLogs::Instance().Settle(802, true);
  I2::HeldJobLogs::Instance().Settle(803, false);
  ASSERT_TRUE(Eventually([&] { return Handler().QueueCount() == 0u; }));
  EXPECT_EQ(Held(), (std::vector<std::string>{damaged, left[1]}));
  EXPECT_TRUE(std::filesystem::exists(temporary));
}

// What the cache cleanup asks before it removes a job's log directory:
// whether a readable record names that job of that backup set (a damaged
// record names none).
TEST_F(HeldJobLogsTest, HoldsJobOnlyForTheJobOfAReadableRecord) {
  const I2::HeldJob job = Job(804);
  ASSERT_NO_FATAL_FAILURE(Hold(job, {QueueWithLogs("s1")}));
  std::ofstream(HeldFolder() + "/00000000000000fe.held")
      << "held-job-logs 1\nclient1\n" << job.backupSet << "\nnot a number\n1\n0\n\n";
  const struct {
    uint64_t jobId;
    std::string backupSet;
    bool held;
  } rows[] = {{804, job.backupSet, true}, {804, "another", false}, {805, job.backupSet, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.jobId) + " of " + row.backupSet);
    bool held = !row.held;
    ASSERT_FALSE(I2::HeldJobLogs::HoldsJob(row.jobId, row.backupSet, held).IsError());
    EXPECT_EQ(held, row.held);
  }
}

// What the archive job asks before it removes a failed job's log directory:
// whether a queue still takes files from it or a folder under it (no record
// names the job); once the queue delivered, nothing is left to deliver.
TEST_F(HeldJobLogsTest, UndeliveredWhileAQueueTakesFilesFromTheDirectory) {
  const I2::UploadHandle_t handle = QueueWithLogs("s1");  // from <root>/source
  const struct {
    std::string dir;
    bool undelivered;
  } rows[] = {{Root() + "/source", true}, {Root() + "/source/", true}, {Root(), true},
              {Root() + "/sourc", false}, {Root() + "/source/s1", false}};
  auto check = [&](bool delivered) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.dir);
      bool undelivered = delivered;
      ASSERT_FALSE(I2::HeldJobLogs::HasUndelivered(Handler(), row.dir, 806, backupSet_, undelivered)
                       .IsError());
      EXPECT_EQ(undelivered, row.undelivered && !delivered);
    }
  };
  check(false);
  ASSERT_NO_FATAL_FAILURE(StartPeer("remote1"));
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  RunPass();
  ASSERT_TRUE(Eventually([&] { return Handler().QueueCount() == 0u; }));
  check(true);
}

}  // namespace
}  // namespace shippingtest
