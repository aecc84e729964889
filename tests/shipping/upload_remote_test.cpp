// Delivery to a remote log manager: announcement, skip or transfer, the
// completion message, and what refusals and broken sessions do to a queue.
// The receiving log managers are scripted peers in the test process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "network/tx_network.h"
#include "scripted_remote_lm.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

using Events = std::vector<std::string>;

// Plays the receiving log managers with peers that record each step of an exchange as one line of
// text. A test appends files, waits for a queue state or a peer event, and then compares the
// peer's full event list where order matters, so a missing, extra or misplaced message fails it.
// Each peer stores under a directory named after its client, which keeps the rounds of a test
// apart.
class UploadRemoteTest : public UploadFixture {
 protected:
  // Peers go first (ending any exchange that hangs on them); a given session
  // outlives the handler that uses it.
  void TearDown() override {
    for (auto& peer : peers_) peer->Stop();
    StopHandler();
    givenSession_.reset();
    UploadFixture::TearDown();
  }

  // The script is a copy, so setting storeDir replaces what the caller gave without changing the
  // caller's script. The returned reference stays valid when more peers are added, because the
  // vector holds pointers and not the peers themselves.
  ScriptedRemoteLm& StartPeer(const std::string& client, ScriptedRemoteLm::Script script = {}) {
    script.storeDir = storeDir_ + "/" + client;
    peers_.push_back(std::make_unique<ScriptedRemoteLm>(script, ""));
    CZuError err = peers_.back()->Start(client);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return *peers_.back();
  }

