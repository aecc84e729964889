// The commit-items processor in this process, on a manual clock: it waits
// while the stream's key has pending work (as a scripted work queue reports
// it), sends progress messages by the request's interval, commits, answers,
// and stops waiting when the service shuts down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "service/log_manager_svc_interface.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "shipping/bkp_jobs_handler.h"
#include "stream_fixture.h"

namespace streamtest {
namespace {

using std::chrono::seconds;

// Work items are never queued here; the pending count of every key follows
// a script, one value per question, the last one repeated.
class ScriptedWorkQueue : public I2::ServiceWorkQueue {
 public:
  CZuError Queue(I2::SvcPool, std::optional<uint64_t>, TxThreadPool::WorkBody, void*) override {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "not used");
  }
  size_t PendingCount(I2::SvcPool, uint64_t) const override {
    std::lock_guard<std::mutex> guard(mu_);
    const size_t value = script_.empty() ? 0 : script_.front();
    if (script_.size() > 1) script_.pop_front();
    ++asked_;
    return value;
  }
  void Script(std::deque<size_t> values) {
    std::lock_guard<std::mutex> guard(mu_);
    script_ = std::move(values);
  }
  int Asked() const {
    std::lock_guard<std::mutex> guard(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;  // guards script_, asked_
  mutable std::deque<size_t> script_;
  mutable int asked_ = 0;
};

// A manual clock that counts the waits made on it, so that a driver can
// move it by one step per wait.
class SteppedClock : public runtime::Clock {
 public:
  runtime::TimePoint Now() const override { return inner_.Now(); }
  std::chrono::system_clock::time_point WallNow() const override { return inner_.WallNow(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 runtime::TimePoint deadline, const std::function<bool()>& ready) override {
    waits_.fetch_add(1);
    return inner_.WaitUntil(lock, cv, deadline, ready);
  }
  runtime::Duration RealTimeUntil(runtime::TimePoint deadline) const override {
    return inner_.RealTimeUntil(deadline);
  }
  void Advance(runtime::Duration d) { inner_.Advance(d); }
  uint64_t Waits() const { return waits_.load(); }

 private:
  runtime::ManualClock inner_;
  std::atomic<uint64_t> waits_{0};
};

class CommitItemsTest : public StreamFixture {
 protected:
  void SetUp() override {
    StreamFixture::SetUp();
    runtime::SetClock(&stepped_);
    service_ = std::make_unique<I2::LogManagerSvcInterface>(&queue_);
    server_ = std::make_unique<CTxNetworkServer>(
        [this](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          if (message->getTagID() == WQSession::CloseNotice::kTag) {
            CTxNetwork* session = nullptr;
            if (!server->AcquireSession(handle, &session).IsError()) {
              bool timedOut = false;
              (void)session->ReplyDisconnect(30, timedOut);
              (void)server->ReleaseSession(handle);
            }
            server->CleanXmlBuffer(message);
            return;
          }
          std::lock_guard<std::mutex> guard(mu_);
          arrived_.push_back({handle, message});
          cv_.notify_all();
        });
    ASSERT_FALSE(server_->Start(ClientName(), "LogManager").IsError());
    client_ = std::make_unique<CTxNetwork>();
    ASSERT_FALSE(client_->Connect(ClientName(), "LogManager", 30).IsError());
  }
  void TearDown() override {
    (void)I2::BkpJobsHandler::Instance()->HandleEndStream(7, "s1");
    client_.reset();
    server_->Stop();
    server_.reset();
    service_.reset();
    StreamFixture::TearDown();
  }

  void OpenStream() {
    Indexing::StreamInfo info = Stream("s1");
    ASSERT_FALSE(I2::BkpJobsHandler::Instance()->HandleBeginStream(7, "s1", info, true).IsError());
  }

  // Sends a commit-items request and runs its processor on a thread of its
  // own, moving the clock by one second whenever it sleeps; then collects
  // what came back on the real clock. quitAfterPolls > 0 shuts the service
  // down once the pending work was asked for that many times.
  std::vector<std::unique_ptr<WQMessageBase>> Commit(int64_t interval, int quitAfterPolls = 0) {
    Indexing::CommitItemsReq request;
    constexpr uint32_t kTag = Indexing::CommitItemsReq::kTag;
    request.setint64(1, 1, 7, kTag, 0x9a9b8);
    request.setstring(2, 2, "s1", kTag, 0xbf78bb);
    request.setint64(3, 6, interval, kTag, 0x84e410);
    bool timedOut = false;
    EXPECT_FALSE(client_->SendXMLMessage(&request, 0, 30, timedOut).IsError());
    std::pair<int64_t, WQMessageBase*> got;
    {
      std::unique_lock<std::mutex> lock(mu_);
      EXPECT_TRUE(cv_.wait_for(lock, seconds(30), [this] { return !arrived_.empty(); }));
      got = arrived_.front();
      arrived_.pop_front();
    }
    auto* record = new I2::ProcessReqParam(service_.get(), server_.get(), got.first, got.second);
    std::atomic<bool> done{false};
    // Counted before the processor starts, so that its first wait is stepped
    // however soon it comes.
    uint64_t stepped = stepped_.Waits();
    std::thread processor([&] {
      I2::ProcessCommitItemsReq(record);
      done.store(true);
    });
    // Every wait on the clock (the processor's sleeps) gets one second.
    bool quit = false;
    while (!done.load()) {
      if (!quit && quitAfterPolls > 0 && queue_.Asked() >= quitAfterPolls) {
        (void)service_->KillAllJobs();
        quit = true;
      }
      if (stepped == stepped_.Waits()) {
        std::this_thread::yield();
        continue;
      }
      ++stepped;
      stepped_.Advance(seconds(1));
    }
    processor.join();
    runtime::SetClock(nullptr);

    std::vector<std::unique_ptr<WQMessageBase>> answers;
    for (;;) {
      WQMessageBase* message = nullptr;
      CZuError err = client_->ReceiveXMLMessage(nullptr, message, nullptr, 0, 10, timedOut);
      if (err.IsError()) break;
      answers.emplace_back(message);
      if (message->getTagID() == Indexing::CommitItemsAck::kTag) break;
    }
    return answers;
  }

  static std::vector<int64_t> Progress(const std::vector<std::unique_ptr<WQMessageBase>>& answers) {
    std::vector<int64_t> counts;
    for (const auto& a : answers)
      if (a->getTagID() == Indexing::pendingItems::kTag)
        counts.push_back(a->getint64(1, Indexing::pendingItems::kTag, 0x358fda));
    return counts;
  }
  static std::string AckText(const std::vector<std::unique_ptr<WQMessageBase>>& answers) {
    if (answers.empty() || answers.back()->getTagID() != Indexing::CommitItemsAck::kTag)
      return "no acknowledgement";
    return answers.back()->getstring(1, 1, Indexing::CommitItemsAck::kTag, 0xc4d208);
  }

  SteppedClock stepped_;
  ScriptedWorkQueue queue_;
  std::unique_ptr<I2::LogManagerSvcInterface> service_;
  std::unique_ptr<CTxNetworkServer> server_;
  std::unique_ptr<CTxNetwork> client_;
  std::mutex mu_;  // guards arrived_
  std::condition_variable cv_;
  std::deque<std::pair<int64_t, WQMessageBase*>> arrived_;
};

TEST_F(CommitItemsTest, WaitsForThePendingWorkReportingItByTheInterval) {
  struct Case {
    const char* what;
    std::deque<size_t> pending;
    int64_t interval;
    std::vector<int64_t> progress;
  };
  const Case cases[] = {
      {"no pending work", {0}, 0, {}},
      {"interval 0: every poll", {3, 2, 1, 0}, 0, {3, 2, 1}},
      {"interval of two polls", {5, 4, 3, 2, 1, 0}, 20, {5, 3, 1}},
      {"interval longer than the wait", {5, 4, 3, 2, 1, 0}, 3600, {5}},
      {"count above 32 bits", {(size_t{1} << 32) + 5, 0}, 0, {5}},
  };
  OpenStream();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::SetClock(&stepped_);
    queue_.Script(c.pending);
    const auto answers = Commit(c.interval);
    EXPECT_EQ(Progress(answers), c.progress);
    EXPECT_EQ(AckText(answers), "") << "committed";
  }
}

TEST_F(CommitItemsTest, AStreamThatIsNotOpenIsAnsweredWithTheLookupError) {
  queue_.Script({0});
  EXPECT_NE(AckText(Commit(0)).find("Unable to find handler for JobId 7"), std::string::npos);
}

TEST_F(CommitItemsTest, ShutdownEndsTheWaitWithoutCommitting) {
  OpenStream();
  queue_.Script({4});  // never drains
  const auto answers = Commit(0, 2);
  EXPECT_GE(Progress(answers).size(), 1u);
  EXPECT_NE(AckText(answers).find("shutting down"), std::string::npos) << AckText(answers);
}

}  // namespace
}  // namespace streamtest
