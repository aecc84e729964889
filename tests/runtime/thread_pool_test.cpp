#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/thread_pool.h"
#include "test_support.h"

using namespace std::chrono_literals;

class ThreadPoolTest;

namespace {

// One test work item: what it belongs to and what it does.
struct Task {
  ThreadPoolTest* test = nullptr;
  uint64_t key = 0;
  int index = 0;
  Gate* gate = nullptr;  // when set, the item passes it before finishing
  bool keyed = false;
  std::atomic<bool> ran{false};
  std::thread::id thread;  // where it ran
  size_t observedPending = 0;
  bool observedWait = true;
};

}  // namespace

class ThreadPoolTest : public ManualClockTest {
 protected:
  void Init(int maxThreads, int prestart = 0) {
    ASSERT_FALSE(pool_.initThreadPool("TestPool", 200, prestart, maxThreads, 1).IsError());
  }

  Task* NewTask(uint64_t key = 0, Gate* gate = nullptr) {
    tasks_.push_back(std::make_unique<Task>());
    Task* t = tasks_.back().get();
    t->test = this;
    t->key = key;
    t->gate = gate;
    t->index = keyCounts_[key]++;
    return t;
  }

  void Keyed(Task* t, TxThreadPool::WorkBody body = &Record) {
    t->keyed = true;
    ASSERT_FALSE(pool_.doWork(t->key, body, t, nullptr).IsError());
  }
  // Queued, or claimed by the calling thread's claim scope.
  void KeyedOrClaimed(Task* t) {
    t->keyed = true;
    ASSERT_FALSE(pool_.doWorkOrClaim(t->key, &Record, t, nullptr).IsError());
  }
  void Unkeyed(Task* t, TxThreadPool::WorkBody body = &Record) {
    ASSERT_FALSE(pool_.doWork(body, t).IsError());
  }
  void Drain() { ASSERT_TRUE(pool_.waitForAllThreads(false, true, false, -1)); }

  // Body: checks that no other item of its key runs (keyed items), records
  // its index and passes its gate.
  static void* Record(void* arg) {
    Task* t = static_cast<Task*>(arg);
    ThreadPoolTest* self = t->test;
    std::atomic<bool>& inside = self->Inside(t->key);
    if (t->keyed && inside.exchange(true)) self->overlaps_++;
    if (t->gate != nullptr) t->gate->Pass();
    {
      std::lock_guard<std::mutex> guard(self->mu_);
      self->order_[t->key].push_back(t->index);
      self->runs_.push_back(t);
    }
    if (t->keyed) inside = false;
    t->thread = std::this_thread::get_id();
    t->ran = true;
    return nullptr;
  }

  // Body: after its gate opens, polls the pending count of its own key.
  static void* PollOwnKey(void* arg) {
    Task* t = static_cast<Task*>(arg);
    t->gate->Pass();
    for (int i = 0; i < 1000; ++i) {
      t->observedPending = t->test->pool_.getPendingWorkCount(t->key);
      if (t->observedPending == 0) break;
      std::this_thread::yield();
    }
    t->ran = true;
    return nullptr;
  }

  // Body: tries to wait for its own pool.
  static void* WaitForOwnPool(void* arg) {
    Task* t = static_cast<Task*>(arg);
    t->observedWait = t->test->pool_.waitForAllThreads(false, true, false, 1);
    t->ran = true;
    return nullptr;
  }

  std::atomic<bool>& Inside(uint64_t key) {
    std::lock_guard<std::mutex> guard(mu_);
    auto& slot = inside_[key];
    if (!slot) slot = std::make_unique<std::atomic<bool>>(false);
    return *slot;
  }

