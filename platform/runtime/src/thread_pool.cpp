#include "runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "entry_queue.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"

namespace txpool {

// The items of one key. Its token is in the ready list while `scheduled`;
// at most one of its items runs (`running`).
struct KeyState {
  explicit KeyState(uint64_t k) : key(k) {}
  uint64_t key;
  EntryQueue waiting;
  bool scheduled = false;
  bool running = false;

  bool Idle() const { return waiting.empty() && !scheduled && !running; }
};

}  // namespace txpool

namespace {

using txpool::Entry;
using txpool::EntryQueue;
using txpool::KeyState;
using txpool::SegmentCache;

// Where one sleeping worker waits. Each worker has its own, so a wake-up is
// one targeted release with no shared condition variable in the way.
struct Parker {
  std::binary_semaphore wake{0};
  Parker* next = nullptr;  // next sleeper on the pool's stack
};

// Idle key states kept for reuse before they are swept from the map.
constexpr size_t kIdleKeySweep = 256;
// Fewest emptied queue segments kept for reuse.
constexpr size_t kMinCachedSegments = 64;

// What a worker thread is doing: its pool and the key of its running item.
// Lives on the worker's stack; reached through one thread-local pointer so
// the per-item path touches no thread-local storage.
struct WorkerContext {
  const void* pool = nullptr;
  bool keyed = false;
  uint64_t key = 0;
};
thread_local const WorkerContext* tlWorker = nullptr;

bool IsWorkerOf(const void* pool) { return tlWorker != nullptr && tlWorker->pool == pool; }

}  // namespace

struct TxThreadPool::Impl {
  mutable std::mutex mu;            // guards every field below
  std::condition_variable drainCv;  // waitForAllThreads waits here for quiet

  std::string name;
  bool initialised = false;
  bool accepting = false;
  bool nameThreads = false;
  size_t maxThreads = 0;

  SegmentCache segments{kMinCachedSegments};
  EntryQueue ready;            // unkeyed items and key tokens, in start order
  size_t queued = 0;           // items not started, keyed and unkeyed
  size_t busy = 0;             // workers running an item
  size_t threads = 0;          // workers alive or being started
  Parker* sleepers = nullptr;  // workers asleep, not yet woken (a stack)
  size_t idle = 0;             // workers on the sleepers stack
  size_t waking = 0;           // workers woken and not yet back under mu
  size_t drainWaiters = 0;
  uint64_t epoch = 0;          // workers of an older epoch end
  bool shuttingDown = false;   // every worker ends

  std::unordered_map<uint64_t, KeyState*> keys;
  size_t idleKeys = 0;

  std::vector<std::thread> workers;
  // Every parker made; freed only with the pool, since a waker may still be
  // inside release() when its worker ends. Those of ended workers are
  // spare and serve new workers.
  std::vector<std::unique_ptr<Parker>> parkers;
  std::vector<Parker*> spareParkers;

  ~Impl();

  void Clear(EntryQueue& queue);
  void NoteIdleKey();
  void DropQueued();
  void NotifyIfQuiet();
  // Takes one sleeper off the stack; the caller releases it after leaving mu.
  Parker* TakeSleeper();
  // Takes every sleeper (for ending workers); release each after leaving mu.
  Parker* TakeAllSleepers();
  static void Release(Parker* chain);
  CZuError Submit(bool keyed, uint64_t key, WorkBody body, void* arg, WorkCallback callback);
  // Starts n workers of workerEpoch reserved under mu (threads already
  // counts them); returns how many could not be started, after taking them
  // off the count.
  size_t StartWorkers(size_t n, uint64_t workerEpoch, std::error_code* failure);
  void StartNeededWorkers();
  bool Running(uint64_t myEpoch) const { return myEpoch == epoch && !shuttingDown; }
  void WorkerMain(uint64_t myEpoch, Parker* parker);
  void Run(const Entry& work, const KeyState* ks, WorkerContext& context);
  void EndWorkers(std::unique_lock<std::mutex>& lock, bool everyone);
  static void Join(std::vector<std::thread>& old);
};

TxThreadPool::Impl::~Impl() {
  Clear(ready);
  for (auto& entry : keys) {
    Clear(entry.second->waiting);
    delete entry.second;
  }
}

void TxThreadPool::Impl::Clear(EntryQueue& queue) {
  while (!queue.empty()) (void)queue.Pop(segments);
}

