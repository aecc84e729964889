// The reconstruction task table of the log fetcher: registration, jobs
// becoming ready or failed, the next job after each playback-done notice,
// and the questions the idle check and the cleanup ask.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fetch/log_fetcher.h"
#include "runtime/clock.h"

namespace {

using I2::FetchNextStep;
using I2::JobInfo_t;
using I2::LogFetchAndPushTask_t;
using I2::LogFetcher;

constexpr char kKey[] = "bs1:db1";
constexpr char kGuid[] = "server-a";
// A session identity the session cache never lent: a session that ended.
constexpr uint64_t kEndedSession = ~0ull;

class TaskTableTest : public ::testing::Test {
 protected:
  // Registers a task of this thread with jobs (id, flags) in its fetch queue.
  void Register(const std::vector<std::pair<uint64_t, uint32_t>>& jobs, uint32_t recon = 7,
                int64_t transactionId = 0, const std::string& guid = kGuid) {
    LogFetchAndPushTask_t task;
    task.dbName = "db1";
    task.dbGroup = "bs1";
    task.serverGuid = guid;
    task.reconTaskId = recon;
    task.transactionId = transactionId;
    task.ownerThread = static_cast<uint64_t>(pthread_self());
    for (size_t i = 0; i < jobs.size(); ++i)
      task.fetchQueue.emplace_back(jobs[i].first, jobs[i].second, 1, i + 1 < jobs.size(), "g",
                                   std::vector<Indexing::StreamLogRange>{}, false);
    ASSERT_FALSE(fetcher.AddNewFetchLogsTask(kKey, task).IsError());
  }
  // Marks a job ready (or failed); the job handed out to push (0: none).
  uint64_t Ready(uint64_t jobId, bool failed = false, uint32_t flags = 0) {
    JobInfo_t push;
    bool ours = true;
    EXPECT_FALSE(fetcher.AddReadyToPushJobToTask(kKey, push, kGuid, jobId, flags, ours, failed)
                     .IsError());
    EXPECT_TRUE(ours);
    return push.jobId;
  }
  // The push of jobId ended on the session of sessionId.
  void Pushed(uint64_t jobId, uint64_t sessionId = kEndedSession) {
    JobInfo_t job;
    job.jobId = jobId;
    fetcher.PushEnded(kKey, kGuid, job, sessionId);
  }
  FetchNextStep Done(uint64_t jobId, bool succeeded = true, uint32_t flags = 0) {
    FetchNextStep next;
    bool found = false, unexpected = false;
    EXPECT_FALSE(fetcher.TakePlaybackDone(kKey, jobId, flags, succeeded, next, found, unexpected)
                     .IsError());
    return next;
  }
  // The ready queue as "R:1 D:2 F:3".
  std::string ReadyQueue() {
    LogFetchAndPushTask_t task;
    if (!fetcher.PeekTask(kKey, task)) return "gone";
    std::string text;
    for (const JobInfo_t& job : task.readyQueue) {
      const char* marker = job.state == I2::kJobPushing ? "D:" : job.state == I2::kJobFailed ? "F:" : "R:";
      text += (text.empty() ? "" : " ") + (marker + std::to_string(job.jobId));
    }
    return text;
  }

