// The idle handshake: one release of the host's semaphore per idle
// transition, re-armed by use; the work that keeps the service busy; and no
// re-arm lost to a release in flight.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "messages/message_classes.h"
#include "request_messages.h"
#include "service_fixture.h"
#include "sweep/log_info_sweep.h"

namespace svctest {
namespace {

using I2::SvcPool;

// A work item that runs until the test opens it.
class Gate {
 public:
  // Static, so that it can be queued as a plain work function with the gate as its argument.
  // Waiting on cv_ gives up mu_, which lets the test set open_ meanwhile.
  static void* Body(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> lock(gate->mu_);
    gate->running_ = true;
    gate->cv_.notify_all();
    // On timeout the failure is recorded and the body still ends, so a test that stopped early
    // doesn't hold a pool thread forever.
    if (!gate->cv_.wait_for(lock, kHangGuard, [gate] { return gate->open_; }))
      ADD_FAILURE() << "gave up waiting for the test to open a gated work item";
    // Changed and announced with mu_ held. The waiting test can't return from its wait until this
    // body lets go of the lock, so cv_ is no longer in use here when the gate goes out of scope.
    gate->running_ = false;
    gate->cv_.notify_all();
    return nullptr;
  }
  bool WaitRunning() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [this] { return running_; });
  }
  // Call it only after WaitRunning has succeeded. Before the body starts, running_ is still false,
  // and the wait for the end would return at once.
  void OpenAndWaitEnd() {
    std::unique_lock<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lock, kHangGuard, [this] { return !running_; }))
      ADD_FAILURE() << "gave up waiting for an opened work item to end";
  }

 private:
  std::mutex mu_;  // guards running_ and open_
  std::condition_variable cv_;
  bool running_ = false;
  // Not set back to false, so a gate holds up a single run.
  bool open_ = false;
};

class IdleHandshakeTest : public ServiceFixture {};

TEST_F(IdleHandshakeTest, SignalsOncePerIdleTransitionAndReArmsOnUse) {
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 1);
  service_->CheckAndRaiseIdleEvent();
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 0) << "signalled twice for one idle period";

  // Used again: the host hears of it, whether or not it was signalled.
  service_->StopIdleTimer();
  // The second call finds the service armed already, yet the host is told again: the count is 2,
  // not 1.
  service_->StopIdleTimer();
  EXPECT_EQ(StopIdleCalls(), 2);
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 1);

  std::string empty;
  WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceFailed;
  ASSERT_FALSE(service_->SubmitJob(empty, status, WQSession::kOnDemandServiceSubmitJob).IsError());
  // SubmitJob counts as a use too. It makes the third stop-idle call and re-arms, so the next
  // check signals again.
  EXPECT_EQ(StopIdleCalls(), 3);
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 1);
}

TEST_F(IdleHandshakeTest, RunningWorkOfEveryRequestPoolKeepsTheServiceBusy) {
  struct Case {
    const char* what;
    SvcPool pool;
    bool busy;
  };
  const Case cases[] = {{"general pool", SvcPool::kGeneral, true},
                        {"commit pool", SvcPool::kCommit, true},
                        {"db-log pool", SvcPool::kDbLogBackup, true},
                        {"recon pool", SvcPool::kRecon, true}};
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Re-arms after the signal that ended the previous case. Without it the first check below
    // would give 0 even if running work were ignored, and the last one could not give 1.
    service_->StopIdleTimer();
    Gate gate;
    ASSERT_FALSE(service_->WorkQueue().Queue(c.pool, std::nullopt, Gate::Body, &gate).IsError());
    ASSERT_TRUE(gate.WaitRunning());
    service_->CheckAndRaiseIdleEvent();
    EXPECT_EQ(TakeIdleSignals(), c.busy ? 0 : 1);
    gate.OpenAndWaitEnd();
    // The gate's end only shows that the body is about to return. The worker may still count as
    // running, so the pool is waited for before the idle check.
    service_->Pool(c.pool).waitForAllThreads(false, true, false, -1);
    service_->CheckAndRaiseIdleEvent();
    EXPECT_EQ(TakeIdleSignals(), c.busy ? 1 : 0);
  }
}

