// The retry loop: the retry limit (counting failures since the last
// delivered file), one probe per unreachable target and pass (a kept session
// still good counts as the target reached), files appended while a queue
// waits, the idle check and shutdown. A manual clock moves the loop one pass
// at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fake_index_server.h"
#include "network/endpoints.h"
#include "runtime/ev_debug.h"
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

  ScriptedRemoteLm& StartPeer(const std::string& client, bool hang = false) {
    ScriptedRemoteLm::Script script;
    script.storeDir = storeDir_;
    script.hang = hang;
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

  // The target of an outage: the log manager of another machine ("remote1")
  // or this machine's index server of the stream's database.
  enum class Target { kRemote, kLocal };

  void TargetUp(Target target) {
    if (target == Target::kRemote) {
      StartPeer("remote1");
      return;
    }
    if (index_ == nullptr) {
      index_ = std::make_unique<FakeIndexServer>(1);
      ServeDatabase("db", 1, ClientName());
    }
    CZuError err = index_->Start(ClientName());
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }

  void TargetDown(Target target) {
    if (target == Target::kLocal) {
      index_->Stop();
      return;
    }
    for (const std::string& event : peer_->Events()) {
      if (event.rfind("file ", 0) == 0) remoteFiles_.push_back(event);
    }
    peer_->Stop();
    peer_.reset();
  }

  I2::UploadHandle_t QueueTo(Target target, const std::string& stream) {
    return target == Target::kRemote ? RemoteQueue(stream, "remote1") : LocalQueue(stream);
  }

  // The files of stream "s1" the target took, in the order it took them.
  std::vector<std::string> Delivered(Target target) {
    std::vector<std::string> names;
    if (target == Target::kLocal) {
      if (index_ == nullptr) return names;
      for (const auto& playback : index_->Received()) {
        names.push_back(std::filesystem::path(playback.path).filename().string());
      }
      return names;
    }
    std::vector<std::string> events = remoteFiles_;
    if (peer_ != nullptr) {
      for (const std::string& event : peer_->Events()) {
        if (event.rfind("file ", 0) == 0) events.push_back(event);
      }
    }
    for (const std::string& event : events) {
      std::istringstream words(event);
      std::string kind, stream, name;
      words >> kind >> stream >> name;
      names.push_back(name);
    }
    return names;
  }

  void ExpectDelivered(Target target, const std::vector<std::string>& names) {
    ASSERT_TRUE(Eventually([&] { return Delivered(target).size() >= names.size(); }))
        << "the target did not take " << names.size() << " files";
    EXPECT_EQ(Delivered(target), names);
  }

  // One pass while the target is down: the queue is tried (or its target
  // probed) and fails once more, and waits again on the retry list.
  void FailedPass(I2::UploadHandle_t handle,
                  runtime::Duration step = std::chrono::seconds(1)) {
    const uint32_t before = Peek(handle).retries;
    RunPass(step);
    ASSERT_TRUE(Eventually([&] {
      return Peek(handle).retries == before + 1 && Handler().RetryListSize() == 1;
    })) << "the queue did not fail again and wait after " << before << " retries";
  }

  void FailedPasses(I2::UploadHandle_t handle, int n,
                    runtime::Duration step = std::chrono::seconds(1)) {
    for (int i = 0; i < n; ++i) {
      ASSERT_NO_FATAL_FAILURE(FailedPass(handle, step));
    }
  }

  // A complete local queue of held work (its end told in ended when given)
  // holding file, once its first delivery failed and it waits.
  I2::UploadHandle_t HeldQueue(const std::string& stream, const std::string& file,
                               std::atomic<int>* ended = nullptr) {
    const I2::UploadHandle_t handle = LocalQueue(stream);
    EXPECT_FALSE(Handler()
                     .WatchQueue(handle,
                                 [ended](bool delivered) {
                                   if (ended != nullptr) *ended = delivered ? 1 : 2;
                                 })
                     .IsError());
    AppendWhileDown(handle, file);
    EXPECT_FALSE(Handler().MarkComplete(handle).IsError());
    return handle;
  }

  std::string ProcessLog() const {
    return Root() + "/machines/" + ClientName() + "/logs/" + EvDebug::GetProcessLogName() + ".log";
  }
  // The lines of the service log that say a held queue reached the limit.
  size_t LimitLines() { return LimitLinesText().size(); }
  std::string LimitLine() {
    const std::vector<std::string> lines = LimitLinesText();
    return lines.empty() ? std::string() : lines.front();
  }
  std::vector<std::string> LimitLinesText() {
    std::ifstream log(ProcessLog());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find("Maximum retry limit reached") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Moves the clock 10 s at a time (the retry loop's passes and the waits
  // for close answers with it) until pred holds; false when it never did
  // within three real minutes. The guard is real time, not a count of
  // steps: a send left unanswered holds its worker for the real floor of
  // the answer's wait, however far the clock moves meanwhile, and a slow
  // (sanitized) build takes fewer steps in that time.
  bool StepUntil(const std::function<bool()>& pred) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < guard) {
      if (pred()) return true;
      clock_.Advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }

  // Appends a file while the target is down and waits until the queue is on
  // the retry list.
  void AppendWhileDown(I2::UploadHandle_t handle, const std::string& file) {
    Append(handle, {file});
    ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }))
        << "the queue did not wait for the retry loop after " << file;
  }

  std::unique_ptr<ScriptedRemoteLm> peer_;
  std::vector<std::string> remoteFiles_;  // "file" events of peers already stopped
  std::unique_ptr<FakeIndexServer> index_;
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

