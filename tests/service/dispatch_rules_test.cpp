// The dispatcher's rules beyond the table: which calls it leaves alone,
// unlisted tags and session close, ordering keys, commit-items placement,
// archive admission, refusals, the secured-message filter and the raw-buffer
// callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "request_messages.h"
#include "service/request_processors.h"
#include "service_fixture.h"
#include "shipping/bkp_jobs_handler.h"

namespace svctest {
namespace {

using I2::SvcPool;

// Sends requests through a client session to a service in this process and checks what the
// dispatcher decides: pool, ordering key, work body, acknowledgement or refusal. In most tests the
// queue merely holds the work, so a test takes an item, inspects it and then runs
// item.body(item.arg) itself. Drain collects the replies so far by way of a probe message, which
// adds one to the re-arm count. StreamOrderTest swaps in a real thread pool behind a gate to
// observe the order in which work runs.
class DispatchRulesTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // Sends a stream request and takes its acknowledgement; returns the item.
  QueuedItem SendStreamRequest(uint32_t tag, int64_t jobId, const std::string& stream) {
    // Read before sending, since the new item could arrive before a later reading and the wait
    // would then expect one item too many.
    size_t held = queue_.Size();
    Send(*StreamRequest(tag, jobId, stream));
    EXPECT_TRUE(queue_.WaitForItems(held + 1));
    EXPECT_NE(Receive(), nullptr) << "no acknowledgement";
    return TakeLast();
  }
  // Takes the newest item, leaving the older ones held.
  QueuedItem TakeLast() {
    // The queue gives items from the front, so the older ones are taken off and put back in their
    // old order, which leaves their pool, key and position among themselves unchanged.
    std::vector<QueuedItem> older;
    while (queue_.Size() > 1) older.push_back(queue_.Take());
    QueuedItem last = queue_.Take();
    for (const QueuedItem& item : older) EXPECT_FALSE(queue_.Queue(item.pool, item.key, item.body, item.arg).IsError());
    return last;
  }
  // Narrowing to 32 bits lets negative codes be compared as they travel: -1 becomes 0xFFFFFFFF and
  // -22 becomes 4294967274.
  static uint32_t AckCode(const WQMessageBase& ack) {
    return static_cast<uint32_t>(ack.getint64(1, Common::Ack::kTag, 0x9cb015));
  }
};

TEST_F(DispatchRulesTest, OnlyKindThreeWithAServerIsTaken) {
  // Held by a unique_ptr and passed with get() while the callback is expected to leave it alone;
  // the final call passes release(), because kind 3 with a server takes ownership.
  auto message = std::make_unique<Indexing::AnomalyCheckReq>();
  struct Case {
    const char* what;
    int kind;
    bool withServer;
  };
  const Case cases[] = {{"kind 2", 2, true}, {"kind 4", 4, true}, {"no server", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CZuError result = service_->IncomingMsgXMLCallback(
        c.kind, c.withServer ? server_.get() : nullptr, 1, message.get());
    EXPECT_FALSE(result.IsError());
    EXPECT_EQ(queue_.Size(), 0u);
    EXPECT_EQ(StopIdleCalls(), 0);
  }
  // The message was left to the caller; with kind 3 it is taken.
  ASSERT_FALSE(service_->IncomingMsgXMLCallback(3, server_.get(), 1, message.release()).IsError());
  ASSERT_EQ(queue_.Size(), 1u);
  QueuedItem item = queue_.Take();
  EXPECT_EQ(item.body, I2::ProcessAnomalyCheckReq);
  item.body(item.arg);
  // One re-arm in total, from the call that was taken; the three ignored calls must not have added
  // any.
  EXPECT_EQ(StopIdleCalls(), 1);
}

TEST_F(DispatchRulesTest, UnlistedTagIsFreedUnansweredButReArms) {
  Indexing::StreamInfo unlisted;
  Send(unlisted);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(queue_.Size(), 0u);
  EXPECT_EQ(StopIdleCalls(), 2);  // the message and the probe
}

TEST_F(DispatchRulesTest, SessionCloseIsAnsweredWithoutReArming) {
  CZuError closed = client_->Disconnect();
  EXPECT_FALSE(closed.IsError()) << closed.AsString();
  // Checked without Drain, whose probe would need the closed session and would itself re-arm.
  EXPECT_EQ(StopIdleCalls(), 0);
}

// Jobs 1 and 2 share stream-S and must get equal keys, so their work runs in turn; job 1 on
// stream-T gets another key even though the job is the same.
TEST_F(DispatchRulesTest, StreamKeyFollowsTheStreamNameNotTheJob) {
  QueuedItem firstJob = SendStreamRequest(Indexing::BeginStreamReq::kTag, 1, "stream-S");
  QueuedItem secondJob = SendStreamRequest(Indexing::BeginStreamReq::kTag, 2, "stream-S");
  QueuedItem otherStream = SendStreamRequest(Indexing::EndStreamReq::kTag, 1, "stream-T");
  EXPECT_EQ(firstJob.key, KeyOf("stream-S"));
  EXPECT_EQ(secondJob.key, firstJob.key);
  EXPECT_EQ(otherStream.key, KeyOf("stream-T"));
  for (const QueuedItem& item : {firstJob, secondJob, otherStream}) item.body(item.arg);
  // End the two begun streams so that no job stays registered.
  for (int64_t job : {1, 2}) {
    QueuedItem end = SendStreamRequest(Indexing::EndStreamReq::kTag, job, "stream-S");
    end.body(end.arg);
  }
}

TEST_F(DispatchRulesTest, CommitItemsWaitsOnTheCommitPoolWhileItsStreamHasWork) {
  // Three held items under the stream's key make the dispatcher count pending work for stream-C.
  // Their bodies do not run until RunAll.
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(queue_.Queue(SvcPool::kGeneral, KeyOf("stream-C"), I2::ProcessHandleLogFileReq,
                              nullptr).IsError());
  Send(*StreamRequest(Indexing::CommitItemsReq::kTag, 9, "stream-C"));
  ASSERT_TRUE(queue_.WaitForItems(4));
  QueuedItem busy = TakeLast();
  EXPECT_EQ(busy.pool, SvcPool::kCommit);
  EXPECT_EQ(busy.key, std::nullopt);
  queue_.RunAll();  // the three stand-ins end at once on their null argument
  busy.body(busy.arg);  // finds the stream's work done and answers

  Send(*StreamRequest(Indexing::CommitItemsReq::kTag, 9, "stream-C"));
  ASSERT_TRUE(queue_.WaitForItems(1));
  QueuedItem idle = queue_.Take();
  EXPECT_EQ(idle.pool, SvcPool::kGeneral);
  EXPECT_EQ(idle.key, KeyOf("stream-C"));
  idle.body(idle.arg);
  std::vector<std::unique_ptr<WQMessageBase>> replies = Drain();
  // Two requests, two replies: commit-items is not acknowledged at dispatch, and each answer comes
  // from running its body.
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) EXPECT_EQ(reply->getTagID(), Indexing::CommitItemsAck::kTag);
}

TEST_F(DispatchRulesTest, FetchAndPushIsKeyedByGroupOnlyWhenTheLowFlagBitsAreSet) {
  struct Case {
    int64_t keying;
    const char* keyName;
  };
  // The test is on the low 32 bits: 1 << 32 leaves them zero and keys by database, while (1 << 32)
  // | 2 leaves 2 and keys by group. A value of -1 is expected to key by database as well.
  const Case cases[] = {{-1, "db-F"}, {0, "db-F"}, {1, "group-F"}, {int64_t{1} << 32, "db-F"},
                        {(int64_t{1} << 32) | 2, "group-F"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keying);
    Send(*FetchAndPush("db-F", "group-F", c.keying));
    ASSERT_TRUE(queue_.WaitForItems(1));
    QueuedItem item = queue_.Take();
    EXPECT_EQ(item.pool, SvcPool::kRecon);
    EXPECT_EQ(item.key, KeyOf(c.keyName));
    // Empties the queue for the next case, which waits for exactly one item and takes the first.
    item.body(item.arg);
  }
}

TEST_F(DispatchRulesTest, ArchiveRequestsAreAdmittedOncePerJobUnlessCatalog) {
  // Not silent: refused with -1, never queued.
  Send(*ArchiveRequest(600, false));
  std::vector<std::unique_ptr<WQMessageBase>> replies = Drain();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(AckCode(*replies[0]), 0xFFFFFFFFu);
  EXPECT_EQ(queue_.Size(), 0u);

  // A second request of a job still running: refused with the code of error 22.
  Send(*ArchiveRequest(601, true));
  Send(*ArchiveRequest(601, true));
  replies = Drain();
  // Two requests but one reply: the admitted one is silent until its body runs, so the single
  // message is the refusal of the duplicate.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(AckCode(*replies[0]), static_cast<uint32_t>(-22));
  ASSERT_EQ(queue_.Size(), 1u);
  // The job counts as running from admission on, although its item is still waiting in the queue.
  // That is what lets the second request be refused before any work starts.
  EXPECT_EQ(service_->GetArchiversRunning(), 1u);

  // Catalog requests are not tested for duplicates; one job's run in order.
  Send(*ArchiveRequest(602, true, 602));
  Send(*ArchiveRequest(602, true, 602));
  ASSERT_TRUE(queue_.WaitForItems(3));
  QueuedItem first = queue_.Take();
  EXPECT_EQ(first.key, std::nullopt);
  for (int i = 0; i < 2; ++i) {
    QueuedItem catalog = queue_.Take();
    // The key includes the job id, so catalog requests of job 602 run one after another while
    // those of another job would not wait for them.
    EXPECT_EQ(catalog.key, KeyOf("hvxCatalogArchiveIndex_602"));
    EXPECT_EQ(catalog.body, I2::ProcessSilentArchiving);
    catalog.body(catalog.arg);
  }
  first.body(first.arg);
  replies = Drain();
  // One reply for each of the three bodies run. The count of running archivers must then be back
  // at 0, or job 601 could not be admitted again below.
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& reply : replies) EXPECT_TRUE(IsRefusal(*reply));
  EXPECT_EQ(service_->GetArchiversRunning(), 0u);

