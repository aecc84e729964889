// Delivery to a remote log manager: announcement, skip or transfer, the
// completion message, and what refusals and broken sessions do to a queue.
// The receiving log managers are scripted peers in the test process.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "scripted_remote_lm.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

using Events = std::vector<std::string>;

// The requester of the fetch-files road: it connects to this machine's log
// manager (a session server of the test) and takes the files pushed back on
// its own session, answering each announcement on a thread of its own.
class Requester {
 public:
  Requester(const std::string& client, const std::string& storeDir)
      : server_([this](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          {
            std::lock_guard<std::mutex> guard(mu_);
            if (handle_ == 0) handle_ = handle;
          }
          changed_.notify_all();
          server->CleanXmlBuffer(message);
        }),
        storeDir_(storeDir) {
    EXPECT_FALSE(server_.Start(client, "LogManager").IsError());
    EXPECT_FALSE(session_.Connect(client, "LogManager", 30).IsError());
    Indexing::FetchFilesforStreamsReq hello;
    bool timedOut = false;
    EXPECT_FALSE(session_.SendXMLMessage(&hello, 0, 30, timedOut).IsError());
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return handle_ != 0; }));
  }
  ~Requester() {
    Abort();
    if (reader_.joinable()) reader_.join();
    server_.Stop();
  }

  // Ends the requester's side of the session.
  void Abort() { session_.AbortConnection(); }

  // The connection of a queue that pushes files back on this session.
  I2::ConnectionParam Connection() {
    CTxNetwork* serverSide = nullptr;
    EXPECT_FALSE(server_.AcquireSession(handle_, &serverSide).IsError());
    return I2::ConnectionParam(serverSide, &server_, handle_);
  }

  // Answers announcements (refusing the first `refuse`) until the
  // completion message.
  void Serve(int refuse) {
    reader_ = std::thread([this, refuse] {
      int refusals = refuse;
      for (;;) {
        WQMessageBase* received = nullptr;
        bool timedOut = false;
        if (session_.ReceiveXMLMessage(nullptr, received, nullptr, 0, 0, timedOut).IsError()) return;
        std::unique_ptr<WQMessageBase> message(received);
        std::vector<std::string> events;
        const bool done = message->getTagID() == Indexing::TransferComplete::kTag;
        if (done) {
          events.push_back("complete " + StreamOf(*message, 1, 1));
        } else {
          AnswerAnnouncement(session_, *message,
                             refusals-- > 0 ? AnswerMode::kRefuse : AnswerMode::kNormal, storeDir_,
                             "requester", events);
        }
        {
          std::lock_guard<std::mutex> guard(mu_);
          events_.insert(events_.end(), events.begin(), events.end());
        }
        changed_.notify_all();
        if (done) return;
      }
    });
  }

  bool WaitForEvent(const std::string& text) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events_.begin(), events_.end(), text) != events_.end();
    });
  }
  Events Seen() {
    std::lock_guard<std::mutex> guard(mu_);
    return events_;
  }

 private:
  CTxNetworkServer server_;
  CTxNetwork session_;
  const std::string storeDir_;
  std::thread reader_;
  std::mutex mu_;  // guards handle_ and events_
  std::condition_variable changed_;
  int64_t handle_ = 0;
  Events events_;
};

class UploadRemoteTest : public UploadFixture {
 protected:
  // Peers go first (ending any exchange that hangs on them); the server of a
  // given session outlives the handler, which gives that session back.
  void TearDown() override {
    for (auto& peer : peers_) peer->Stop();
    if (requester_ != nullptr) requester_->Abort();
    StopHandler();
    requester_.reset();
    UploadFixture::TearDown();
  }

  ScriptedRemoteLm& StartPeer(const std::string& client, ScriptedRemoteLm::Script script = {}) {
    script.storeDir = storeDir_ + "/" + client;
    peers_.push_back(std::make_unique<ScriptedRemoteLm>(script, ""));
    CZuError err = peers_.back()->Start(client);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return *peers_.back();
  }