void TxThreadPool::Impl::NoteIdleKey() {
  if (++idleKeys <= kIdleKeySweep) return;
  for (auto it = keys.begin(); it != keys.end();) {
    if (it->second->Idle()) {
      delete it->second;
      it = keys.erase(it);
    } else {
      ++it;
    }
  }
  idleKeys = 0;
}

void TxThreadPool::Impl::DropQueued() {
  std::vector<Entry> tokens;
  while (!ready.empty()) {
    Entry entry = ready.Pop(segments);
    if (entry.TokenKey() != nullptr) tokens.push_back(entry);
  }
  for (const Entry& token : tokens) ready.Push(token, segments);
  for (auto& entry : keys) {
    KeyState* ks = entry.second;
    bool wasIdle = ks->Idle();
    Clear(ks->waiting);
    if (!wasIdle && ks->Idle()) ++idleKeys;
  }
  queued = 0;
}

void TxThreadPool::Impl::NotifyIfQuiet() {
  if (drainWaiters > 0 && busy == 0 && queued == 0) drainCv.notify_all();
}

Parker* TxThreadPool::Impl::TakeSleeper() {
  Parker* p = sleepers;
  sleepers = p->next;
  p->next = nullptr;
  --idle;
  ++waking;
  return p;
}

Parker* TxThreadPool::Impl::TakeAllSleepers() {
  Parker* chain = sleepers;
  sleepers = nullptr;
  waking += idle;
  idle = 0;
  return chain;
}

void TxThreadPool::Impl::Release(Parker* chain) {
  while (chain != nullptr) {
    Parker* next = chain->next;
    chain->wake.release();
    chain = next;
  }
}

size_t TxThreadPool::Impl::StartWorkers(size_t n, uint64_t workerEpoch,
                                        std::error_code* failure) {
  size_t failed = 0;
  for (size_t i = 0; i < n; ++i) {
    Parker* parker = nullptr;
    {
      std::lock_guard<std::mutex> guard(mu);
      if (spareParkers.empty()) {
        parkers.push_back(std::make_unique<Parker>());
        spareParkers.push_back(parkers.back().get());
      }
      parker = spareParkers.back();
      spareParkers.pop_back();
    }
    try {
      std::thread worker(&Impl::WorkerMain, this, workerEpoch, parker);
      std::lock_guard<std::mutex> guard(mu);
      workers.push_back(std::move(worker));
    } catch (const std::system_error& e) {
      if (failure != nullptr) *failure = e.code();
      ++failed;
      std::lock_guard<std::mutex> guard(mu);
      spareParkers.push_back(parker);
    }
  }
  if (failed > 0) {
    std::lock_guard<std::mutex> guard(mu);
    threads -= failed;
  }
  return failed;
}

void TxThreadPool::Impl::StartNeededWorkers() {
  size_t wanted = 0;
  uint64_t workerEpoch = 0;
  {
    std::lock_guard<std::mutex> guard(mu);
    if (queued == 0) return;
    while (ready.size() > idle + waking + wanted && threads < maxThreads) {
      ++threads;
      ++wanted;
    }
    workerEpoch = epoch;
  }
  if (wanted > 0) (void)StartWorkers(wanted, workerEpoch, nullptr);
}