  // Once the first run is over the job is accepted again.
  Send(*ArchiveRequest(601, true));
  ASSERT_TRUE(queue_.WaitForItems(1));
}

TEST_F(DispatchRulesTest, CollectTypeOutOfRangeIsFreedUnanswered) {
  // The limit depends on the flag: 2 is refused with true, and 3 with false.
  Send(*Collect(true, 2));
  Send(*Collect(false, 3));
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(queue_.Size(), 0u);
}

TEST_F(DispatchRulesTest, RequestNoWorkerTakesIsFreedAndNotAcknowledged) {
  // From here on every attempt to queue fails. The dispatcher must therefore acknowledge, and keep
  // a job in the running set, only if queueing succeeded.
  queue_.RefuseItems();
  Send(*StreamRequest(Indexing::BeginStreamReq::kTag, 1, "stream-R"));
  Send(*ArchiveRequest(700, true));
  Send(*FetchAndPush("db-R", "group-R", -1));
  EXPECT_TRUE(Drain().empty()) << "acknowledged work that never runs";
  EXPECT_EQ(service_->GetArchiversRunning(), 0u) << "a job that never runs stays in the set";
}

TEST_F(DispatchRulesTest, RawBufferCallbackFreesKindThreeBuffersAndReleasesItsHold) {
  Drain();  // makes the session's handle known
  const int64_t handle = LastHandle();
  struct Case {
    const char* what;
    int kind;
    bool withServer;
    int64_t handle;
    bool freed;
    bool error;
  };
  // The freed column states who owns the buffer after the call. An unknown session is an error and
  // the buffer is still taken, so a caller may not decide by the result whether to free it.
  const Case cases[] = {
      {"kind 3", 3, true, handle, true, false},
      {"kind 2", 2, true, handle, false, false},
      {"unknown session", 3, true, handle + 1000, true, true},
      {"no server", 3, false, handle, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = std::make_unique<txsDatabuf_v2>();
    CZuError result = service_->IncomingMsgXDRCallback(
        c.kind, c.withServer ? server_.get() : nullptr, c.handle, 42, buffer.get());
    EXPECT_EQ(result.IsError(), c.error) << result.AsString();
    // Gives up the pointer where the callback has already freed the buffer, which avoids a double
    // free; in the other cases the unique_ptr deletes it.
    if (c.freed) (void)buffer.release();
  }
  // Every hold was given back: the session still answers.
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(StopIdleCalls(), 2) << "the raw-buffer callback does not re-arm";
}

class SecuredFilterTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Set before StartService so that the setting is in place when the service is created.
    SetRegistry("Indexing", "DM_ONLY_ACCEPT_V2_BROWSE", "1");
    ASSERT_NO_FATAL_FAILURE(StartService(true));
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
};

