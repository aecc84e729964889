/*
 * Runs the service, a session server and a client in one process, so that tests can exchange
 * messages with the service. SetUp fills in the host's record and the semaphore name; StartService
 * has to follow it and come before StartServer, whose callback captures the service pointer. A
 * message goes from Send through that callback into the service, and replies come back through
 * Receive or Drain. What the callback returned is listed separately, under a lock.
 */
#include "service_fixture.h"

#include <unistd.h>

#include "messages/message_classes.h"
#include "runtime/named_semaphore.h"
#include "testsupport/wait_until.h"

namespace svctest {

namespace {

// Drain recognises the answer to its probe by this group, so a test should not ask for the same
// one.
constexpr const char* kProbeGroup = "probe-group";
constexpr int kSessionSecs = 30;

std::string FreshSemaphoreName() {
  static std::atomic<int> counter{0};
  // The process id keeps apart test programs that run at once, the counter the tests of one
  // program: process 120 gets /lmsvctest-120-1, then /lmsvctest-120-2.
  return "/lmsvctest-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

void ServiceFixture::SetUp() {
  SiteFixture::SetUp();
  app_.serviceName = kServiceName;
  app_.stopIdle = [this] { ++stopIdleCalls_; };
  semaphore_ = FreshSemaphoreName();
}

void ServiceFixture::TearDown() {
  if (client_ != nullptr) (void)client_->Disconnect();
  client_.reset();
  // Stopped while the service still exists, because the server's callback holds a bare pointer to
  // it. The null checks cover tests that started only part of the set-up.
  if (server_ != nullptr) server_->Stop();
  // What the test left queued is run (and so freed) with the sessions gone.
  queue_.RunAll();
  if (service_ != nullptr) {
    // Also ends the process's upload retry loop, which must not outlive the
    // service whose quit flag it polls.
    (void)service_->KillAllJobs();
    service_->CleanUp();
  }
  service_.reset();
  server_.reset();
  TxNamedSemaphore::Remove(semaphore_);
  SiteFixture::TearDown();
}

void ServiceFixture::StartService(bool recording) {
  service_ = std::make_unique<I2::LogManagerSvcInterface>(recording ? &queue_ : nullptr);
  // A writable name and an array ended by a null pointer, as main would receive its arguments.
  char program[] = "lm-host";
  char* argv[] = {program, nullptr};
  std::string eventName = semaphore_;
  CZuError started = service_->Initialize(1, argv, eventName, inactivityTimeoutSecs_, &app_);
  ASSERT_FALSE(started.IsError()) << started.AsString();
  if (recording) {
    // Start-up queues the resumption of unfinished uploads; it runs here.
    ASSERT_EQ(queue_.Size(), 1u);
    // Taking the item out leaves the queue empty, so a test afterwards counts just its own
    // requests.
    QueuedItem resumption = queue_.Take();
    EXPECT_EQ(resumption.pool, I2::SvcPool::kGeneral);
    EXPECT_EQ(resumption.key, std::nullopt);
    EXPECT_EQ(resumption.body, &I2::LogManagerSvcInterface::ResumeUploadsStatic);
    resumption.body(resumption.arg);
  } else {
    // The resumption runs on the general pool; the tests start once it ended.
    TxThreadPool& general = service_->Pool(I2::SvcPool::kGeneral);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return general.getCurrentBusyThreadCount() == 0 &&
                 general.getTotalWorkerListCount() == 0;
        },
        testsupport::kWaitGuard, "the resumption of uploads on the general pool to end"));
  }
}

void ServiceFixture::StartServer() {
  I2::LogManagerSvcInterface* service = service_.get();
  server_ = std::make_unique<CTxNetworkServer>(
      [this, service](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
        lastHandle_.store(handle);
        CZuError result = service->IncomingMsgXMLCallback(kind, server, handle, message);
        // The lock is taken after the service returns, so it is not held while a message is
        // handled. A reply can therefore reach the client before its result is listed, and a test
        // has to wait for the count it expects.
        std::lock_guard<std::mutex> guard(resultLock_);
        results_.push_back(result.IsError() ? result.AsString(kErrorFormatShort) : "");
      });
  CZuError serving = server_->Start(ClientName(), I2::LM_SVC_NAME);
  ASSERT_FALSE(serving.IsError()) << serving.AsString();
  client_ = std::make_unique<CTxNetwork>();
  CZuError connected = client_->Connect(ClientName(), I2::LM_SVC_NAME, kSessionSecs);
  ASSERT_FALSE(connected.IsError()) << connected.AsString();
}

std::vector<std::string> ServiceFixture::CallbackResults() {
  std::lock_guard<std::mutex> guard(resultLock_);
  return results_;
}

void ServiceFixture::Send(WQMessageBase& message) {
  bool timedOut = false;
  CZuError sent = client_->SendXMLMessage(&message, 0, kSessionSecs, timedOut);
  // A failed ASSERT leaves only this function; the caller goes on unless it checks for the
  // failure.
  ASSERT_FALSE(sent.IsError()) << sent.AsString();
}

std::unique_ptr<WQMessageBase> ServiceFixture::Receive() {
  WQMessageBase* message = nullptr;
  bool timedOut = false;
  CZuError received = client_->ReceiveXMLMessage(nullptr, message, nullptr, 0, kSessionSecs, timedOut);
  EXPECT_FALSE(received.IsError()) << received.AsString();
  return std::unique_ptr<WQMessageBase>(message);
}

std::vector<std::unique_ptr<WQMessageBase>> ServiceFixture::Drain() {
  constexpr uint32_t kProbeTag = Indexing::IdxLiveTransacationInfoForDbReq::kTag;
  constexpr uint32_t kAnswerTag = Indexing::IdxLiveTransacationInfoForDbResp::kTag;
  Indexing::IdxLiveTransacationInfoForDbReq probe;
  probe.setstring(1, 1, kProbeGroup, kProbeTag, 0xe949e9);
  std::vector<std::unique_ptr<WQMessageBase>> before;
  Send(probe);
  for (;;) {
    std::unique_ptr<WQMessageBase> message = Receive();
    // Without a message there is nothing to compare; stopping here keeps a dead session from
    // looping forever, and what came before is still returned.
    if (message == nullptr) break;
    // Tag and group both have to match, so an answer of this class for another group counts as one
    // of the test's own replies.
    if (message->getTagID() == kAnswerTag &&
        message->getstring(1, 1, kAnswerTag, 0xe949e9) == kProbeGroup)
      break;
    before.push_back(std::move(message));
  }
  return before;
}

int ServiceFixture::TakeIdleSignals() {
  // Opened by name, apart from the service's own use of it. Each successful wait takes one signal
  // without blocking: after three signals this returns 3, and a second call returns 0.
  TxNamedSemaphore semaphore(semaphore_, 0, nullptr, false);
  int signals = 0;
  while (semaphore.wait(0)) ++signals;
  return signals;
}

}  // namespace svctest