CZuError TxThreadPool::Impl::Submit(bool keyed, uint64_t key, WorkBody body, void* arg,
                                    WorkCallback callback) {
  if (body == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Null work body");
  std::unique_lock<std::mutex> lock(mu);
  if (!accepting) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Thread pool [%s] does not accept work",
                                   name.c_str());
  }
  // A worker the new entry needs is started before the item is queued, so
  // that an item is never left queued in a pool without workers.
  KeyState* ks = nullptr;
  if (keyed) {
    auto it = keys.find(key);
    if (it != keys.end()) ks = it->second;
  }
  bool makesEntry = ks == nullptr || (!ks->scheduled && !ks->running);
  if (makesEntry && ready.size() + 1 > idle + waking && threads < maxThreads) {
    ++threads;
    uint64_t workerEpoch = epoch;
    lock.unlock();
    std::error_code failure;
    bool started = StartWorkers(1, workerEpoch, &failure) == 0;
    lock.lock();
    if (!started && threads == 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, failure.value(),
                                     "Failed to start a worker of thread pool [%s]: %s",
                                     name.c_str(), failure.message().c_str());
    }
    if (!accepting) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Thread pool [%s] does not accept work",
                                     name.c_str());
    }
    ks = nullptr;  // the key table may have changed meanwhile
  }

  Entry item{body, arg, callback};
  bool pushed = true;
  if (keyed) {
    bool fresh = false;
    if (ks == nullptr) {
      KeyState*& slot = keys[key];
      fresh = slot == nullptr;
      if (fresh) slot = new KeyState(key);
      ks = slot;
    }
    if (!fresh && ks->Idle()) --idleKeys;  // counted when it went idle
    ks->waiting.Push(item, segments);
    pushed = !ks->scheduled && !ks->running;
    if (pushed) {
      ks->scheduled = true;
      ready.Push(Entry::Token(ks), segments);
    }
  } else {
    ready.Push(item, segments);
  }
  ++queued;
  // Wake a sleeper only when the entries outnumber the workers already
  // woken; each worker keeps taking entries until the list is empty.
  Parker* wake = pushed && sleepers != nullptr && ready.size() > waking ? TakeSleeper() : nullptr;
  lock.unlock();
  if (wake != nullptr) wake->wake.release();
  return CZuError::Success();
}

void TxThreadPool::Impl::Run(const Entry& work, const KeyState* ks, WorkerContext& context) {
  context.keyed = ks != nullptr;
  context.key = ks != nullptr ? ks->key : 0;
  try {
    void* result = work.body(work.arg);
    if (work.callback != nullptr) work.callback(work.arg, result);
  } catch (...) {
    EvDebug log(nullptr);
    log.error("A work item of thread pool [%s] ended with an exception", name.c_str());
  }
  context.keyed = false;
}

void TxThreadPool::Impl::WorkerMain(uint64_t myEpoch, Parker* parker) {
  WorkerContext context;
  context.pool = this;
  tlWorker = &context;
  std::unique_lock<std::mutex> lock(mu);
  if (nameThreads) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    while (ready.empty() && Running(myEpoch)) {
      parker->next = sleepers;
      sleepers = parker;
      ++idle;
      lock.unlock();
      parker->wake.acquire();
      lock.lock();
      --waking;  // the waker took this worker off the stack
    }
    if (!Running(myEpoch)) break;
    Entry work = ready.Pop(segments);
    KeyState* ks = work.TokenKey();
    if (ks != nullptr) {
      ks->scheduled = false;
      if (ks->waiting.empty()) {
        // Its items were discarded after the token was queued.
        NoteIdleKey();
        continue;
      }
      work = ks->waiting.Pop(segments);
      ks->running = true;
    }
    --queued;
    ++busy;
    // More entries than workers on their way: bring another one in.
    Parker* wake = sleepers != nullptr && ready.size() > waking ? TakeSleeper() : nullptr;
    lock.unlock();
    if (wake != nullptr) wake->wake.release();
    Run(work, ks, context);
    lock.lock();
    --busy;
    if (ks != nullptr) {
      ks->running = false;
      if (!ks->waiting.empty()) {
        ks->scheduled = true;
        ready.Push(Entry::Token(ks), segments);
      } else {
        NoteIdleKey();
      }
    }
    NotifyIfQuiet();
  }
  --threads;
  // Its semaphore is at zero: every release it got was taken by acquire.
  spareParkers.push_back(parker);
  tlWorker = nullptr;
}

void TxThreadPool::Impl::EndWorkers(std::unique_lock<std::mutex>& lock, bool everyone) {
  // Bumping the epoch and taking the thread list in one step: every worker
  // taken was started before the bump and ends; later ones are not joined.
  if (everyone) {
    shuttingDown = true;
  } else {
    ++epoch;
  }
  std::vector<std::thread> old;
  old.swap(workers);
  Parker* chain = TakeAllSleepers();
  lock.unlock();
  Release(chain);
  Join(old);
}

void TxThreadPool::Impl::Join(std::vector<std::thread>& old) {
  for (std::thread& t : old) {
    if (t.joinable()) t.join();
  }
  old.clear();
}

// TxThreadPool ---------------------------------------------------------------

TxThreadPool::TxThreadPool() : impl_(std::make_unique<Impl>()) {}