TEST_F(SecuredFilterTest, PlainBrowseRequestsAreDroppedAndOthersPass) {
  Send(*Browse(13));
  EXPECT_TRUE(Drain().empty()) << "a refused message is not answered";
  databrowse::SecuredBrowseRequest secured;
  Send(secured);
  std::vector<std::unique_ptr<WQMessageBase>> replies = Drain();
  ASSERT_EQ(replies.size(), 1u);
  // Unsigned: refused as tampered with (status 3, one error, code 30).
  constexpr uint32_t kReply = databrowse::BrowseResponse::kTag;
  ASSERT_EQ(replies[0]->getTagID(), kReply);
  EXPECT_EQ(replies[0]->getint64(1, kReply, 0xaaf72a), 3);
  const std::vector<WQMessageBase>& errors = replies[0]->getlistobject(4, 7, kReply, 0x75014c, true);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getint64(1, databrowse::BrowseError::kTag, 0x9cb015), 30);
  // Counts the plain browse, the secured one and the probe of each of the two Drain calls.
  EXPECT_EQ(StopIdleCalls(), 4) << "every message re-arms before the filter";
  CZuError closed = client_->Disconnect();
  EXPECT_FALSE(closed.IsError()) << "the close notice passes the filter: " << closed.AsString();
}

