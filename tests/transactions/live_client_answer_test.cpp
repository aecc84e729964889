// lm-sim-live-client against a log manager played in this process that
// answers an update only after three seconds of real time: a log manager
// storing a transaction on a loaded machine. The site's clock runs a
// hundred times fast, which would make the client's 120-second limit 1.2
// seconds of real time; the client waits at least 30 seconds of real time.
#include <chrono>
#include <mutex>
#include <thread>

#include "live_host_fixture.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"

namespace transactions_test {
namespace {

constexpr auto kStoringTime = std::chrono::seconds(3);

class LiveClientAnswerTest : public LiveHostFixture {
 protected:
  void TearDown() override {
    if (server_ != nullptr) server_->Stop();
    server_.reset();
    LiveHostFixture::TearDown();
  }

  // A log manager of this machine whose callback only notes the session a
  // request came on.
  void StartSlowLogManager() {
    server_ = std::make_unique<CTxNetworkServer>(
        [this](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          server->CleanXmlBuffer(message);
          std::lock_guard<std::mutex> guard(mu_);
          handle_ = handle;
        });
    ASSERT_FALSE(server_->Start(ClientName(), "LogManager").IsError());
  }
  int64_t Handle() {
    std::lock_guard<std::mutex> guard(mu_);
    return handle_;
  }
  // Accepts the update as transaction id on the session it came on.
  void Answer(int64_t handle, int64_t id) {
    CTxNetwork* session = nullptr;
    ASSERT_FALSE(server_->AcquireSession(handle, &session).IsError());
    databrowse::BrowseResponse reply;
    constexpr uint32_t kTag = databrowse::BrowseResponse::kTag;
    reply.setint64(1, 1, 5, kTag, 0xaaf72a);
    reply.setint64(10, 13, id, kTag, 0xb79c99);
    bool timedOut = false;
    EXPECT_FALSE(session->SendXMLMessage(&reply, 0, 30, timedOut).IsError());
    ASSERT_FALSE(server_->ReleaseSession(handle).IsError());
  }

  std::mutex mu_;  // guards handle_
  int64_t handle_ = -1;
  std::unique_ptr<CTxNetworkServer> server_;
};

TEST_F(LiveClientAnswerTest, AnAnswerSlowerThanTheScaledLimitIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(StartSlowLogManager());
  testsupport::ChildProcess client;
  std::string error;
  ASSERT_TRUE(client.Start({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient", "--lm",
                            ClientName(), "update", "bs", "db"},
                           Root() + "/client.err", error))
      << error;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Handle() >= 0; }, kGuard, "the update", kNap));
  std::this_thread::sleep_for(kStoringTime);
  ASSERT_NO_FATAL_FAILURE(Answer(Handle(), 1));
  int status = -1;
  ASSERT_TRUE(client.WaitForExit(status, kGuard));
  EXPECT_EQ(status, 0) << Read(Root() + "/client.err");
  EXPECT_EQ(client.Lines(), std::vector<std::string>{"update 5 1"});
}

}  // namespace
}  // namespace transactions_test