  std::vector<int> Order(uint64_t key) {
    std::lock_guard<std::mutex> guard(mu_);
    return order_[key];
  }
  // Where t ran among every item that ran (-1: it did not).
  int RunPosition(const Task* t) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = std::find(runs_.begin(), runs_.end(), t);
    return it == runs_.end() ? -1 : static_cast<int>(it - runs_.begin());
  }

  // Steps the clock past the idle limit until the pool has `threads`
  // workers: each step ends those idle by then.
  void AwaitThreadsAfterIdleSteps(size_t threads) {
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (pool_.getThreadCount() != threads) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard)
          << "workers left: " << pool_.getThreadCount() << ", waited for " << threads;
      clock_.Advance(61s);
      std::this_thread::sleep_for(1ms);
    }
  }

  // The state letters of this process's threads named after the pool.
  static std::vector<char> PoolThreadStates() {
    std::vector<char> states;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return states;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
      std::string text;
      std::getline(stat, text);
      const size_t open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size())
        continue;
      if (text.substr(open + 1, close - open - 1) == "TestPool") states.push_back(text[close + 2]);
    }
    ::closedir(tasks);
    return states;
  }

  TxThreadPool pool_;
  std::atomic<int> overlaps_{0};
  std::vector<std::unique_ptr<Task>> tasks_;
  std::map<uint64_t, int> keyCounts_;
  std::mutex mu_;  // guards order_ and inside_
  std::map<uint64_t, std::vector<int>> order_;
  std::vector<const Task*> runs_;  // every item in the order it ran
  std::map<uint64_t, std::unique_ptr<std::atomic<bool>>> inside_;
};

TEST_F(ThreadPoolTest, ItemsOfOneKeyRunInQueueOrderOneAtATime) {
  Init(8);
  const std::vector<uint64_t> keys = {1, 2, 3, 0xFFFFFFFFFFFFFFFFull};
  for (int i = 0; i < 200; ++i) {
    for (uint64_t key : keys) Keyed(NewTask(key));
    Unkeyed(NewTask(99));
  }
  Drain();
  EXPECT_EQ(overlaps_.load(), 0);
  for (uint64_t key : keys) {
    std::vector<int> order = Order(key);
    ASSERT_EQ(order.size(), 200u) << key;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i) << "key " << key;
  }
  EXPECT_EQ(Order(99).size(), 200u);
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 0u);
  EXPECT_EQ(pool_.getCurrentBusyThreadCount(), 0u);
}

TEST_F(ThreadPoolTest, OtherKeysAndUnkeyedItemsRunWhileAKeyIsBusy) {
  Init(4);
  Gate blockA;
  Gate started;  // items that only announce themselves and go on
  started.Open();
  Task* a1 = NewTask(7, &blockA);
  Task* a2 = NewTask(7);
  Keyed(a1);
  Keyed(a2);
  Keyed(NewTask(8, &started));
  Unkeyed(NewTask(0, &started));
  ASSERT_TRUE(blockA.AwaitArrivals(1));
  ASSERT_TRUE(started.AwaitArrivals(2));

  EXPECT_FALSE(a2->ran);
  EXPECT_EQ(pool_.getPendingWorkCount(7), 2u);
  EXPECT_EQ(pool_.getQueuedWorkCount(7), 1u);
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 1u);
  blockA.Open();
  Drain();
  EXPECT_TRUE(a2->ran);
  EXPECT_EQ(pool_.getPendingWorkCount(7), 0u);
}

TEST_F(ThreadPoolTest, ItemPollingItsOwnKeyCountsOnlyEarlierItemsAndFinishes) {
  Init(2);
  Gate go;
  Task* poller = NewTask(5, &go);
  Task* later = NewTask(5);
  Keyed(poller, &PollOwnKey);
  Keyed(later);
  ASSERT_TRUE(go.AwaitArrivals(1));
  EXPECT_EQ(pool_.getPendingWorkCount(5), 2u);  // from outside: both
  go.Open();
  Drain();
  EXPECT_TRUE(poller->ran);
  EXPECT_EQ(poller->observedPending, 0u);
  EXPECT_TRUE(later->ran);
}

TEST_F(ThreadPoolTest, DiscardReturnsQueuedArgumentsOfTheKeyOnly) {
  Init(2);
  Gate gate;
  Keyed(NewTask(1, &gate));
  Keyed(NewTask(2, &gate));
  ASSERT_TRUE(gate.AwaitArrivals(2));
  std::vector<void*> queuedOfOne;
  for (int i = 0; i < 3; ++i) {
    Task* t = NewTask(1);
    queuedOfOne.push_back(t);
    Keyed(t);
  }
  Task* ofTwo = NewTask(2);
  Keyed(ofTwo);

  EXPECT_EQ(pool_.forceDiscardQueuedWorkers(1), queuedOfOne);
  EXPECT_TRUE(pool_.forceDiscardQueuedWorkers(1).empty());
  EXPECT_TRUE(pool_.forceDiscardQueuedWorkers(12345).empty());
  EXPECT_EQ(pool_.getPendingWorkCount(1), 1u);  // the running one stays
  EXPECT_EQ(pool_.getPendingWorkCount(2), 2u);
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 1u);

  gate.Open();
  Drain();
  for (void* arg : queuedOfOne) EXPECT_FALSE(static_cast<Task*>(arg)->ran);
  EXPECT_TRUE(ofTwo->ran);
  // The key works as before after a discard.
  Task* again = NewTask(1);
  Keyed(again);
  Drain();
  EXPECT_TRUE(again->ran);
}