// Holds each work item at a gate on a real keyed pool, recording when items
// start and end.
class GatedPoolQueue : public I2::ServiceWorkQueue {
 public:
  GatedPoolQueue() { EXPECT_FALSE(pool_.initThreadPool("gated", 16, 0, 8, 0).IsError()); }
  // The gate must open first: workers stand inside Run until it does, and waiting for them with
  // the gate shut would not end.
  ~GatedPoolQueue() override { Open(); pool_.waitForAllThreads(true, true, true, -1); }

  // Ignores which pool was asked for and uses one pool for everything; the key alone decides what
  // runs in turn. Items are numbered from 1 in order of arrival, and Run takes over and deletes
  // the Item.
  CZuError Queue(SvcPool, std::optional<uint64_t> key, TxThreadPool::WorkBody body,
                 void* arg) override {
    auto* item = new Item{this, body, arg, 0};
    {
      std::lock_guard<std::mutex> guard(mu_);
      item->id = ++queued_;
    }
    return key ? pool_.doWork(*key, Run, item, nullptr) : pool_.doWork(Run, item);
  }
  size_t PendingCount(SvcPool, uint64_t key) const override {
    return pool_.getPendingWorkCount(key);
  }

  // The predicate is tested before sleeping, so starts that came before the call count too.
  // Returns false when the guard runs out.
  bool WaitForStarts(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return starts_ >= n; });
  }
  // Leaves out an item already standing at the gate: with one item of stream-A started and one
  // behind it, the result is 1.
  size_t QueuedNotStarted(uint64_t key) const { return pool_.getQueuedWorkCount(key); }
  // Stays open for good, so items queued later pass straight through.
  void Open() {
    std::lock_guard<std::mutex> guard(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Drain() { pool_.waitForAllThreads(false, true, false, -1); }
  // "start 1", "end 1", ... in the order they happened.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> guard(mu_);
    return events_;
  }

 private:
  struct Item {
    GatedPoolQueue* queue;
    TxThreadPool::WorkBody body;
    void* arg;
    int id;
  };
  // The lock covers the records and the gate but not the body. Holding it there would make bodies
  // run one at a time, and would deadlock a body that calls Queue, which takes the same mutex.
  static void* Run(void* arg) {
    std::unique_ptr<Item> item(static_cast<Item*>(arg));
    GatedPoolQueue& q = *item->queue;
    {
      std::unique_lock<std::mutex> lock(q.mu_);
      q.events_.push_back("start " + std::to_string(item->id));
      ++q.starts_;
      // Wakes WaitForStarts. Other workers at the gate may wake as well, find it still shut and go
      // back to sleep.
      q.cv_.notify_all();
      q.cv_.wait(lock, [&q] { return q.open_; });
    }
    item->body(item->arg);
    std::lock_guard<std::mutex> guard(q.mu_);
    q.events_.push_back("end " + std::to_string(item->id));
    return nullptr;
  }

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  int queued_ = 0;
  size_t starts_ = 0;
  bool open_ = false;
  std::vector<std::string> events_;
  TxThreadPool pool_;  // last: its workers end before the fields go
};

class StreamOrderTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Built directly on the gated queue, in place of the StartService call the other fixtures use.
    service_ = std::make_unique<I2::LogManagerSvcInterface>(&gated_);
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  void TearDown() override {
    // Repeated from the test because an ASSERT may have ended it with workers still at the gate;
    // their bodies have to finish before the streams are ended and the base fixture is torn down.
    gated_.Open();
    gated_.Drain();
    // The streams the test began stay in the process's registry, where a
    // job still registered keeps later tests' services from going idle.
    for (const char* stream : {"stream-A", "stream-B"})
      (void)I2::BkpJobsHandler::Instance()->HandleEndStream(kJob, stream);
    ServiceFixture::TearDown();
  }
  static constexpr uint64_t kJob = 5;
  GatedPoolQueue gated_;
};

TEST_F(StreamOrderTest, RequestsOfOneStreamRunInTurnAndStreamsInParallel) {
  Send(*StreamRequest(Indexing::BeginStreamReq::kTag, kJob, "stream-A"));    // item 1
  Send(*StreamRequest(Indexing::HandleLogFileReq::kTag, kJob, "stream-A"));  // item 2
  Send(*StreamRequest(Indexing::BeginStreamReq::kTag, kJob, "stream-B"));    // item 3
  // All three acknowledgements arrive while the gate is shut, so they come from the dispatcher and
  // not from the work.
  for (int i = 0; i < 3; ++i) ASSERT_NE(Receive(), nullptr);
  // Two starts are the most to expect: items 1 and 3 have different keys, while item 2 shares
  // stream-A with item 1, which has not ended.
  ASSERT_TRUE(gated_.WaitForStarts(2));
  EXPECT_EQ(gated_.QueuedNotStarted(KeyOf("stream-A")), 1u) << "stream A's second request waits";
  std::vector<std::string> started = gated_.Events();
  // Items 1 and 3 run on different threads and may start in either order, so the events are sorted
  // before comparing.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"start 1", "start 3"}));

  gated_.Open();
  gated_.Drain();
  std::vector<std::string> events = gated_.Events();
  auto at = [&events](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  // Compares positions within stream-A alone; the events of stream-B may fall anywhere among them.
  EXPECT_LT(at("end 1"), at("start 2"));
}

}  // namespace
}  // namespace svctest