TEST_F(IdleHandshakeTest, GeneralPoolTakesItsThreadLimitFromTheSetting) {
  // Set before the service starts, so that the general pool is built with it.
  SetRegistry("Indexing", "LOGMANAGER_MAX_WORKER_THREADS", "1");
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  Gate running;
  Gate queued;
  TxThreadPool& general = service_->Pool(SvcPool::kGeneral);
  ASSERT_FALSE(service_->WorkQueue().Queue(SvcPool::kGeneral, std::nullopt, Gate::Body, &running).IsError());
  ASSERT_TRUE(running.WaitRunning());
  ASSERT_FALSE(service_->WorkQueue().Queue(SvcPool::kGeneral, std::nullopt, Gate::Body, &queued).IsError());
  // With a limit of 1 the second item has to wait behind the first, and no second worker is made
  // for it.
  EXPECT_EQ(general.getTotalWorkerListCount(), 1u) << "more than one worker";
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 0);
  running.OpenAndWaitEnd();
  // The only worker is free once the first gate ends, so the second body can start only now.
  ASSERT_TRUE(queued.WaitRunning());
  queued.OpenAndWaitEnd();
  general.waitForAllThreads(false, true, false, -1);
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 1);
}

TEST_F(IdleHandshakeTest, RunningArchiveJobKeepsTheServiceBusy) {
  ASSERT_NO_FATAL_FAILURE(StartService(true));
  std::string job;
  ASSERT_EQ(ArchiveRequest(901, false)->serialize(job, false), kWQXmlOk);
  WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceFailed;
  ASSERT_FALSE(service_->SubmitJob(job, status, WQSession::kOnDemandServiceSubmitJob).IsError());
  // The item is recorded and no pool thread runs it, so the accepted job alone has to keep the
  // service busy until RunAll finishes it.
  ASSERT_EQ(queue_.Size(), 1u);
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 0);
  queue_.RunAll();
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 1);
}

// A use that the host hears of right after a release must re-arm for good:
// the release in flight completes (its flag cleared) before the re-arm, so
// the next idle check signals again. The host's side is played on a handle
// of the semaphore kept open: its stop-idle forgets the signals given.
TEST_F(IdleHandshakeTest, ReArmIsNeverLostToAReleaseInFlight) {
  // A second handle on the service's semaphore. The initial count of 0 applies only if this call
  // creates it.
  sem_t* host = sem_open(semaphore_.c_str(), O_CREAT, 0600, 0);
  ASSERT_NE(host, SEM_FAILED);
  // Reads the count without taking a signal, so watching doesn't disturb the race.
  auto value = [host] {
    int count = 0;
    (void)sem_getvalue(host, &count);
    return count;
  };
  // Takes signals until none is left, so a later count shows only what was given after the last
  // stop-idle.
  app_.stopIdle = [host] {
    while (sem_trywait(host) == 0) {
    }
  };
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  // Whether the use lands inside the release depends on scheduling, so a single round would prove
  // little.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    service_->StopIdleTimer();  // armed, nothing signalled
    // Lets the spinning thread stop if the check ends without a visible signal; otherwise it could
    // spin forever.
    std::atomic<bool> checked{false};
    std::thread check([&] {
      service_->CheckAndRaiseIdleEvent();
      checked = true;
    });
    // The use lands the moment the release is visible, while its caller
    // may still be on its way to clearing the flag.
    std::thread use([&] {
      // Spins without sleeping, since a pause could miss the short time between the release and
      // the clearing of the flag.
      while (value() == 0 && !checked) {
      }
      service_->StopIdleTimer();
    });
    check.join();
    use.join();
    // Both threads are joined, so this check runs alone. The count goes to 1 with the release, to
    // 0 with the use and back to 1 here; a lost re-arm would leave it at 0.
    service_->CheckAndRaiseIdleEvent();
    ASSERT_EQ(value(), 1) << "round " << round << ": the re-arm was lost";
  }
  sem_close(host);
}

class SubmitJobTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService(true));
  }
  static std::string Xml(const WQMessageBase& message) {
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    std::string text;
    EXPECT_EQ(message.serialize(text, false), kWQXmlOk);
    return text;
  }
  static std::string ConfigNotice(const std::string& change) {
    Indexing::IdxConfigurationChanged notice;
    // Without a change the field stays unset, which gives the "empty notice" case its text.
    if (!change.empty())
      notice.setstring(2, 5, change, Indexing::IdxConfigurationChanged::kTag, 0x78a7c4);
    return Xml(notice);
  }
};