TEST_F(ThreadPoolTest, WaitLimitRunsOnTheClockAndStopAcceptingRefusesWork) {
  Init(1);
  Gate gate;
  Unkeyed(NewTask(0, &gate));
  ASSERT_TRUE(gate.AwaitArrivals(1));

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = pool_.waitForAllThreads(false, true, false, 5) ? 1 : 0; });
  AwaitWaiters(1);
  clock_.Advance(4999ms);
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_EQ(result.load(), -1);
  clock_.Advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  std::thread closer([&] { result = pool_.waitForAllThreads(true, true, true, -1) ? 1 : 0; });
  AwaitWaiters(1);
  gate.Open();
  closer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(pool_.doWork(&Record, NewTask()).IsError());
  EXPECT_TRUE(pool_.doWork(3, &Record, NewTask(3), nullptr).IsError());
}

TEST_F(ThreadPoolTest, ThreadsGrowOnDemandUpToTheMaximum) {
  Init(2);
  Gate gate;
  for (int i = 0; i < 3; ++i) Unkeyed(NewTask(0, &gate));
  ASSERT_TRUE(gate.AwaitArrivals(2));
  EXPECT_EQ(pool_.getCurrentBusyThreadCount(), 2u);
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 1u);
  gate.Open();
  Drain();
  EXPECT_EQ(gate.Arrived(), 3);
}

TEST_F(ThreadPoolTest, WaitWithoutQueuedDropsThemAndWaitsForRunningOnly) {
  Init(1);
  Gate gate;
  Unkeyed(NewTask(0, &gate));
  ASSERT_TRUE(gate.AwaitArrivals(1));
  Task* queuedPlain = NewTask();
  Task* queuedKeyed = NewTask(4);
  Unkeyed(queuedPlain);
  Keyed(queuedKeyed);

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = pool_.waitForAllThreads(false, false, false, -1) ? 1 : 0; });
  AwaitWaiters(1);
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 0u);
  gate.Open();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(queuedPlain->ran);
  EXPECT_FALSE(queuedKeyed->ran);
}

// One worker goes from item to item without parking, here over the token of
// a key whose items were discarded and through another key's item: it
// counts as busy until its last item ends, and the queued count stays right.
TEST_F(ThreadPoolTest, AWorkerGoingFromItemToItemStaysBusyAndTheCountsStayRight) {
  Init(1);
  Gate first, last;
  Unkeyed(NewTask(0, &first));
  ASSERT_TRUE(first.AwaitArrivals(1));
  Task* discarded = NewTask(3);
  Keyed(discarded);
  Task* keyed = NewTask(4);
  Keyed(keyed);
  Task* unkeyed = NewTask(0, &last);
  Unkeyed(unkeyed);
  ASSERT_EQ(pool_.forceDiscardQueuedWorkers(3), std::vector<void*>{discarded});
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 2u);

  first.Open();
  ASSERT_TRUE(last.AwaitArrivals(1));
  EXPECT_TRUE(keyed->ran);
  EXPECT_EQ(pool_.getCurrentBusyThreadCount(), 1u);
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 0u);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = pool_.waitForAllThreads(false, true, false, 60) ? 1 : 0; });
  AwaitWaiters(1);
  EXPECT_EQ(result.load(), -1) << "the pool was quiet while an item ran";
  last.Open();
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (result.load() == -1 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(1ms);
  }
  if (result.load() == -1) clock_.Advance(60s);  // ends the wait, as timed out
  waiter.join();
  EXPECT_EQ(result.load(), 1) << "the pool never became quiet";
  EXPECT_FALSE(discarded->ran);
  EXPECT_EQ(pool_.getCurrentBusyThreadCount(), 0u);
  EXPECT_EQ(pool_.getTotalWorkerListCount(), 0u);
}

TEST_F(ThreadPoolTest, EndedThreadsComeBackForNewWork) {
  Init(2);
  Unkeyed(NewTask());
  ASSERT_TRUE(pool_.waitForAllThreads(false, true, true, -1));
  Task* later = NewTask(6);
  Keyed(later);
  Drain();
  EXPECT_TRUE(later->ran);
}