  // What the peer stored for stream/file.
  std::string Stored(const std::string& peer, const std::string& stream, const std::string& file) {
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file exists.
    std::ifstream in(storeDir_ + "/" + peer + "/" + stream + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::unique_ptr<ScriptedRemoteLm>> peers_;
  // Set only by the test that connects a session itself. The queue gets the raw pointer and
  // ownership stays here, hence the reset after StopHandler in TearDown.
  std::unique_ptr<CTxNetwork> givenSession_;
};

struct CompletionCase {
  bool completion;
  // In the order the peer records them; the last entry is also the event the test waits for before
  // it compares the list.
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
    // A new name per round (remote1, remote2) gives an empty store, so "a" is needed again in the
    // second round.
    const std::string peerName = "remote" + std::to_string(++round);
    ScriptedRemoteLm& peer = StartPeer(peerName);
    std::filesystem::create_directories(storeDir_ + "/" + peerName + "/s1");
    // With b already in its store the peer answers "have" and no transfer follows. The text
    // differs from the source's "b data", so an overwrite would show.
    std::ofstream(storeDir_ + "/" + peerName + "/s1/b") << "already here";

    const I2::UploadHandle_t handle = RemoteQueue("s1", peerName, c.completion);
    Append(handle, {"a", "b", "c"});
    ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
    ASSERT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
    // The queue's end does not prove that the peer has recorded its last step, so wait for that
    // event before comparing.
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
  // The file must be off the list before MarkComplete: a queue still holding b would be kept and
  // would send a completion message. Once it is empty, the call removes it at once, so the next
  // check needs no polling.
  ASSERT_TRUE(Eventually([&] { return Peek(handle).files == 0; }));
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  EXPECT_FALSE(Peek(handle).exists);
  // Emptied before it was marked complete: no completion message.
  EXPECT_EQ(peer.Events(), (Events{"announce s1 a needed", "file s1 a /dest/s1",
                                   "announce s1 b needed", "file s1 b /dest/s1"}));
}

TEST_F(UploadRemoteTest, AnAnnouncedEmptyQueueSendsOnlyItsCompletionInItsTurn) {
  StartHandler();
  ScriptedRemoteLm& peer = StartPeer("remote1");
  const I2::UploadHandle_t group = Handler().GetSerlzHandle();
  const I2::UploadHandle_t empty = RemoteQueue("s1", "remote1", true, group);
  const I2::UploadHandle_t full = RemoteQueue("s2", "remote1", true, group);
  // Both queues are held back until they are marked, so that the order of the resume list alone
  // decides which goes first.
  ASSERT_FALSE(Handler().SuspendUpload(empty).IsError());
  ASSERT_FALSE(Handler().SuspendUpload(full).IsError());
  Append(full, {"a"});
  // MarkComplete would remove this empty queue without telling the peer; the announced form keeps
  // it until its completion is sent.
  ASSERT_FALSE(Handler().MarkCompleteAnnounced(empty).IsError());
  ASSERT_FALSE(Handler().MarkCompleteAnnounced(full).IsError());
  EXPECT_TRUE(Peek(empty).exists) << "kept for its completion";
  // The 1 is the file of s2; the empty queue adds nothing to pending work, although its completion
  // is still to go.
  EXPECT_EQ(Handler().GetPendingWork(group), 1u);

  ASSERT_FALSE(Handler().ResumeUpload(std::vector<I2::UploadHandle_t>{empty, full}).IsError());
  ASSERT_TRUE(peer.WaitForEvent("complete s2"));
  EXPECT_EQ(peer.Events(),
            (Events{"complete s1", "announce s2 a needed", "file s2 a /dest/s2", "complete s2"}));
  EXPECT_TRUE(Eventually([&] { return Handler().QueueCount() == 0; }));
  // The pool counts the last upload item until it has returned, which may
  // trail the queue's removal.
  EXPECT_TRUE(Eventually([&] { return Handler().GetPendingWork(group) == 0u; }))
      << Handler().GetPendingWork(group);
}

struct FailureCase {
  const char* name;
  ScriptedRemoteLm::Script script;
  const char* failure;  // the peer's event for the first announcement
};

TEST_F(UploadRemoteTest, ARefusalOrABrokenSessionKeepsTheFilesForTheRetryLoop) {
  // The scripts are filled by position: a 1 in the second place refuses one announcement, a 1 in
  // the third drops one session. Reordering the fields of Script would change these cases.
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
    // The failure of a stops the queue there: b and c are not tried past it, so all three stay
    // listed in order.
    EXPECT_EQ(waiting.files, 3u);
    EXPECT_EQ(waiting.retries, 1u);
    EXPECT_EQ(waiting.status, I2::NetworkUtils::NET_POOL_STATUS_UNAVAILABLE);

    // Marked while it waits with files, the queue stays and sends its completion after c.
    ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
    // One pass is enough, because the script fails only the first announcement.
    RunPass();
    ASSERT_TRUE(peer.WaitForEvent("complete s1"));
    EXPECT_EQ(peer.Events(),
              (Events{c.failure, "announce s1 a needed", "file s1 a /dest/s1",
                      "announce s1 b needed", "file s1 b /dest/s1", "announce s1 c needed",
                      "file s1 c /dest/s1", "complete s1"}));
    // The queue has to be gone before the next round, whose wait for a retry list of size 1 must
    // be met by its own queue.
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
  // Suspended, these five files are only listed and put no item in the pool.
  Append(waiting, {"x", "y", "z", "w", "v"});

  const I2::UploadHandle_t busy = RemoteQueue("s1", "remote1", false, group);
  // The exchange for a hangs, which holds b behind it and keeps the count steady while it is read.
  // Stopping the peer in TearDown ends the exchange.
  Append(busy, {"a", "b"});
  ASSERT_TRUE(peer.WaitForEvent("hang s1 a"));
  // One item runs (hanging), one waits behind it: 2, not the 7 files listed.
  EXPECT_EQ(Handler().GetPendingWork(group), 2u);
}

TEST_F(UploadRemoteTest, DiscardingAGroupsWorkKeepsTheOtherQueuesGoing) {
  StartHandler();
  ScriptedRemoteLm& peer = StartPeer("remote1");
  const I2::UploadHandle_t group = Handler().GetSerlzHandle();
  // The dead queue is made and resumed first, so its failure comes while the live queue's items
  // still wait in the same group.
  const I2::UploadHandle_t dead = RemoteQueue("s1", "nobody", false, group);
  const I2::UploadHandle_t live = RemoteQueue("s2", "remote1", true, group);
  for (I2::UploadHandle_t handle : {dead, live}) ASSERT_FALSE(Handler().SuspendUpload(handle).IsError());
  Append(dead, {"a"});
  Append(live, {"x", "y", "z"});
  ASSERT_FALSE(Handler().MarkComplete(live).IsError());
  // The dead queue's item runs first; its hand-off to the retry list drops
  // the group's queued items, the live queue's among them.
  ASSERT_FALSE(Handler().ResumeUpload(std::vector<I2::UploadHandle_t>{dead, live}).IsError());
  // No pass is run in this test, so the live queue has to get going again without the clock being
  // moved. The full event list then shows that no dropped file was lost, repeated or sent out of
  // order.
  ASSERT_TRUE(peer.WaitForEvent("complete s2"));
  EXPECT_EQ(peer.Events(), (Events{"announce s2 x needed", "file s2 x /dest/s2",
                                   "announce s2 y needed", "file s2 y /dest/s2",
                                   "announce s2 z needed", "file s2 z /dest/s2", "complete s2"}));
  // The failed queue still lists its file, ready for the retry loop.
  EXPECT_EQ(Peek(dead).files, 1u);
}

TEST_F(UploadRemoteTest, AGivenSessionIsRetriedAtTheNextPassWithoutAProbe) {
  StartHandler();
  ScriptedRemoteLm::Script refuseTwice;
  // One refusal meets the first delivery and one meets the first pass, so the second pass is the
  // first that can succeed.
  refuseTwice.refuseFirst = 2;
  ScriptedRemoteLm& peer = StartPeer("requester", refuseTwice);
  givenSession_ = std::make_unique<CTxNetwork>();
  ASSERT_FALSE(givenSession_->Connect("requester", "LogManager", 30).IsError());
  Indexing::StreamInfo info = Stream("s1");
  std::vector<App::IdxDbEngineType> engineTypes;
  I2::UploadHandle_t handle = 0;
  // Called directly because RemoteQueue ships through the pool, while this queue must use the
  // session connected above. The destination given here is the path seen in the peer's file
  // events.
  ASSERT_FALSE(Handler()
                   .InitializeUploadQ(I2::ConnectionParam(givenSession_.get(), nullptr, 0), info,
                                      sourceDir_, "/requester/s1", true,
                                      Handler().GetSerlzHandle(), handle, engineTypes)
                   .IsError());
  Append(handle, {"a", "b"});
  ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));
  EXPECT_EQ(Peek(handle).retries, 1u);

  RunPass();
  // Re-queued without a probe: the second refusal is the only new retry.
  ASSERT_TRUE(Eventually([&] { return Peek(handle).retries >= 2; }));
  // The hand-off counted 1 and the refusal after the pass makes 2; a failed probe would have
  // counted as well.
  EXPECT_EQ(Peek(handle).retries, 2u);
  // The queue must be back on the list before the next pass, or that pass could find nothing to
  // send and no later one is run.
  ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));

  RunPass();
  ASSERT_TRUE(peer.WaitForEvent("file s1 b /requester/s1"));
  ASSERT_TRUE(Eventually([&] { return Peek(handle).files == 0; }));
  EXPECT_EQ(Peek(handle).retries, 0u);  // a delivered file ends the run of failures
  // There is no completion event, since the queue was never marked complete.
  EXPECT_EQ(peer.Events(),
            (Events{"refuse s1 a", "refuse s1 a", "announce s1 a needed",
                    "file s1 a /requester/s1", "announce s1 b needed", "file s1 b /requester/s1"}));
}

}  // namespace
}  // namespace shippingtest
