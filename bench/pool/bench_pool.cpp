// Throughput of tiny work items through TxThreadPool, keyed (16 keys) and
// unkeyed, against a minimal mutex-and-condition-variable pool with the same
// number of threads.
//
// Held queue (the ratios): each round first occupies every worker with a
// blocking item, queues a batch, releases the workers and times from the
// first queued item until the pool has drained. Every pool thus meets the
// same full queue, whatever the scheduler does; the median round counts.
// Streaming (for information): one producer queues while the workers run;
// this depends heavily on when sleeping workers get woken and varies a lot
// from run to run on shared machines; the best round counts.
//
// The last two lines are the held-queue ratios to the baseline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// The baseline: one mutex, one condition variable, one queue.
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
    {
      std::lock_guard<std::mutex> guard(mu_);
      queue_.emplace_back(body, arg);
      ++pending_;
    }
    cv_.notify_one();
  }
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    doneCv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto item = queue_.front();
      queue_.pop_front();
      lock.unlock();
      item.first(item.second);
      lock.lock();
      if (--pending_ == 0) doneCv_.notify_all();
    }
  }

  std::mutex mu_;  // guards queue_, pending_ and stop_
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::deque<std::pair<void* (*)(void*), void*>> queue_;
  size_t pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

enum Variant { kBaseline = 0, kKeyed = 1, kUnkeyed = 2 };

struct Bench {
  int threads;
  BaselinePool baseline;
  TxThreadPool pool;
  std::vector<uint64_t> slots;

  explicit Bench(int n) : threads(n), baseline(n), slots(kStreamItems, 1) {}

  void Submit(Variant v, int i) {
    switch (v) {
      case kBaseline:
        baseline.Submit(&Tiny, &slots[i]);
        break;
      case kKeyed:
        (void)pool.doWork(i % kKeys, &Tiny, &slots[i], nullptr);
        break;
      case kUnkeyed:
        (void)pool.doWork(&Tiny, &slots[i]);
        break;
    }
  }

  void Drain(Variant v) {
    if (v == kBaseline) {
      baseline.Drain();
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  Bench bench(threads);
  if (bench.pool.initThreadPool("BenchPool", 200, 1, threads, 1).IsError()) {
    std::fprintf(stderr, "pool init failed\n");
    return 1;
  }
  const Variant variants[] = {kBaseline, kKeyed, kUnkeyed};

  double streaming[3] = {0, 0, 0};
  for (int round = 0; round < kStreamRounds; ++round) {
    for (Variant v : variants) streaming[v] = std::max(streaming[v], bench.StreamRound(v));
  }
  std::vector<double> held[3];
  for (int round = 0; round < kHeldRounds; ++round) {
    for (Variant v : variants) held[v].push_back(bench.HeldRound(v));
  }
  double heldMedian[3];
  for (Variant v : variants) heldMedian[v] = Median(held[v]);

  std::printf("threads=%d keys=%llu\n", threads, static_cast<unsigned long long>(kKeys));
  std::printf("streaming (best of %d x %d items): baseline=%.0f keyed=%.0f unkeyed=%.0f items/s\n",
              kStreamRounds, kStreamItems, streaming[kBaseline], streaming[kKeyed],
              streaming[kUnkeyed]);
  std::printf("streaming_keyed_vs_baseline=%.3f\n", streaming[kKeyed] / streaming[kBaseline]);
  std::printf("streaming_unkeyed_vs_baseline=%.3f\n", streaming[kUnkeyed] / streaming[kBaseline]);
  std::printf("held queue (median of %d x %d items): baseline=%.0f keyed=%.0f unkeyed=%.0f items/s\n",
              kHeldRounds, kHeldBatch, heldMedian[kBaseline], heldMedian[kKeyed],
              heldMedian[kUnkeyed]);
  std::printf("keyed_vs_baseline=%.3f\n", heldMedian[kKeyed] / heldMedian[kBaseline]);
  std::printf("unkeyed_vs_baseline=%.3f\n", heldMedian[kUnkeyed] / heldMedian[kBaseline]);
  return 0;
}