TEST_F(ThreadPoolTest, WaitFromOwnWorkerIsRefused) {
  Init(2);
  Task* t = NewTask();
  Unkeyed(t, &WaitForOwnPool);
  Drain();
  EXPECT_TRUE(t->ran);
  EXPECT_FALSE(t->observedWait);
}

TEST_F(ThreadPoolTest, ManyShortLivedKeysAreForgottenAndServedAgain) {
  Init(4);
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t key = 1000; key < 3000; ++key) Keyed(NewTask(key));
    Drain();
  }
  for (uint64_t key = 1000; key < 3000; ++key) {
    ASSERT_EQ(Order(key), (std::vector<int>{0, 1})) << key;
    ASSERT_EQ(pool_.getPendingWorkCount(key), 0u);
  }
  EXPECT_EQ(overlaps_.load(), 0);
}

TEST_F(ThreadPoolTest, CallbackGetsArgumentAndResult) {
  Init(1);
  static std::atomic<void*> seenArg{nullptr};
  static std::atomic<void*> seenResult{nullptr};
  int value = 0;
  auto body = [](void* arg) -> void* { return static_cast<int*>(arg) + 1; };
  auto callback = [](void* arg, void* result) {
    seenArg = arg;
    seenResult = result;
  };
  ASSERT_FALSE(pool_.doWork(9, body, &value, callback).IsError());
  Drain();
  EXPECT_EQ(seenArg.load(), &value);
  EXPECT_EQ(seenResult.load(), &value + 1);
}

TEST_F(ThreadPoolTest, AKeysBatchIsBoundedCountedAndDiscardable) {
  constexpr int kBatch = static_cast<int>(TxThreadPool::kKeyBatchItems);
  Init(1);
  Gate hold;  // keeps the only worker busy while the queue fills
  Unkeyed(NewTask(0, &hold));
  ASSERT_TRUE(hold.AwaitArrivals(1));
  Gate inBatch;
  Task* first = NewTask(1, &inBatch);
  Keyed(first);
  std::vector<Task*> restOfOne;
  for (int i = 0; i < 3 * kBatch; ++i) {
    restOfOne.push_back(NewTask(1));
    Keyed(restOfOne.back());
  }
  Task* ofTwo = NewTask(2);
  Task* unkeyed = NewTask(3);
  Keyed(ofTwo);
  Unkeyed(unkeyed);
  hold.Open();
  // The worker took key 1 with a batch behind its first item.
  ASSERT_TRUE(inBatch.AwaitArrivals(1));
  EXPECT_EQ(pool_.getPendingWorkCount(1), static_cast<size_t>(3 * kBatch + 1));
  EXPECT_EQ(pool_.getQueuedWorkCount(1), static_cast<size_t>(3 * kBatch));
  EXPECT_EQ(pool_.getTotalWorkerListCount(), static_cast<size_t>(3 * kBatch + 2));

  // Items of the batch not started are discarded with the rest, in order.
  const std::vector<void*> discarded = pool_.forceDiscardQueuedWorkers(1);
  EXPECT_EQ(discarded, std::vector<void*>(restOfOne.begin(), restOfOne.end()));
  EXPECT_EQ(pool_.getPendingWorkCount(1), 1u);
  inBatch.Open();
  Drain();
  for (Task* t : restOfOne) EXPECT_FALSE(t->ran);
  EXPECT_TRUE(ofTwo->ran && unkeyed->ran);

  // Undiscarded: the key's items run in order, and the items that were
  // ready when the key was taken wait for one batch of it at most.
  Gate again;
  Unkeyed(NewTask(0, &again));
  ASSERT_TRUE(again.AwaitArrivals(1));
  std::vector<Task*> ofOne;
  for (int i = 0; i < 3 * kBatch; ++i) {
    ofOne.push_back(NewTask(1));
    Keyed(ofOne.back());
  }
  Task* laterOfTwo = NewTask(2);
  Task* laterUnkeyed = NewTask(3);
  Keyed(laterOfTwo);
  Unkeyed(laterUnkeyed);
  again.Open();
  Drain();
  EXPECT_EQ(overlaps_.load(), 0);
  const std::vector<int> order = Order(1);
  ASSERT_EQ(order.size(), static_cast<size_t>(1 + 3 * kBatch));  // the first, then this round
  for (int i = 2; i < static_cast<int>(order.size()); ++i) EXPECT_EQ(order[i], order[i - 1] + 1);
  const int firstOfOne = RunPosition(ofOne.front());
  for (Task* waited : {laterOfTwo, laterUnkeyed}) {
    EXPECT_GT(RunPosition(waited), firstOfOne);
    EXPECT_LE(RunPosition(waited) - firstOfOne, kBatch + 1) << "waited longer than one batch";
  }
}