// A local index server that went down may have lost what was sent to it
// before: the queue sends it again, ahead of the file that waited, and has
// the first file it sends after the outage confirmed at once (which ends
// the run of failures), so only what came after it goes again next time.
TEST_F(UploadRetryTest, TwoShortOutagesOfOneStreamDoNotAddUpToTheLimit) {
  struct Case {
    const char* name;
    Target target;
    std::vector<std::string> afterFirst;
    std::vector<std::string> afterSecond;
  };
  const Case cases[] = {
      {"remote log manager", Target::kRemote, {"1.log", "2.log"}, {"1.log", "2.log", "3.log"}},
      {"local index server", Target::kLocal, {"1.log", "1.log", "2.log"},
       {"1.log", "1.log", "2.log", "2.log", "3.log"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetUp(c.target);
    StartHandler();
    const I2::UploadHandle_t handle = QueueTo(c.target, "s1");
    Append(handle, {"1.log"});
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(c.target, {"1.log"}));

    // First outage: six failed passes.
    TargetDown(c.target);
    ASSERT_NO_FATAL_FAILURE(AppendWhileDown(handle, "2.log"));
    ASSERT_NO_FATAL_FAILURE(FailedPasses(handle, 6));
    TargetUp(c.target);
    RunPass();
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(c.target, c.afterFirst));
    ASSERT_TRUE(Eventually([&] { return Peek(handle).files == 0; }));
    EXPECT_EQ(Peek(handle).retries, 0u);  // the delivered file ended the run of failures

    // Second outage: three failed passes, then the stream's last file.
    TargetDown(c.target);
    ASSERT_NO_FATAL_FAILURE(AppendWhileDown(handle, "3.log"));
    ASSERT_NO_FATAL_FAILURE(FailedPasses(handle, 3));
    ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
    TargetUp(c.target);
    RunPass();
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(c.target, c.afterSecond));
    EXPECT_TRUE(Eventually([&] { return !Peek(handle).exists; }));

    StopHandler();
    if (peer_ != nullptr) peer_->Stop();
    peer_.reset();
    index_.reset();
  }
}

TEST_F(UploadRetryTest, ALocalQueueWhoseIndexServerStaysDownIsGivenUpAfterTenRetries) {
  StartHandler();  // no index server serves the database
  const I2::UploadHandle_t handle = LocalQueue("s1");
  ASSERT_NO_FATAL_FAILURE(AppendWhileDown(handle, "1.log"));
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  ASSERT_EQ(Peek(handle).retries, 1u);  // the hand-off

  ASSERT_NO_FATAL_FAILURE(FailedPasses(handle, 10));
  EXPECT_TRUE(Peek(handle).exists);
  EXPECT_EQ(Peek(handle).retries, 11u);
  RunPass();
  EXPECT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
  EXPECT_EQ(Handler().RetryListSize(), 0u);
}

