// The retry loop: the retry limit, one probe per unreachable target and
// pass, files appended while a queue waits, the idle check and shutdown.
// A manual clock moves the loop one pass at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "scripted_remote_lm.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

class UploadRetryTest : public UploadFixture {
 protected:
  void TearDown() override {
    if (peer_ != nullptr) peer_->Stop();
    StopHandler();
    UploadFixture::TearDown();
  }

  ScriptedRemoteLm& StartPeer(const std::string& client) {
    ScriptedRemoteLm::Script script;
    script.storeDir = storeDir_;
    peer_ = std::make_unique<ScriptedRemoteLm>(script, "");
    CZuError err = peer_->Start(client);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return *peer_;
  }

  // A queue to target with files, once its first delivery failed and it
  // waits on the retry list.
  I2::UploadHandle_t WaitingQueue(const std::string& stream, const std::string& target,
                                  const std::vector<std::string>& files, size_t waiting) {
    const I2::UploadHandle_t handle = RemoteQueue(stream, target);
    Append(handle, files);
    EXPECT_TRUE(Eventually([&] { return Handler().RetryListSize() == waiting; }));
    return handle;
  }

  std::unique_ptr<ScriptedRemoteLm> peer_;
};

TEST_F(UploadRetryTest, OnlyACompleteQueueIsGivenUpAndOnlyAfterTenRetries) {
  StartHandler();
  const I2::UploadHandle_t complete = WaitingQueue("s1", "ghost1", {"a"}, 1);
  const I2::UploadHandle_t open = WaitingQueue("s2", "ghost2", {"b"}, 2);
  ASSERT_FALSE(Handler().MarkComplete(complete).IsError());
  ASSERT_EQ(Peek(complete).retries, 1u);  // the hand-off

  RunPasses(10);  // each pass probes each target once
  EXPECT_TRUE(Peek(complete).exists);
  EXPECT_EQ(Peek(complete).retries, 11u);

  // Over the limit the queue goes even though its target is back.
  ScriptedRemoteLm& peer = StartPeer("ghost1");
  RunPass();
  EXPECT_FALSE(Peek(complete).exists);
  EXPECT_EQ(Handler().RetryListSize(), 1u);
  EXPECT_TRUE(peer.Events().empty());
  // A queue that is not complete is never given up.
  EXPECT_TRUE(Peek(open).exists);
  EXPECT_EQ(Peek(open).retries, 12u);
}

TEST_F(UploadRetryTest, AnUnreachableTargetIsProbedOncePerPass) {
  StartHandler();
  const I2::UploadHandle_t first = WaitingQueue("s1", "ghost", {"a"}, 1);
  const I2::UploadHandle_t second = WaitingQueue("s2", "ghost", {"b"}, 2);
  RunPasses(3);
  EXPECT_EQ(Peek(first).retries, 4u);
  EXPECT_EQ(Peek(second).retries, 1u);
}

TEST_F(UploadRetryTest, FilesAppendedWhileWaitingFollowOnceTheTargetIsBack) {
  StartHandler();
  const I2::UploadHandle_t handle = WaitingQueue("s1", "remote1", {"a", "b"}, 1);
  RunPasses(3);  // the target stays down for three passes
  Append(handle, {"c"});
  // Listed, but no work item started: the pool has nothing for the queue.
  EXPECT_EQ(Handler().GetPendingWork(handle), 3u);
  EXPECT_EQ(Peek(handle).retries, 4u);

  ScriptedRemoteLm& peer = StartPeer("remote1");
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  RunPass();
  ASSERT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
  // The peer records an exchange after its last answer, so it may trail the queue's end.
  ASSERT_TRUE(peer.WaitForEvent("file s1 c /dest/s1", 10000));
  EXPECT_EQ(peer.Events(),
            (std::vector<std::string>{"announce s1 a needed", "file s1 a /dest/s1",
                                      "announce s1 b needed", "file s1 b /dest/s1",
                                      "announce s1 c needed", "file s1 c /dest/s1"}));
}

struct IdleCase {
  const char* setting;  // "LM_IDLE_CHECK_INTVL_SECS"; null: absent
  int intervalSecs;
};

TEST_F(UploadRetryTest, TheServiceIsAskedAboutIdlenessOnlyWithoutQueues) {
  const IdleCase cases[] = {{nullptr, 600}, {"0", 600}, {"-5", 600}, {"30", 30}};
  std::atomic<int> asked{0};
  idleCheck_ = [&asked] { ++asked; };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "absent" : c.setting);
    if (c.setting != nullptr) Setting("LM_IDLE_CHECK_INTVL_SECS", c.setting);
    asked = 0;
    StartHandler();
    const auto interval = std::chrono::seconds(c.intervalSecs);
    const auto second = std::chrono::seconds(1);

    RunPass(interval);  // exactly the interval is not more than it
    EXPECT_EQ(asked, 0);
    RunPass(second);
    EXPECT_EQ(asked, 1);
    RunPass(interval);  // the interval restarted at the check
    EXPECT_EQ(asked, 1);

    const I2::UploadHandle_t handle = RemoteQueue("s1", "nobody");
    RunPass(interval + second);
    EXPECT_EQ(asked, 1);  // a queue exists
    ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
    RunPass(interval + second);
    EXPECT_EQ(asked, 2);
    StopHandler();
  }
}

TEST_F(UploadRetryTest, ShutdownEndsTheLoopAndTheWorkers) {
  StartHandler();
  const I2::UploadHandle_t handle = RemoteQueue("s1", "nobody");
  Quit();
  auto shutdown = std::async(std::launch::async, [this] {
    return Handler().HandleSvcShutDown();
  });
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(shutdown.get().IsError());

  std::ifstream log(MachineDir() + "/logs/process.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Service Shut down detected, exiting"), std::string::npos);
  // Nothing is taken any more, and a refused file is not left listed.
  EXPECT_TRUE(Handler().UploadFile(handle, Indexing::LOG_FILE_TYPE_INDEX_LOG, "a").IsError());
  EXPECT_EQ(Peek(handle).files, 0u);
}

}  // namespace
}  // namespace shippingtest