TEST_F(ThreadPoolTest, AClaimedItemRunsOnTheScopesThreadFirstOfItsKey) {
  Init(2);
  const std::thread::id here = std::this_thread::get_id();
  Task* unscoped = NewTask(9);
  KeyedOrClaimed(unscoped);  // no scope: a worker runs it
  Gate busyKey;
  Task* holdsTwo = NewTask(2, &busyKey);
  Keyed(holdsTwo);
  ASSERT_TRUE(busyKey.AwaitArrivals(1));

  Task* claimed = NewTask(1);
  std::vector<Task*> behind, elsewhere;
  {
    TxThreadPool::ClaimScope scope;
    KeyedOrClaimed(claimed);
    // Until the scope runs it, the claimed item is pending, busy and first
    // of its key: the key's later items wait behind it.
    for (int i = 0; i < 2; ++i) {
      behind.push_back(NewTask(1));
      Keyed(behind.back());
    }
    elsewhere.push_back(NewTask(3));  // the scope holds its one claim
    KeyedOrClaimed(elsewhere.back());
    {
      TxThreadPool::ClaimScope inner;
      elsewhere.push_back(NewTask(2));  // a key a worker runs now
      KeyedOrClaimed(elsewhere.back());
    }
    EXPECT_EQ(pool_.getPendingWorkCount(1), 3u);
    EXPECT_EQ(pool_.getQueuedWorkCount(1), 3u);
    EXPECT_GE(pool_.getCurrentBusyThreadCount(), 2u);
    EXPECT_FALSE(claimed->ran);
    for (Task* t : behind) EXPECT_FALSE(t->ran);
  }
  EXPECT_TRUE(claimed->ran);
  EXPECT_EQ(claimed->thread, here);
  busyKey.Open();
  Drain();
  EXPECT_EQ(overlaps_.load(), 0);
  EXPECT_EQ(Order(1), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Order(2), (std::vector<int>{0, 1}));
  for (Task* t : behind) EXPECT_NE(t->thread, here);
  for (Task* t : elsewhere) EXPECT_NE(t->thread, here);
  EXPECT_TRUE(unscoped->ran);
  EXPECT_NE(unscoped->thread, here);
  EXPECT_EQ(pool_.getPendingWorkCount(1), 0u);

  // A claimed item not run yet is discarded like a queued one.
  Task* dropped = NewTask(4);
  {
    TxThreadPool::ClaimScope scope;
    KeyedOrClaimed(dropped);
    EXPECT_EQ(pool_.forceDiscardQueuedWorkers(4), std::vector<void*>{dropped});
    EXPECT_EQ(pool_.getPendingWorkCount(4), 0u);
  }
  EXPECT_FALSE(dropped->ran);
  EXPECT_EQ(pool_.getCurrentBusyThreadCount(), 0u);
  Drain();
}

// The workers a pool keeps when idle: none when started on demand, the
// prestarted one otherwise.
struct IdleCase {
  const char* what;
  int prestart;
  size_t kept;
};

class ThreadPoolIdleTest : public ThreadPoolTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(ThreadPoolIdleTest, IdleWorkersSleepAndEndAfterTheIdleLimitAndComeBackForWork) {
  Init(4, GetParam().prestart);
  pool_.setIdleLimit(std::chrono::minutes(1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first burst" : "after the workers ended");
    Gate gate;
    std::vector<Task*> burst;
    for (int i = 0; i < 4; ++i) {
      burst.push_back(NewTask(100 + i, &gate));
      Keyed(burst.back());
    }
    ASSERT_TRUE(gate.AwaitArrivals(4));
    EXPECT_EQ(pool_.getThreadCount(), 4u);
    gate.Open();
    Drain();
    for (Task* t : burst) EXPECT_TRUE(t->ran);

    // Idle, every worker sleeps (none spins) and stays until the limit.
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      const std::vector<char> states = PoolThreadStates();
      if (states.size() == 4 && std::count(states.begin(), states.end(), 'S') == 4) break;
      ASSERT_LT(std::chrono::steady_clock::now(), guard)
          << "workers did not all sleep: " << std::string(states.begin(), states.end());
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pool_.getThreadCount(), 4u);
    AwaitThreadsAfterIdleSteps(GetParam().kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Kept, ThreadPoolIdleTest,
                         ::testing::Values(IdleCase{"OnDemand", 0, 0}, IdleCase{"Prestarted", 1, 1}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           return std::string(info.param.what);
                         });

// The worker an item needs is started while the submitting thread is out
// of the pool's lock; here the worker reaches its idle limit in that window
// (held open by the pool's test hook), in an on-demand pool with no other
// worker. Keyed or not, the item runs without a further submission.
class ThreadPoolStartWindowTest : public ThreadPoolTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    TxThreadPool::SetWorkerStartedHookForTest(nullptr);
    held_ = nullptr;
    ThreadPoolTest::TearDown();
  }