  // What the peer stored for stream/file.
  std::string Stored(const std::string& peer, const std::string& stream, const std::string& file) {
    std::ifstream in(storeDir_ + "/" + peer + "/" + stream + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::unique_ptr<ScriptedRemoteLm>> peers_;
  std::unique_ptr<Requester> requester_;
};

struct CompletionCase {
  bool completion;
  Events expected;
};

TEST_F(UploadRemoteTest, FilesAreAnnouncedAndSentOnlyWhenNeeded) {
  const CompletionCase cases[] = {
      {false,
       {"announce s1 a needed", "file s1 a /dest/s1", "announce s1 b have", "announce s1 c needed",
        "file s1 c /dest/s1"}},
      {true,
       {"announce s1 a needed", "file s1 a /dest/s1", "announce s1 b have", "announce s1 c needed",
        "file s1 c /dest/s1", "complete s1"}},
  };
  StartHandler();
  int round = 0;
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.completion ? "with completion" : "without completion");
    const std::string peerName = "remote" + std::to_string(++round);
    ScriptedRemoteLm& peer = StartPeer(peerName);
    std::filesystem::create_directories(storeDir_ + "/" + peerName + "/s1");
    std::ofstream(storeDir_ + "/" + peerName + "/s1/b") << "already here";

    const I2::UploadHandle_t handle = RemoteQueue("s1", peerName, c.completion);
    Append(handle, {"a", "b", "c"});
    ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
    ASSERT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
    ASSERT_TRUE(peer.WaitForEvent(c.expected.back()));
    EXPECT_EQ(peer.Events(), c.expected);
    EXPECT_EQ(Stored(peerName, "s1", "a"), "a data");
    EXPECT_EQ(Stored(peerName, "s1", "b"), "already here");
  }
}

TEST_F(UploadRemoteTest, AQueueThatIsNotCompleteStaysForItsNextFile) {
  StartHandler();
  ScriptedRemoteLm& peer = StartPeer("remote1");
  const I2::UploadHandle_t handle = RemoteQueue("s1", "remote1", true);
  Append(handle, {"a"});
  ASSERT_TRUE(peer.WaitForEvent("file s1 a /dest/s1"));
  ASSERT_TRUE(Eventually([&] { return Peek(handle).files == 0; }));
  EXPECT_TRUE(Peek(handle).exists);

  Append(handle, {"b"});
  ASSERT_TRUE(peer.WaitForEvent("file s1 b /dest/s1"));
  ASSERT_TRUE(Eventually([&] { return Peek(handle).files == 0; }));
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  EXPECT_FALSE(Peek(handle).exists);
  // Emptied before it was marked complete: no completion message.
  EXPECT_EQ(peer.Events(), (Events{"announce s1 a needed", "file s1 a /dest/s1",
                                   "announce s1 b needed", "file s1 b /dest/s1"}));
}

struct FailureCase {
  const char* name;
  ScriptedRemoteLm::Script script;
  const char* failure;  // the peer's event for the first announcement
};

TEST_F(UploadRemoteTest, ARefusalOrABrokenSessionKeepsTheFilesForTheRetryLoop) {
  const FailureCase cases[] = {
      {"refusal", {"", 1, 0, false}, "refuse s1 a"},
      {"broken session", {"", 0, 1, false}, "drop s1 a"},
  };
  StartHandler();
  int round = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string peerName = "remote" + std::to_string(++round);
    ScriptedRemoteLm& peer = StartPeer(peerName, c.script);
    const I2::UploadHandle_t handle = RemoteQueue("s1", peerName, true);
    Append(handle, {"a", "b", "c"});
    ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));
    // Not one file was given up, and the failure counts as a retry.
    const QueueState waiting = Peek(handle);
    EXPECT_EQ(waiting.files, 3u);
    EXPECT_EQ(waiting.retries, 1u);
    EXPECT_EQ(waiting.status, I2::NetworkUtils::NET_POOL_STATUS_UNAVAILABLE);

    ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
    RunPass();
    ASSERT_TRUE(peer.WaitForEvent("complete s1"));
    EXPECT_EQ(peer.Events(),
              (Events{c.failure, "announce s1 a needed", "file s1 a /dest/s1",
                      "announce s1 b needed", "file s1 b /dest/s1", "announce s1 c needed",
                      "file s1 c /dest/s1", "complete s1"}));
    EXPECT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
  }
}

