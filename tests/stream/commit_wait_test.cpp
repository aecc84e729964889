// The commit-items processor against a real keyed pool, on the manual clock:
// a commit that finds its stream's earlier work pending is answered as soon
// as that work finishes, without the clock moving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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

// The service's general pool stand-in: one real pool for every pool name.
class PoolWorkQueue : public I2::ServiceWorkQueue {
 public:
  PoolWorkQueue() { static_cast<void>(pool_.initThreadPool("CommitWaitPool", 16, 0, 4, 1)); }
  CZuError Queue(I2::SvcPool, std::optional<uint64_t> key, TxThreadPool::WorkBody body,
                 void* arg) override {
    return key.has_value() ? pool_.doWork(*key, body, arg, nullptr) : pool_.doWork(body, arg);
  }
  size_t PendingCount(I2::SvcPool, uint64_t key) const override {
    return pool_.getPendingWorkCount(key);
  }
  bool AwaitNoPending(I2::SvcPool, uint64_t key, std::chrono::milliseconds limit) override {
    return pool_.waitForKeyDrain(key, limit);
  }

 private:
  TxThreadPool pool_;
};

// A work item that holds its worker until Open.
class Hold {
 public:
  static void* Run(void* arg) {
    Hold* hold = static_cast<Hold*>(arg);
    std::unique_lock<std::mutex> lock(hold->mu_);
    hold->cv_.wait_for(lock, seconds(60), [hold] { return hold->open_; });
    return nullptr;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards open_
  std::condition_variable cv_;
  bool open_ = false;
};

class CommitWaitTest : public StreamFixture {
 protected:
  void SetUp() override {
    StreamFixture::SetUp();
    service_ = std::make_unique<I2::LogManagerSvcInterface>(&queue_);
    server_ = std::make_unique<CTxNetworkServer>(
        [this](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          if (message->getTagID() == WQSession::CloseNotice::kTag) {
            CTxNetwork* session = nullptr;
            if (!server->AcquireSession(handle, &session).IsError()) {
              bool timedOut = false;
              static_cast<void>(session->ReplyDisconnect(30, timedOut));
              static_cast<void>(server->ReleaseSession(handle));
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
    Indexing::StreamInfo info = Stream("s1");
    ASSERT_FALSE(I2::BkpJobsHandler::Instance()->HandleBeginStream(7, "s1", info, true).IsError());
  }
  void TearDown() override {
    static_cast<void>(I2::BkpJobsHandler::Instance()->HandleEndStream(7, "s1"));
    client_.reset();
    server_->Stop();
    server_.reset();
    service_.reset();
    StreamFixture::TearDown();
  }

  // Sends a commit-items request of stream s1 and starts its processor.
  void StartCommit() {
    Indexing::CommitItemsReq request;
    constexpr uint32_t kTag = Indexing::CommitItemsReq::kTag;
    request.setint64(1, 1, 7, kTag, 0x9a9b8);
    request.setstring(2, 2, "s1", kTag, 0xbf78bb);
    request.setint64(3, 6, 0, kTag, 0x84e410);
    bool timedOut = false;
    ASSERT_FALSE(client_->SendXMLMessage(&request, 0, 30, timedOut).IsError());
    std::pair<int64_t, WQMessageBase*> got;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, seconds(30), [this] { return !arrived_.empty(); }))
          << "the commit request did not arrive";
      got = arrived_.front();
      arrived_.pop_front();
    }
    auto* record = new I2::ProcessReqParam(service_.get(), server_.get(), got.first, got.second);
    processor_ = std::thread([this, record] {
      I2::ProcessCommitItemsReq(record);
      done_.store(true);
    });
  }

  // The next message from the log manager within 30 s of real time (null
  // when none came). The session's own limit runs on the manual clock, so
  // the receipt runs on a thread of its own, joined before the next one.
  std::unique_ptr<WQMessageBase> Next() {
    if (receiver_.joinable()) receiver_.join();
    auto received = std::make_shared<Received>();
    receiver_ = std::thread([this, received] {
      WQMessageBase* message = nullptr;
      bool timedOut = false;
      const bool ok =
          !client_->ReceiveXMLMessage(nullptr, message, nullptr, 0, 10, timedOut).IsError();
      std::lock_guard<std::mutex> guard(received->mu);
      if (ok) received->message.reset(message);
      received->done = true;
      received->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(received->mu);
    received->cv.wait_for(lock, seconds(30), [&] { return received->done; });
    return std::move(received->message);
  }

  // Ends a processor and a receipt still waiting (a failed test): shuts the
  // service down and steps the clock until both return.
  void Finish() {
    static_cast<void>(service_->KillAllJobs());
    const auto guard = std::chrono::steady_clock::now() + seconds(30);
    while (!done_.load() && std::chrono::steady_clock::now() < guard) {
      clock_.Advance(seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done_.load()) << "the commit processor did not end on shutdown";
    processor_.join();
    for (int step = 0; step < 20; ++step) clock_.Advance(seconds(1));
    if (receiver_.joinable()) receiver_.join();
  }

  struct Received {
    std::mutex mu;  // guards message and done
    std::condition_variable cv;
    std::unique_ptr<WQMessageBase> message;
    bool done = false;
  };

  PoolWorkQueue queue_;
  std::unique_ptr<I2::LogManagerSvcInterface> service_;
  std::unique_ptr<CTxNetworkServer> server_;
  std::unique_ptr<CTxNetwork> client_;
  std::mutex mu_;  // guards arrived_
  std::condition_variable cv_;
  std::deque<std::pair<int64_t, WQMessageBase*>> arrived_;
  std::thread processor_;
  std::atomic<bool> done_{false};
  std::thread receiver_;
};

TEST_F(CommitWaitTest, ACommitIsAnsweredAsSoonAsItsStreamsPendingWorkFinishes) {
  Hold earlier;
  const uint64_t key = I2::GetBkpStreamHandle(7, "s1");
  ASSERT_FALSE(queue_.Queue(I2::SvcPool::kGeneral, key, &Hold::Run, &earlier).IsError());
  const runtime::TimePoint start = clock_.Now();
  StartCommit();

  // The processor told the requester what is pending and waits on the clock.
  std::unique_ptr<WQMessageBase> progress = Next();
  ASSERT_NE(progress, nullptr) << "no progress message";
  EXPECT_EQ(progress->getTagID(), Indexing::pendingItems::kTag);
  EXPECT_EQ(progress->getint64(1, Indexing::pendingItems::kTag, 0x358fda), 1);
  ASSERT_TRUE(clock_.WaitForWaiters(1)) << "the processor did not wait";

  earlier.Open();
  std::unique_ptr<WQMessageBase> answer = Next();
  const bool answered = answer != nullptr && answer->getTagID() == Indexing::CommitItemsAck::kTag;
  EXPECT_TRUE(answered) << "no commit answer while the clock stood still";
  if (answered) {
    EXPECT_EQ(answer->getstring(1, 1, Indexing::CommitItemsAck::kTag, 0xc4d208), "") << "committed";
  }
  EXPECT_EQ(clock_.Now(), start);
  Finish();
}

}  // namespace
}  // namespace streamtest