  // Submits item with the window held open: until the item ran or its
  // worker ended, the clock steps past the idle limit whenever the worker
  // sleeps.
  void SubmitHoldingTheWindow(Task* item) {
    held_ = this;
    item_ = item;
    TxThreadPool::SetWorkerStartedHookForTest(&HoldWindow);
    if (GetParam()) {
      Keyed(item);
    } else {
      Unkeyed(item);
    }
    TxThreadPool::SetWorkerStartedHookForTest(nullptr);
  }

  static void HoldWindow() {
    ThreadPoolStartWindowTest* self = held_;
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (!self->item_->ran && self->pool_.getThreadCount() != 0 &&
           std::chrono::steady_clock::now() < guard) {
      if (PoolThreadStates() == std::vector<char>{'S'}) self->clock_.Advance(61s);
      std::this_thread::sleep_for(1ms);
    }
    self->windowThreads_ = self->pool_.getThreadCount();
  }

  static inline ThreadPoolStartWindowTest* held_ = nullptr;
  Task* item_ = nullptr;
  size_t windowThreads_ = 0;
};

TEST_P(ThreadPoolStartWindowTest, AnItemRunsThoughItsWorkerWentIdleWhileItStarted) {
  Init(1);
  pool_.setIdleLimit(std::chrono::minutes(1));
  Task* item = NewTask(7);
  SubmitHoldingTheWindow(item);
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!item->ran && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(item->ran) << "workers at the window's end: " << windowThreads_
                         << ", items queued: " << pool_.getTotalWorkerListCount();
}

INSTANTIATE_TEST_SUITE_P(Items, ThreadPoolStartWindowTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Keyed" : "Unkeyed");
                         });

TEST_F(ThreadPoolTest, WaitForKeyDrainEndsWhenTheKeysLastItemFinishesOrAtTheLimit) {
  Init(2);
  Gate gate;
  Keyed(NewTask(5, &gate));
  Keyed(NewTask(5));
  ASSERT_TRUE(gate.AwaitArrivals(1));

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = pool_.waitForKeyDrain(5, 10s) ? 1 : 0; });
  AwaitWaiters(1);
  clock_.Advance(9s);
  EXPECT_EQ(result.load(), -1);
  gate.Open();  // no clock step: the key's last item ends the wait
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(pool_.getPendingWorkCount(5), 0u);
  EXPECT_TRUE(pool_.waitForKeyDrain(6, 10s)) << "a key without items";

  Gate never;
  Keyed(NewTask(7, &never));
  ASSERT_TRUE(never.AwaitArrivals(1));
  std::thread limited([&] { result = pool_.waitForKeyDrain(7, 10s) ? 1 : 0; });
  AwaitWaiters(1);
  clock_.Advance(10s);
  limited.join();
  EXPECT_EQ(result.load(), 0);
  never.Open();
  Drain();
}

TEST(ThreadPoolSetupTest, RefusesBadSetupAndWorkBeforeInit) {
  TxThreadPool pool;
  EXPECT_TRUE(pool.doWork([](void*) -> void* { return nullptr; }, nullptr).IsError());
  EXPECT_TRUE(pool.initThreadPool("Bad", 200, 0, 0, 0).IsError());
  ASSERT_FALSE(pool.initThreadPool("Good", 100, 1, 3, 1).IsError());
  EXPECT_EQ(pool.getName(), "Good");
  EXPECT_TRUE(pool.initThreadPool("Again", 100, 1, 3, 1).IsError());
  EXPECT_TRUE(pool.doWork(nullptr, nullptr).IsError());
}