// An index server that takes every playback request but never answers the
// close notice that confirms them: a file sent is not a file delivered, so
// the failed deliveries add up. A complete queue is given up at the limit
// (its file sent again and again, never confirmed); a queue of held work
// stays past the limit and is delivered once a confirming server is back.
TEST_F(UploadRetryTest, AnIndexServerThatNeverConfirmsBringsTheQueueToTheLimit) {
  TargetUp(Target::kLocal);
  index_->Confirm(false);
  StartHandler();
  const I2::UploadHandle_t given = LocalQueue("s1");
  Append(given, {"1.log"});
  ASSERT_FALSE(Handler().MarkComplete(given).IsError());
  // The first send arrives before time moves: a clock stepped ahead of a
  // slow connect would fail every try before one file went.
  ASSERT_TRUE(index_->WaitForCount(1, 20000)) << "the file was never sent";
  // Sends never confirmed count as failed deliveries: the queue is given up
  // at the limit, however often its file went (a send that reset the count
  // would keep it for ever).
  ASSERT_TRUE(StepUntil([&] { return !Peek(given).exists; }))
      << "not given up after " << Peek(given).retries << " failed deliveries";
  const std::vector<std::string> sent = Delivered(Target::kLocal);
  EXPECT_GE(sent.size(), 1u);
  EXPECT_LE(sent.size(), 11u);
  EXPECT_EQ(sent, std::vector<std::string>(sent.size(), "1.log"));
  EXPECT_EQ(Handler().RetryListSize(), 0u);
  std::ifstream log(Root() + "/machines/" + ClientName() + "/logs/" +
                    EvDebug::GetProcessLogName() + ".log");
  std::stringstream logText;
  logText << log.rdbuf();
  EXPECT_NE(logText.str().find("Maximum retry limit reached for stream [s1]"), std::string::npos)
      << "the give-up is not in the log";

  std::atomic<int> ended{0};  // 1: delivered, 2: not
  const I2::UploadHandle_t held = LocalQueue("s2");
  ASSERT_FALSE(Handler()
                   .WatchQueue(held, [&](bool delivered) { ended = delivered ? 1 : 2; })
                   .IsError());
  Append(held, {"2.log"});
  ASSERT_FALSE(Handler().MarkComplete(held).IsError());
  ASSERT_TRUE(StepUntil([&] { return Peek(held).retries > 12; }));
  EXPECT_EQ(ended.load(), 0);
  index_->Confirm(true);
  // Past the limit the held queue backs off: one pass past its longest wait
  // sends it, and the clock then stands still while the send connects and
  // is confirmed (a clock stepped on meanwhile would cut the handshake). A
  // pass already under way when the clock was stepped counts as the pass
  // but read the time before the step: it sends nothing, so step again.
  for (int pass = 0; pass < 10 && ended.load() == 0; ++pass) {
    ASSERT_NO_FATAL_FAILURE(RunPass(std::chrono::hours(2)));
    Eventually([&] { return ended.load() != 0; }, 10000);
  }
  EXPECT_EQ(ended.load(), 1);
  EXPECT_FALSE(Peek(held).exists);
}

