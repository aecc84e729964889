// Throughput of tiny work items through TxThreadPool, keyed (16 keys) and
// unkeyed, against two pools of one mutex and one condition variable with
// the same number of threads: an unkeyed one (one FIFO of items) for the
// unkeyed figure, and a keyed one with the same rules as TxThreadPool's
// keyed items (a FIFO per key, a FIFO of keys ready to run, one item of a
// key at a time) for the keyed figure. Both baselines wake a worker only
// when one is idle, as a real pool does.
//
// Held queue (the ratios): each round first occupies every worker with a
// blocking item, queues a batch, releases the workers and times from the
// first queued item until the pool has drained. Every pool thus meets the
// same full queue, whatever the scheduler does; the median round counts.
// Streaming (for information): one producer queues while the workers run;
// this depends heavily on when sleeping workers get woken and varies a lot
// from run to run on shared machines; the best round counts.
//
// Figures: keyed_vs_keyed_mutex and unkeyed_vs_baseline (held queue) are the
// aims; the keyed pool against the unkeyed baseline and the streaming
// ratios are information.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "runtime/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeldBatch = 4000;
constexpr int kHeldRounds = 300;
constexpr int kStreamItems = 200000;
constexpr int kStreamRounds = 5;
constexpr uint64_t kKeys = 16;

// The work of one item: a few arithmetic steps on its own slot.
void* Tiny(void* arg) {
  uint64_t* slot = static_cast<uint64_t*>(arg);
  uint64_t x = *slot;
  for (int i = 0; i < 8; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  *slot = x;
  return nullptr;
}

// Holds the workers that pass it until Open.
class Gate {
 public:
  static void* Pass(void* gate) {
    Gate* g = static_cast<Gate*>(gate);
    std::unique_lock<std::mutex> lock(g->mu_);
    ++g->arrived_;
    g->cv_.notify_all();
    g->cv_.wait(lock, [g] { return g->open_; });
    return nullptr;
  }
  void AwaitArrivals(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards arrived_ and open_
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

using Item = std::pair<void* (*)(void*), void*>;

// The unkeyed baseline: one mutex, one condition variable, one queue.
class BaselinePool {
 public:
  explicit BaselinePool(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
  }
  ~BaselinePool() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  void Submit(void* (*body)(void*), void* arg) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      queue_.emplace_back(body, arg);
      ++pending_;
      wake = idle_ > 0;
    }
    if (wake) cv_.notify_one();
  }
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    doneCv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (!stop_ && queue_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (stop_) return;
      auto item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      item.first(item.second);
      lock.lock();
      if (--pending_ == 0) doneCv_.notify_all();
    }
  }

  std::mutex mu_;  // guards queue_, pending_, idle_ and stop_
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::deque<Item> queue_;
  size_t pending_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The keyed baseline: one mutex and one condition variable, a FIFO per key
// and a FIFO of keys whose next item may start; at most one item of a key
// runs, and a key that still has items goes to the back of the ready FIFO
// after each one.
class KeyedMutexPool {
 public:
  explicit KeyedMutexPool(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
  }
  ~KeyedMutexPool() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  void Submit(uint64_t key, void* (*body)(void*), void* arg) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      KeyQueue& k = keys_[key];
      k.items.emplace_back(body, arg);
      ++pending_;
      if (!k.running && !k.ready) {
        k.ready = true;
        ready_.push_back(&k);
        wake = idle_ > 0;
      }
    }
    if (wake) cv_.notify_one();
  }
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    doneCv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  struct KeyQueue {
    std::deque<Item> items;
    bool ready = false;    // in ready_
    bool running = false;  // one of its items runs
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (!stop_ && ready_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (stop_) return;
      KeyQueue* k = ready_.front();
      ready_.pop_front();
      k->ready = false;
      k->running = true;
      Item item = k->items.front();
      k->items.pop_front();
      lock.unlock();
      item.first(item.second);
      lock.lock();
      k->running = false;
      if (!k->items.empty()) {
        k->ready = true;
        ready_.push_back(k);
        if (idle_ > 0) cv_.notify_one();
      }
      if (--pending_ == 0) doneCv_.notify_all();
    }
  }

  std::mutex mu_;  // guards keys_, ready_, pending_, idle_ and stop_
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::unordered_map<uint64_t, KeyQueue> keys_;
  std::deque<KeyQueue*> ready_;
  size_t pending_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

enum Variant { kBaseline = 0, kKeyedMutex = 1, kKeyed = 2, kUnkeyed = 3, kVariants = 4 };

struct Bench {
  int threads;
  BaselinePool baseline;
  KeyedMutexPool keyedMutex;
  TxThreadPool pool;
  std::vector<uint64_t> slots;