TEST_F(SubmitJobTest, StatusReArmAndQueueFollowTheJobText) {
  struct Case {
    const char* what;
    std::string text;
    WQSession::OnDemandServiceMode mode;
    bool error;
    int status;
    int stopIdle;
    // The queue's whole size, not a difference: the 1 of the last row is still the item of the row
    // before it.
    size_t queued;
  };
  const std::string archive = Xml(*ArchiveRequest(801, false));
  const auto job = WQSession::kOnDemandServiceSubmitJob;
  const auto config = WQSession::kOnDemandServiceConfigChanged;
  const Case cases[] = {
      {"empty text", "", job, false, 0, 1, 0},
      {"empty notice", ConfigNotice(""), config, false, 1, 0, 0},
      {"notice with text", ConfigNotice("catalog moved"), config, false, 0, 0, 0},
      {"undecodable notice", "<not a notice", config, true, 0, 0, 0},
      {"undecodable job", "<not a job", job, false, 2, 0, 0},
      {"another class", Xml(Indexing::StreamInfo()), job, false, 0, 1, 0},
      {"archive request", archive, job, false, 0, 1, 1},
      {"same job again", archive, job, false, 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int stopsBefore = StopIdleCalls();
    std::string text = c.text;
    WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceRefused;
    CZuError submitted = service_->SubmitJob(text, status, c.mode);
    EXPECT_EQ(submitted.IsError(), c.error) << submitted.AsString();
    EXPECT_EQ(static_cast<int>(status), c.status);
    EXPECT_EQ(StopIdleCalls() - stopsBefore, c.stopIdle);
    EXPECT_EQ(queue_.Size(), c.queued);
  }
  QueuedItem item = queue_.Take();
  EXPECT_EQ(item.pool, SvcPool::kGeneral);
  EXPECT_EQ(item.key, std::nullopt);
  EXPECT_EQ(item.body, &I2::LogManagerSvcInterface::HandleArchiveMessageStatic);
  item.body(item.arg);
  EXPECT_EQ(service_->GetArchiversRunning(), 0u);

  std::string again = archive;
  WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceRefused;
  ASSERT_FALSE(service_->SubmitJob(again, status, job).IsError());
  EXPECT_EQ(status, WQSession::kOnDemandServiceStarted) << "accepted once its first run is over";
}

TEST_F(SubmitJobTest, ArchiveKindSelectsTheJobAndEveryRunLeavesTheSet) {
  struct Case {
    const char* what;
    int64_t kind;
    int64_t appType;
    bool error;
    size_t fileBackupsQueued;
  };
  // Kind 0 runs the index archive (not supported for this request);
  // kind 1 queues a file backup job on "DbLogBackups", again while one of
  // the same job is queued, and for type 81 the log-information sweep; any
  // other kind runs nothing.
  const Case cases[] = {
      {"index archive", 0, 104, true, 0},
      {"file backup", 1, 104, false, 1},
      {"file backup while one runs", 1, 104, false, 1},
      {"log-information sweep", 1, 81, false, 1},
      {"other kind", 2, 104, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The job id follows the kind, so the three kind 1 cases are all job 901, and the second and
    // third are queued while the first still waits.
    std::unique_ptr<WQMessageBase> request = ArchiveRequest(900 + c.kind, true, 900 + c.kind);
    request->setint64(29, 44, c.kind, JobManager::ArchiveIndexParam::kTag, 0x770d67);
    request->setint64(16, 28, c.appType, JobManager::ArchiveIndexParam::kTag, 0xad84fb);
    const size_t before = queue_.Size();
    // Called directly on the test's thread, so the result and the running count can be read as
    // soon as it returns.
    CZuError result = service_->HandleArchiveMessage(
        static_cast<JobManager::ArchiveIndexParam*>(request.get()));
    EXPECT_EQ(result.IsError(), c.error) << result.AsString();
    if (c.error) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
    }
    EXPECT_EQ(service_->GetArchiversRunning(), 0u);
    // Nothing is taken between cases, so the size grows by 0, 1, 1, 1 and 0 to the 3 asserted
    // below.
    EXPECT_EQ(queue_.Size(), before + c.fileBackupsQueued);
  }
  ASSERT_EQ(queue_.Size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const QueuedItem item = queue_.Take();
    EXPECT_EQ(item.pool, I2::SvcPool::kDbLogBackup);
    auto* job = static_cast<I2::BackupFilesInLogManager*>(item.arg);
    // The third item comes from the type 81 case, the only one expected to be a sweep.
    EXPECT_EQ(dynamic_cast<I2::LogInfoSweep*>(job) != nullptr, i == 2) << "queued in case order";
    item.body(item.arg);  // runs the job to its end; it deletes itself
  }
}

TEST_F(SubmitJobTest, KillAllJobsRaisesTheQuitFlag) {
  EXPECT_FALSE(service_->isQuitFLagSet());
  EXPECT_FALSE(service_->KillAllJobs().IsError());
  EXPECT_TRUE(service_->isQuitFLagSet());
}

}  // namespace
}  // namespace svctest