// A queue of held work whose index server stays down is not given up, nor
// tried every pass past the limit: the limit is logged once, and the sends
// come at doubling intervals of clock time (twice the retry interval first)
// up to the ceiling of an hour, which passes of the retry interval's length
// meet at the next pass.
TEST_F(UploadRetryTest, AHeldQueuePastTheLimitIsSentAtDoublingIntervalsUpToAnHour) {
  struct Case {
    int intervalSecs;
    std::vector<int> gapsSecs;  // clock time between sends past the limit
  };
  const Case cases[] = {{1, {2, 4, 8, 16, 32, 64}}, {1000, {2000, 4000, 4000, 4000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intervalSecs);
    Setting("UPLOAD_RETRY_INTERVAL", std::to_string(c.intervalSecs));
    ServeDatabase("db", 1, ClientName());  // known, but down
    StartHandler();
    const size_t linesBefore = LimitLines();
    const I2::UploadHandle_t handle = HeldQueue("s1", "1.log");
    const auto interval = std::chrono::seconds(c.intervalSecs);
    ASSERT_NO_FATAL_FAILURE(FailedPasses(handle, 10, interval));
    RunPass(interval);  // the limit: no send, the first wait starts
    EXPECT_EQ(Peek(handle).retries, 11u);
    EXPECT_EQ(Handler().RetryListSize(), 1u);

    std::vector<int> gaps;
    runtime::TimePoint lastSend = clock_.Now();
    while (gaps.size() < c.gapsSecs.size()) {
      const uint32_t before = Peek(handle).retries;
      RunPass(interval);
      ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));
      ASSERT_TRUE(Peek(handle).exists);
      if (Peek(handle).retries == before) continue;
      gaps.push_back(static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - lastSend).count()));
      lastSend = clock_.Now();
    }
    EXPECT_EQ(gaps, c.gapsSecs);
    EXPECT_EQ(LimitLines(), linesBefore + 1);
    StopHandler();
  }
}

// Past the limit, the index server seen again gets the queue sent at once:
// a request from its machine once per back-off interval (another machine's
// is no sign), a new listener (its restart) whenever it comes.
TEST_F(UploadRetryTest, AHeldQueueBackingOffIsSentAtOnceWhenItsIndexServerIsSeenAgain) {
  ServeDatabase("db", 1, ClientName());
  StartHandler();
  std::atomic<int> ended{0};  // 1: delivered, 2: not
  const I2::UploadHandle_t handle = HeldQueue("s1", "1.log", &ended);
  ASSERT_NO_FATAL_FAILURE(FailedPasses(handle, 10));
  RunPass();  // the limit: its line, and the first wait
  ASSERT_EQ(LimitLines(), 1u);
  const std::string line = LimitLine();
  EXPECT_NE(line.find("index server [" + ClientName() + "]"), std::string::npos) << line;
  EXPECT_NE(line.find("logs stay held"), std::string::npos) << line;

  // A pass the sighting wakes, with no time gone.
  auto sightedPass = [&](const std::string& client) {
    const uint64_t passes = Handler().RetryPasses();
    Handler().Sighted(client);
    EXPECT_TRUE(Eventually([&] { return Handler().RetryPasses() > passes; }));
    EXPECT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));
  };
  const uint32_t retries = Peek(handle).retries;
  sightedPass("elsewhere");
  EXPECT_EQ(Peek(handle).retries, retries);
  sightedPass(ClientName());
  EXPECT_EQ(Peek(handle).retries, retries + 1);
  sightedPass(ClientName());
  EXPECT_EQ(Peek(handle).retries, retries + 1) << "a second request in one wait sent again";

  // The index server starts: the next pass finds its listener new and the
  // queue goes at once, well before its wait is over.
  TargetUp(Target::kLocal);
  RunPass();
  ASSERT_TRUE(Eventually([&] { return ended.load() != 0; }));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(Delivered(Target::kLocal), std::vector<std::string>{"1.log"});
  EXPECT_EQ(LimitLines(), 1u);
}