TxThreadPool::~TxThreadPool() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->accepting = false;
  impl_->DropQueued();
  impl_->EndWorkers(lock, true);
}

CZuError TxThreadPool::initThreadPool(const std::string& name, int queueHint, int prestart,
                                      int maxThreads, int nameThreads) {
  uint64_t workerEpoch = 0;
  {
    std::lock_guard<std::mutex> guard(impl_->mu);
    if (impl_->initialised) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Thread pool [%s] is already initialised",
                                     impl_->name.c_str());
    }
    if (maxThreads < 1) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid maximum of threads [%d] for pool [%s]",
                                     maxThreads, name.c_str());
    }
    impl_->name = name;
    impl_->maxThreads = static_cast<size_t>(maxThreads);
    impl_->nameThreads = nameThreads != 0;
    size_t hint = static_cast<size_t>(std::max(queueHint, 0));
    impl_->segments.SetLimit(
        std::max(kMinCachedSegments, (hint + txpool::kSegmentEntries - 1) / txpool::kSegmentEntries));
    impl_->initialised = true;
    impl_->accepting = true;
    if (prestart == 0) return CZuError::Success();
    ++impl_->threads;
    workerEpoch = impl_->epoch;
  }
  std::error_code failure;
  if (impl_->StartWorkers(1, workerEpoch, &failure) == 0) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, failure.value(),
                                 "Failed to start a worker of thread pool [%s]: %s", name.c_str(),
                                 failure.message().c_str());
}

CZuError TxThreadPool::doWork(WorkBody body, void* arg) {
  return impl_->Submit(false, 0, body, arg, nullptr);
}

CZuError TxThreadPool::doWork(uint64_t key, WorkBody body, void* arg, WorkCallback callback) {
  return impl_->Submit(true, key, body, arg, callback);
}

size_t TxThreadPool::getPendingWorkCount(uint64_t key) const {
  const WorkerContext* self = tlWorker;
  if (self != nullptr && self->pool == impl_.get() && self->keyed && self->key == key) return 0;
  std::lock_guard<std::mutex> guard(impl_->mu);
  auto it = impl_->keys.find(key);
  if (it == impl_->keys.end()) return 0;
  return it->second->waiting.size() + (it->second->running ? 1 : 0);
}

size_t TxThreadPool::getQueuedWorkCount(uint64_t key) const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  auto it = impl_->keys.find(key);
  return it == impl_->keys.end() ? 0 : it->second->waiting.size();
}

size_t TxThreadPool::getCurrentBusyThreadCount() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->busy;
}

size_t TxThreadPool::getTotalWorkerListCount() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->queued;
}

bool TxThreadPool::waitForAllThreads(bool stopAccepting, bool waitForQueued, bool endThreads,
                                     int limitSeconds) {
  if (IsWorkerOf(impl_.get())) return false;
  runtime::TimePoint deadline = limitSeconds < 0
                                    ? runtime::kNoDeadline
                                    : runtime::DeadlineAfter(std::chrono::seconds(limitSeconds));
  Impl& p = *impl_;
  std::unique_lock<std::mutex> lock(p.mu);
  if (stopAccepting) p.accepting = false;
  if (!waitForQueued) p.DropQueued();
  ++p.drainWaiters;
  bool quiet = runtime::WaitUntil(lock, p.drainCv, deadline,
                                  [&p] { return p.busy == 0 && p.queued == 0; });
  --p.drainWaiters;
  if (!quiet) return false;
  if (!endThreads) return true;
  p.EndWorkers(lock, false);
  // Items accepted while the workers ended need workers again.
  p.StartNeededWorkers();
  return true;
}

std::vector<void*> TxThreadPool::forceDiscardQueuedWorkers(uint64_t key) {
  std::vector<void*> args;
  std::lock_guard<std::mutex> guard(impl_->mu);
  auto it = impl_->keys.find(key);
  if (it == impl_->keys.end()) return args;
  KeyState* ks = it->second;
  if (ks->Idle()) return args;
  args.reserve(ks->waiting.size());
  while (!ks->waiting.empty()) args.push_back(ks->waiting.Pop(impl_->segments).arg);
  impl_->queued -= args.size();
  if (ks->Idle()) impl_->NoteIdleKey();
  impl_->NotifyIfQuiet();
  return args;
}

std::string TxThreadPool::getName() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->name;
}