  explicit Bench(int n) : threads(n), baseline(n), keyedMutex(n), slots(kStreamItems, 1) {}

  void Submit(Variant v, int i) {
    switch (v) {
      case kBaseline:
        baseline.Submit(&Tiny, &slots[i]);
        break;
      case kKeyedMutex:
        keyedMutex.Submit(i % kKeys, &Tiny, &slots[i]);
        break;
      case kKeyed:
        (void)pool.doWork(i % kKeys, &Tiny, &slots[i], nullptr);
        break;
      case kUnkeyed:
        (void)pool.doWork(&Tiny, &slots[i]);
        break;
      case kVariants:
        break;
    }
  }

  void Drain(Variant v) {
    if (v == kBaseline) {
      baseline.Drain();
    } else if (v == kKeyedMutex) {
      keyedMutex.Drain();
    } else if (!pool.waitForAllThreads(false, true, false, -1)) {
      std::fprintf(stderr, "drain failed\n");
    }
  }

  // One held-queue round; items per second.
  double HeldRound(Variant v) {
    Gate gate;
    for (int i = 0; i < threads; ++i) {
      if (v == kBaseline) {
        baseline.Submit(&Gate::Pass, &gate);
      } else if (v == kKeyedMutex) {
        // One gate item per key of its own, so each holds one worker.
        keyedMutex.Submit(kKeys + static_cast<uint64_t>(i), &Gate::Pass, &gate);
      } else {
        (void)pool.doWork(&Gate::Pass, &gate);
      }
    }
    gate.AwaitArrivals(threads);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kHeldBatch; ++i) Submit(v, i);
    gate.Open();
    Drain(v);
    std::chrono::duration<double> took = Clock::now() - start;
    return kHeldBatch / took.count();
  }

  // One streaming round; items per second.
  double StreamRound(Variant v) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kStreamItems; ++i) Submit(v, i);
    Drain(v);
    std::chrono::duration<double> took = Clock::now() - start;
    return kStreamItems / took.count();
  }
};

}  // namespace

int main() {
  using benchsupport::PrintFigure;
  using benchsupport::Ratio;
  int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  Bench bench(threads);
  if (bench.pool.initThreadPool("BenchPool", 200, 1, threads, 1).IsError()) {
    std::fprintf(stderr, "pool init failed\n");
    return 1;
  }
  const Variant variants[] = {kBaseline, kKeyedMutex, kKeyed, kUnkeyed};

  double streaming[kVariants] = {0, 0, 0, 0};
  for (int round = 0; round < kStreamRounds; ++round) {
    for (Variant v : variants) streaming[v] = std::max(streaming[v], bench.StreamRound(v));
  }
  std::vector<double> held[kVariants];
  for (int round = 0; round < kHeldRounds; ++round) {
    for (Variant v : variants) held[v].push_back(bench.HeldRound(v));
  }
  double heldMedian[kVariants];
  for (Variant v : variants) heldMedian[v] = benchsupport::Median(held[v]);

  std::printf("threads=%d keys=%llu\n", threads, static_cast<unsigned long long>(kKeys));
  std::printf("streaming (best of %d x %d items): baseline=%.0f keyed_mutex=%.0f keyed=%.0f "
              "unkeyed=%.0f items/s\n",
              kStreamRounds, kStreamItems, streaming[kBaseline], streaming[kKeyedMutex],
              streaming[kKeyed], streaming[kUnkeyed]);
  PrintFigure("streaming_keyed_vs_keyed_mutex", Ratio(streaming[kKeyed], streaming[kKeyedMutex]), 3);
  PrintFigure("streaming_keyed_vs_baseline", Ratio(streaming[kKeyed], streaming[kBaseline]), 3);
  PrintFigure("streaming_unkeyed_vs_baseline", Ratio(streaming[kUnkeyed], streaming[kBaseline]), 3);
  std::printf("held queue (median of %d x %d items): baseline=%.0f keyed_mutex=%.0f keyed=%.0f "
              "unkeyed=%.0f items/s\n",
              kHeldRounds, kHeldBatch, heldMedian[kBaseline], heldMedian[kKeyedMutex],
              heldMedian[kKeyed], heldMedian[kUnkeyed]);
  PrintFigure("keyed_mutex_vs_baseline", Ratio(heldMedian[kKeyedMutex], heldMedian[kBaseline]), 3);
  PrintFigure("keyed_vs_baseline", Ratio(heldMedian[kKeyed], heldMedian[kBaseline]), 3);
  PrintFigure("keyed_vs_keyed_mutex", Ratio(heldMedian[kKeyed], heldMedian[kKeyedMutex]), 3);
  PrintFigure("unkeyed_vs_baseline", Ratio(heldMedian[kUnkeyed], heldMedian[kBaseline]), 3);
  return 0;
}