  LogFetcher fetcher;
};

TEST_F(TaskTableTest, RegistrationCountsAndASecondRequestMergesOrReplaces) {
  Register({{101, 0}, {102, 0}});
  EXPECT_EQ(fetcher.GetReconCount(), 1u);
  EXPECT_EQ(fetcher.DoesReconTaskExistForDb(kKey), 1u);
  EXPECT_EQ(fetcher.DoesReconTaskExistForDb("bs1:db2"), 0u);
  EXPECT_EQ(Ready(101), 101u);
  // The same reconstruction again keeps the ready queue and its states.
  Register({{102, 0}, {103, 0}});
  EXPECT_EQ(ReadyQueue(), "D:101");
  // Another reconstruction number replaces everything.
  Register({{201, 0}}, 8);
  EXPECT_EQ(ReadyQueue(), "");
}

TEST_F(TaskTableTest, OnlyTheFirstReadyJobIsHandedOutAndAFailedOneNever) {
  Register({{101, 0}, {102, 0}, {103, 0}});
  EXPECT_EQ(Ready(101, true), 0u);
  EXPECT_EQ(ReadyQueue(), "F:101");
  // A failed job holds the queue until its notice is sent, then leaves it.
  FetchNextStep next;
  ASSERT_FALSE(fetcher.DropFailedJob(kKey, kGuid, 101, 0, next).IsError());
  EXPECT_EQ(next.push.jobId, 0u);
  EXPECT_EQ(Ready(102), 102u);
  EXPECT_EQ(Ready(103), 0u);
  EXPECT_EQ(ReadyQueue(), "D:102 R:103");
}

TEST_F(TaskTableTest, AJobOfAnotherFlagWordIsNotFound) {
  Register({{101, 0x1}});
  EXPECT_EQ(Ready(101, false, 0), 0u);
  EXPECT_EQ(ReadyQueue(), "");
  EXPECT_EQ(Ready(101, false, 0x1), 101u);
}

TEST_F(TaskTableTest, OtherThreadsAndServicesChangeNothing) {
  Register({{101, 0}});
  std::thread([&] {
    JobInfo_t push;
    bool ours = true;
    CZuError err = fetcher.AddReadyToPushJobToTask(kKey, push, kGuid, 101, 0, ours, false);
    EXPECT_TRUE(err.IsError());
    EXPECT_FALSE(ours);
    EXPECT_FALSE(fetcher.RemoveTaskForDb(kKey, kGuid, true).IsError());
  }).join();
  EXPECT_EQ(fetcher.GetReconCount(), 1u);
  JobInfo_t push;
  bool ours = true;
  EXPECT_TRUE(fetcher.AddReadyToPushJobToTask(kKey, push, "server-b", 101, 0, ours, false).IsError());
  EXPECT_FALSE(ours);
  EXPECT_FALSE(fetcher.RemoveTaskForDb(kKey, "server-b", false).IsError());
  EXPECT_EQ(fetcher.GetReconCount(), 1u);
  EXPECT_FALSE(fetcher.RemoveTaskForDb(kKey, kGuid, false).IsError());
  EXPECT_EQ(fetcher.GetReconCount(), 0u);
}

// The next job after each playback-done notice: whenever nothing is in
// playback and a job is ready it is pushed; a failed or out-of-order notice
// does not stall the task; the task ends when nothing is left.
TEST_F(TaskTableTest, NextJobRule) {
  struct Case {
    const char* name;
    std::vector<uint64_t> fetched;  // jobs of the task, in order
    std::vector<uint64_t> ready;    // made ready, in order (the first is pushed)
    uint64_t done;                  // playback-done for this job
    uint32_t doneFlags;
    uint64_t pushed;                // job pushed next (0: none)
    bool complete;
    const char* queueAfter;
  };
  const Case cases[] = {
      {"front done, next ready", {1, 2, 3}, {1, 2}, 1, 0, 2, false, "D:2"},
      {"front done, rest still fetched", {1, 2}, {1}, 1, 0, 0, false, ""},
      {"last done", {1}, {1}, 1, 0, 0, true, "gone"},
      {"out of order: ready job dropped, no stall", {1, 2, 3}, {1, 2}, 2, 0, 0, false, "D:1"},
      {"notice matched in any position", {1, 2, 3}, {1, 2, 3}, 1, 0, 2, false, "D:2 R:3"},
      {"flag bits outside the key ignored", {1, 2}, {1, 2}, 1, 0x4000, 2, false, "D:2"},
      {"key flag bit differs", {1, 2}, {1, 2}, 1, 0x100, 0, false, "D:1 R:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint64_t, uint32_t>> jobs;
    for (uint64_t id : c.fetched) jobs.push_back({id, 0});
    Register(jobs, 7);
    for (uint64_t id : c.ready) Ready(id);
    const FetchNextStep next = Done(c.done, true, c.doneFlags);
    EXPECT_EQ(next.push.jobId, c.pushed);
    EXPECT_EQ(next.complete, c.complete);
    EXPECT_EQ(ReadyQueue(), c.queueAfter);
    (void)fetcher.RemoveTaskForDb(kKey, kGuid, false);
  }
}

TEST_F(TaskTableTest, AFailedJobNeverHoldsUpTheJobsBehindIt) {
  Register({{1, 0}, {2, 0}, {3, 0}});
  EXPECT_EQ(Ready(1, true), 0u);
  FetchNextStep dropped;
  ASSERT_FALSE(fetcher.DropFailedJob(kKey, kGuid, 1, 0, dropped).IsError());
  EXPECT_EQ(Ready(2), 2u);
  EXPECT_EQ(Ready(3), 0u);
  // A late notice for the failed job changes nothing.
  EXPECT_EQ(Done(1).push.jobId, 0u);
  EXPECT_EQ(ReadyQueue(), "D:2 R:3");
  EXPECT_EQ(Done(2).push.jobId, 3u);
  EXPECT_TRUE(Done(3).complete);
}

TEST_F(TaskTableTest, AfterTheQueueRanEmptyTheNextReadyJobIsHandedToTheRequest) {
  Register({{1, 0}, {2, 0}});
  EXPECT_EQ(Ready(1), 1u);
  EXPECT_EQ(Done(1).push.jobId, 0u);
  EXPECT_EQ(Ready(2), 2u);
}

TEST_F(TaskTableTest, AFailedPlaybackErasesTheTask) {
  Register({{1, 0}, {2, 0}});
  Ready(1);
  const FetchNextStep next = Done(1, false);
  EXPECT_FALSE(next.complete);
  EXPECT_EQ(fetcher.GetReconCount(), 0u);
}

TEST_F(TaskTableTest, ARequestEndingWithEmptyQueuesEndsItsTask) {
  Register({});
  FetchNextStep next;
  ASSERT_FALSE(fetcher.EndRequest(kKey, kGuid, next).IsError());
  EXPECT_TRUE(next.complete);
  EXPECT_EQ(fetcher.GetReconCount(), 0u);
}

TEST_F(TaskTableTest, JobsOfATaskForTheCleanup) {
  Register({{300, 0}, {400, 0}});
  EXPECT_FALSE(fetcher.IsJobInReconTaskForDb(299, kKey));
  EXPECT_TRUE(fetcher.IsJobInReconTaskForDb(300, kKey));
  Ready(300);
  EXPECT_TRUE(fetcher.IsJobInReconTaskForDb(350, kKey));
  EXPECT_FALSE(fetcher.IsJobInReconTaskForDb(250, kKey));
  EXPECT_FALSE(fetcher.IsJobInReconTaskForDb(350, "bs1:other"));
}

// A request lists its jobs in playback order, not always ascending: every
// job still queued or in playback stays protected whatever its place.
TEST_F(TaskTableTest, JobsOfATaskListedOutOfOrderForTheCleanup) {
  struct Stage {
    const char* what;
    std::vector<uint64_t> kept;
    std::vector<uint64_t> notKept;
  };
  const auto check = [&](const Stage& stage) {
    for (uint64_t job : stage.kept) {
      EXPECT_TRUE(fetcher.IsJobInReconTaskForDb(job, kKey)) << stage.what << " " << job;
      EXPECT_TRUE(fetcher.IsJobInReconTaskForBackupSet(job, "bs1")) << stage.what << " " << job;
    }
    for (uint64_t job : stage.notKept) {
      EXPECT_FALSE(fetcher.IsJobInReconTaskForDb(job, kKey)) << stage.what << " " << job;
      EXPECT_FALSE(fetcher.IsJobInReconTaskForBackupSet(job, "bs1")) << stage.what << " " << job;
    }
  };
  Register({{13, 0}, {11, 0}, {12, 0}});
  check({"all fetched", {11, 12, 13}, {10}});
  EXPECT_EQ(Ready(13), 13u);
  check({"13 in playback", {11, 12, 13}, {10}});
  Done(13);
  check({"13 played", {11, 12}, {10}});
  Ready(11);
  Ready(12);
  Done(11);
  check({"12 in playback", {12}, {10, 11}});
}

// The wait for a playback-done notice: a task whose index server never
// answers is dropped by the idle check's count once the notice is overdue
// (each push's end starts the wait again) and counts until its failure
// notice is sent, or is dropped at once after the shutdown flag; a task
// whose jobs are only being fetched or pushed waits on.
class TaskNoticeWaitTest : public TaskTableTest {
 protected:
  void SetUp() override { runtime::SetClock(&clock_); }
  void TearDown() override { runtime::SetClock(nullptr); }

  runtime::ManualClock clock_;
};

TEST_F(TaskNoticeWaitTest, ATaskWhoseNoticeIsOverdueNoLongerCounts) {
  const runtime::Duration wait = LogFetcher::kPlaybackNoticeWait;
  Register({{1, 0}, {2, 0}});
  clock_.Advance(2 * wait);
  EXPECT_EQ(fetcher.GetReconCount(), 1u) << "nothing in playback yet";
  EXPECT_EQ(Ready(1), 1u);
  clock_.Advance(2 * wait);
  EXPECT_EQ(fetcher.GetReconCount(), 1u) << "job 1's push still runs";
  Pushed(1);
  clock_.Advance(wait - std::chrono::seconds(1));
  EXPECT_EQ(fetcher.GetReconCount(), 1u);
  // Job 2's push starts a new wait.
  EXPECT_EQ(Ready(2), 0u);
  EXPECT_EQ(Done(1).push.jobId, 2u);
  Pushed(2);
  clock_.Advance(wait - std::chrono::seconds(1));
  EXPECT_EQ(fetcher.GetReconCount(), 1u);
  EXPECT_FALSE(fetcher.HasGivenUpNotices());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(fetcher.GetReconCount(), 1u) << "given up, its failure notice still to send";
  EXPECT_TRUE(fetcher.HasGivenUpNotices());
  EXPECT_EQ(ReadyQueue(), "gone");
}

// The index server a job was pushed to died and the next one of its name
// asks for the same reconstruction: the merged request takes the job in
// playback back and pushes it again, and its wait starts at that push's end.
TEST_F(TaskNoticeWaitTest, AMergeAfterAPushToAGoneServerHandsTheJobToTheNewOwner) {
  const runtime::Duration wait = LogFetcher::kPlaybackNoticeWait;
  Register({{1, 0}, {2, 0}});
  EXPECT_EQ(Ready(1), 1u);
  JobInfo_t again;
  fetcher.TakeBackLostPush(kKey, kGuid, again);
  EXPECT_EQ(again.jobId, 0u) << "job 1's push still runs";
  Pushed(1);
  EXPECT_EQ(Ready(2), 0u);
  clock_.Advance(wait / 2);
  Register({{1, 0}, {2, 0}});
  fetcher.TakeBackLostPush(kKey, kGuid, again);
  EXPECT_EQ(again.jobId, 1u);
  EXPECT_EQ(ReadyQueue(), "D:1 R:2");
  // The merged request's fetches find both jobs queued.
  EXPECT_EQ(Ready(1), 0u);
  EXPECT_EQ(Ready(2), 0u);
  EXPECT_EQ(ReadyQueue(), "D:1 R:2");
  Pushed(1);
  clock_.Advance(wait - std::chrono::seconds(1));
  EXPECT_EQ(fetcher.GetReconCount(), 1u);
  EXPECT_FALSE(fetcher.HasGivenUpNotices());
  EXPECT_EQ(Done(1).push.jobId, 2u);
}

TEST_F(TaskNoticeWaitTest, AfterTheShutdownFlagATaskInPlaybackNoLongerCounts) {
  Register({{1, 0}, {2, 0}});
  EXPECT_EQ(Ready(1), 1u);
  ASSERT_FALSE(fetcher.HandleSvcShutDown().IsError());
  EXPECT_EQ(fetcher.GetReconCount(), 0u);
}

TEST_F(TaskTableTest, TwoThreadsMakeOneInstance) {
  LogFetcher* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = LogFetcher::Instance(); });
  std::thread b([&] { seen[1] = LogFetcher::Instance(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