// Requests from an index server arrive with every transaction while a held
// queue backs off towards it: they send that queue once per wait and wake no
// other queue. A complete queue waiting for another target that is down is
// probed once per retry interval still, and is not given up in seconds.
TEST_F(UploadRetryTest, SightingsSendOnlyTheQueuesBackingOffTowardsTheServerSeen) {
  ServeDatabase("db", 1, ClientName());
  StartHandler();
  const I2::UploadHandle_t held = HeldQueue("s1", "1.log");
  ASSERT_NO_FATAL_FAILURE(FailedPasses(held, 10));
  RunPass();  // the limit: the first wait
  const I2::UploadHandle_t waiting = WaitingQueue("s2", "ghost", {"a"}, 2);
  ASSERT_FALSE(Handler().MarkComplete(waiting).IsError());
  const uint32_t heldRetries = Peek(held).retries;
  const uint32_t waitingRetries = Peek(waiting).retries;

  constexpr int kIntervals = 5;
  for (int interval = 0; interval < kIntervals; ++interval) {
    SCOPED_TRACE(interval);
    for (int i = 0; i < 10; ++i) {  // fifty requests in a second of real time
      Handler().Sighted(ClientName());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Eventually([&] {
      return !Peek(waiting).exists || Handler().RetryListSize() == 2;
    }));
    ASSERT_TRUE(Peek(waiting).exists) << "the waiting queue was given up";
    EXPECT_EQ(Peek(waiting).retries, waitingRetries + interval);
    if (interval == 0) {
      EXPECT_EQ(Peek(held).retries, heldRetries + 1);
    }
    RunPass();
  }
  EXPECT_TRUE(Peek(waiting).exists);
  EXPECT_EQ(Peek(waiting).retries, waitingRetries + kIntervals);
}

TEST_F(UploadRetryTest, AnUnreachableTargetIsProbedOncePerPass) {
  StartHandler();
  const I2::UploadHandle_t first = WaitingQueue("s1", "ghost", {"a"}, 1);
  const I2::UploadHandle_t second = WaitingQueue("s2", "ghost", {"b"}, 2);
  RunPasses(3);
  EXPECT_EQ(Peek(first).retries, 4u);
  EXPECT_EQ(Peek(second).retries, 1u);
}

// Two queues to one log manager set out at once as its host starts: the
// first connects, the second reads the endpoint a moment before it is
// published and fails. The target's kept session, still good, shows it
// reachable: the second queue waits for one pass and no longer.
TEST_F(UploadRetryTest, AConnectFailedBesideAGoodSessionHoldsTheQueueOnePass) {
  ScriptedRemoteLm& peer = StartPeer("remote1", true);
  StartHandler();
  const I2::UploadHandle_t first = RemoteQueue("s1", "remote1");
  Append(first, {"1.log"});
  ASSERT_FALSE(Handler().MarkComplete(first).IsError());
  ASSERT_TRUE(peer.WaitForEvent("hang s1 1.log")) << "the first queue's session is not out";

  NetEndpoints::Endpoint endpoint;
  ASSERT_FALSE(NetEndpoints::Lookup("remote1", "LogManager", endpoint).IsError());
  ASSERT_FALSE(NetEndpoints::Withdraw("remote1", "LogManager").IsError());
  WaitingQueue("s2", "remote1", {"a"}, 1);
  ASSERT_FALSE(NetEndpoints::Publish("remote1", "LogManager", endpoint.port).IsError());
  peer.EndHang();
  // The first queue ends once its file is in: its session is back in the pool.
  ASSERT_TRUE(Eventually([&] { return !Peek(first).exists; }));

  RunPass();
  EXPECT_TRUE(peer.WaitForEvent("file s2 a /dest/s2"))
      << "the queue waits on while the target's kept session is good";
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

TEST_F(UploadRetryTest, AHandlerStartsOnceUntilShutDownAndThenDeliversAgain) {
  StartHandler();
  CZuError again = Handler().Initialize(I2::Utils::QuitFlagChecker_t(&quit_));
  ASSERT_TRUE(again.IsError());
  EXPECT_NE(again.AsString().find("The upload handler is already running"), std::string::npos)
      << again.AsString();

  ASSERT_FALSE(Handler().HandleSvcShutDown().IsError());
  const uint64_t passes = Handler().RetryPasses();
  again = Handler().Initialize(I2::Utils::QuitFlagChecker_t(&quit_));
  ASSERT_FALSE(again.IsError()) << again.AsString();
  ASSERT_TRUE(Eventually([&] { return Handler().RetryPasses() > passes; }))
      << "the retry loop did not start again";
  ASSERT_NO_FATAL_FAILURE(TargetUp(Target::kLocal));
  const I2::UploadHandle_t handle = LocalQueue("s1");
  Append(handle, {"1.log"});
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(Target::kLocal, {"1.log"}));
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