TEST_F(UploadRemoteTest, PendingWorkCountsThePoolBeforeTheQueues) {
  StartHandler();
  ScriptedRemoteLm::Script hang;
  hang.hang = true;
  ScriptedRemoteLm& peer = StartPeer("remote1", hang);
  const I2::UploadHandle_t group = Handler().GetSerlzHandle();
  const I2::UploadHandle_t waiting = RemoteQueue("s2", "remote1", false, group);
  ASSERT_FALSE(Handler().SuspendUpload(waiting).IsError());
  Append(waiting, {"x", "y", "z", "w", "v"});

  const I2::UploadHandle_t busy = RemoteQueue("s1", "remote1", false, group);
  Append(busy, {"a", "b"});
  ASSERT_TRUE(peer.WaitForEvent("hang s1 a"));
  // One item runs (hanging), one waits behind it: 2, not the 7 files listed.
  EXPECT_EQ(Handler().GetPendingWork(group), 2u);
}

TEST_F(UploadRemoteTest, DiscardingAGroupsWorkKeepsTheOtherQueuesGoing) {
  StartHandler();
  ScriptedRemoteLm& peer = StartPeer("remote1");
  const I2::UploadHandle_t group = Handler().GetSerlzHandle();
  const I2::UploadHandle_t dead = RemoteQueue("s1", "nobody", false, group);
  const I2::UploadHandle_t live = RemoteQueue("s2", "remote1", true, group);
  for (I2::UploadHandle_t handle : {dead, live}) ASSERT_FALSE(Handler().SuspendUpload(handle).IsError());
  Append(dead, {"a"});
  Append(live, {"x", "y", "z"});
  ASSERT_FALSE(Handler().MarkComplete(live).IsError());
  // The dead queue's item runs first; its hand-off to the retry list drops
  // the group's queued items, the live queue's among them.
  ASSERT_FALSE(Handler().ResumeUpload(std::vector<I2::UploadHandle_t>{dead, live}).IsError());
  ASSERT_TRUE(peer.WaitForEvent("complete s2"));
  EXPECT_EQ(peer.Events(), (Events{"announce s2 x needed", "file s2 x /dest/s2",
                                   "announce s2 y needed", "file s2 y /dest/s2",
                                   "announce s2 z needed", "file s2 z /dest/s2", "complete s2"}));
  EXPECT_EQ(Peek(dead).files, 1u);
}

TEST_F(UploadRemoteTest, AGivenSessionIsRetriedAtTheNextPassWithoutAProbe) {
  StartHandler();
  requester_ = std::make_unique<Requester>(ClientName(), storeDir_ + "/requester");
  Requester& requester = *requester_;
  requester.Serve(1);
  Indexing::StreamInfo info = Stream("s1");
  std::vector<App::IdxDbEngineType> engineTypes;
  I2::UploadHandle_t handle = 0;
  ASSERT_FALSE(Handler()
                   .InitializeUploadQ(requester.Connection(), info, sourceDir_, "/requester/s1",
                                      true, Handler().GetSerlzHandle(), handle, engineTypes)
                   .IsError());
  Append(handle, {"a", "b"});
  ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));
  EXPECT_EQ(Peek(handle).retries, 1u);

  RunPass();
  ASSERT_TRUE(requester.WaitForEvent("file s1 b /requester/s1"));
  ASSERT_TRUE(Eventually([&] { return Peek(handle).files == 0; }));
  EXPECT_EQ(Peek(handle).retries, 1u);  // re-queued without a probe
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  EXPECT_EQ(requester.Seen(), (Events{"refuse s1 a", "announce s1 a needed", "file s1 a /requester/s1",
                                      "announce s1 b needed", "file s1 b /requester/s1"}));
}

}  // namespace
}  // namespace shippingtest
