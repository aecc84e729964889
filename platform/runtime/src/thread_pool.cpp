#include "runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "entry_queue.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"

namespace txpool {

// The items of one key. Its token is in the ready list while `scheduled`;
// while `owned`, one worker holds the key: it runs the key's items it took
// (its batch) one after another, and no other worker takes the key.
struct KeyState {
  explicit KeyState(uint64_t k) : key(k) {}
  uint64_t key;
  // Fields guarded by the pool's mutex.
  EntryQueue waiting;
  bool scheduled = false;
  bool owned = false;

  // The owner's batch: filled under the pool's mutex when the key is taken
  // and read by the owner, or by a discard under the pool's mutex, after
  // they agree through `progress` on who has which item.
  Entry batch[TxThreadPool::kKeyBatchItems];
  // In one word, changed by compare-and-swap: the next item of the batch
  // to start, one past its last item, and whether one of the key's items
  // runs now. The owner starts the next item without the pool's mutex; a
  // discard cuts the batch short under it.
  std::atomic<uint64_t> progress{0};

  static uint64_t Pack(uint64_t next, uint64_t end, bool running) {
    return next | end << 16 | (running ? uint64_t{1} << 32 : 0);
  }
  static uint64_t Next(uint64_t p) { return p & 0xffff; }
  static uint64_t End(uint64_t p) { return p >> 16 & 0xffff; }
  static bool RunningNow(uint64_t p) { return (p >> 32) != 0; }

  // Pool mutex held. A key nobody owns has an empty batch.
  bool Idle() const { return waiting.empty() && !scheduled && !owned; }
  // Items of the batch not started.
  size_t BatchLeft() const {
    const uint64_t p = progress.load(std::memory_order_acquire);
    return End(p) - Next(p);
  }
  // Cuts the batch short; the arguments of its items not started, in order.
  void CutBatch(std::vector<void*>* args) {
    uint64_t p = progress.load(std::memory_order_acquire);
    while (!progress.compare_exchange_weak(p, Pack(Next(p), Next(p), RunningNow(p)),
                                           std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    }
    if (args == nullptr) return;
    for (uint64_t i = Next(p); i < End(p); ++i) args->push_back(batch[i].arg);
  }
};

}  // namespace txpool

namespace {

using txpool::Entry;
using txpool::EntryQueue;
using txpool::KeyState;
using txpool::SegmentCache;

// Where one idle worker waits: a condition variable of its own, so a
// wake-up reaches one worker, and the flag its waker sets (both under the
// pool's mutex).
struct Parker {
  std::condition_variable cv;
  bool woken = false;
  Parker* next = nullptr;  // next sleeper on the pool's stack
};

// Idle key states kept for reuse before they are swept from the map.
constexpr size_t kIdleKeySweep = 256;
// Key states found without the map: 2^kRecentKeyBits of them.
constexpr unsigned kRecentKeyBits = 6;
constexpr size_t kRecentKeys = size_t{1} << kRecentKeyBits;
// Fewest emptied queue segments kept for reuse.
constexpr size_t kMinCachedSegments = 64;
// How long a worker may stay idle before it ends, unless set otherwise.
constexpr runtime::Duration kDefaultIdleLimit = std::chrono::minutes(1);

// What a worker thread is doing: its pool and the key of its running item.
// Lives on the worker's stack; reached through one thread-local pointer so
// the per-item path touches no thread-local storage.
struct WorkerContext {
  const void* pool = nullptr;
  bool keyed = false;
  uint64_t key = 0;
};
thread_local const WorkerContext* tlWorker = nullptr;
// The innermost claim scope of this thread, or null.
thread_local TxThreadPool::ClaimScope* tlScope = nullptr;
// See TxThreadPool::SetWorkerStartedHookForTest.
std::atomic<void (*)()> gWorkerStartedHook{nullptr};

bool IsWorkerOf(const void* pool) { return tlWorker != nullptr && tlWorker->pool == pool; }

}  // namespace

// Hidden from the library's exports, so that calls among its members bind
// (and inline) within the library.
struct [[gnu::visibility("hidden")]] TxThreadPool::Impl {
  mutable std::mutex mu;  // guards every field below
  // What starting an unkeyed item touches, on a cache line of its own: not
  // on the mutex's, which threads waiting for it write while its holder
  // works here.
  alignas(64) EntryQueue ready;  // unkeyed items and key tokens, in start order
  Parker* sleepers = nullptr;    // workers asleep, not yet woken (a stack)
  size_t idle = 0;               // workers on the sleepers stack
  size_t waking = 0;             // workers woken and not yet back under mu

  std::condition_variable drainCv;  // waitForAllThreads waits here for quiet
  std::condition_variable keyCv;    // waitForKeyDrain waits here

  std::string name;
  bool initialised = false;
  bool accepting = false;
  bool nameThreads = false;
  size_t maxThreads = 0;
  size_t keepThreads = 0;  // idle workers that never end on their own
  runtime::Duration idleLimit = kDefaultIdleLimit;

  SegmentCache segments{kMinCachedSegments};
  // Items queued are those of the keys' queues and the unkeyed ones in the
  // ready list (see Queued). The items of a batch not started are counted
  // by their key only: a batch belongs to a busy worker, so with busy at 0
  // no item is left in one.
  size_t keyedQueued = 0;      // items in the keys' queues
  size_t tokens = 0;           // key tokens in the ready list
  size_t busy = 0;             // workers running an item or a batch
  size_t threads = 0;          // workers alive or being started
  size_t drainWaiters = 0;
  size_t keyWaiters = 0;
  uint64_t epoch = 0;          // workers of an older epoch end
  bool shuttingDown = false;   // every worker ends

  std::unordered_map<uint64_t, KeyState*> keys;
  size_t idleKeys = 0;
  // The states of recently queued keys, by a hash of the key, in front of
  // the map; emptied whenever states are swept from it.
  KeyState* recentKeys[kRecentKeys] = {};

  std::vector<std::thread> workers;
  // Workers that retired (detached themselves) and have not yet left
  // WorkerMain; the pool's end waits for them. Written under mu, read without.
  std::atomic<size_t> exiting{0};
  // Every parker made; freed only with the pool. Those of ended workers are
  // spare and serve new workers.
  std::vector<std::unique_ptr<Parker>> parkers;
  std::vector<Parker*> spareParkers;

  ~Impl();

  void Clear(EntryQueue& queue);
  // The state of key, or null; mu held.
  KeyState* FindKey(uint64_t key);
  void NoteIdleKey();
  void DropQueued();
  void NotifyIfQuiet();
  // Items queued and not started, outside the batches; mu held.
  size_t Queued() const { return keyedQueued + ready.size() - tokens; }
  // Unfinished items of ks; mu held.
  static size_t Pending(KeyState& ks);
  // Takes one sleeper off the stack and marks it woken; the caller notifies
  // it after leaving mu.
  Parker* TakeSleeper();
  // Takes every sleeper (for ending workers); notify each after leaving mu.
  std::vector<Parker*> TakeAllSleepers();
  static void Notify(const std::vector<Parker*>& taken);
  CZuError Submit(bool keyed, uint64_t key, WorkBody body, void* arg, WorkCallback callback,
                  ClaimScope* scope = nullptr);
  // Takes item (its last copy) out of the key's queue or the ready list
  // again; false when it is no longer queued. mu held.
  bool Withdraw(bool keyed, uint64_t key, const Entry& item);
  // Claims the item for scope when its key is idle (true); mu held.
  bool Claim(uint64_t key, const Entry& item, ClaimScope& scope);
  // Runs a claimed key's batch on the calling thread and gives the key
  // back; called without mu.
  void RunClaim(KeyState& ks);
  // Starts n workers of workerEpoch reserved under mu (threads already
  // counts them); returns how many could not be started, after taking them
  // off the count. One whose epoch ended meanwhile is joined at once, and
  // the workers still needed are started for the current epoch.
  size_t StartWorkers(size_t n, uint64_t workerEpoch, std::error_code* failure);
  void StartNeededWorkers();
  bool Running(uint64_t myEpoch) const { return myEpoch == epoch && !shuttingDown; }
  // Parks an idle worker until it is woken (true) or has been idle past
  // the limit while more than keepThreads workers live (false: it ends).
  bool Park(std::unique_lock<std::mutex>& lock, uint64_t myEpoch, Parker* parker);
  void Unstack(Parker* parker);
  void WorkerMain(uint64_t myEpoch, Parker* parker);
  // Claims the next items of ks after the first for the worker's batch;
  // mu held.
  void ClaimBatch(KeyState& ks);
  // The next item of the batch of ks, started: false (and nothing runs
  // any more) when the batch is done. Called without mu.
  bool NextOfBatch(KeyState& ks, Entry& work);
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

KeyState* TxThreadPool::Impl::FindKey(uint64_t key) {
  KeyState*& recent = recentKeys[(key * 0x9e3779b97f4a7c15ull) >> (64 - kRecentKeyBits)];
  if (recent != nullptr && recent->key == key) return recent;
  auto it = keys.find(key);
  if (it == keys.end()) return nullptr;
  recent = it->second;
  return recent;
}

void TxThreadPool::Impl::NoteIdleKey() {
  if (++idleKeys <= kIdleKeySweep) return;
  std::fill(std::begin(recentKeys), std::end(recentKeys), nullptr);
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

size_t TxThreadPool::Impl::Pending(KeyState& ks) {
  const uint64_t p = ks.progress.load(std::memory_order_acquire);
  return ks.waiting.size() + (KeyState::End(p) - KeyState::Next(p)) +
         (KeyState::RunningNow(p) ? 1 : 0);
}

void TxThreadPool::Impl::DropQueued() {
  // The key tokens stay (and so does their count).
  std::vector<Entry> keyTokens;
  keyTokens.reserve(tokens);
  while (!ready.empty()) {
    Entry entry = ready.Pop(segments);
    if (entry.TokenKey() != nullptr) keyTokens.push_back(entry);
  }
  for (const Entry& token : keyTokens) ready.Push(token, segments);
  for (auto& entry : keys) {
    KeyState* ks = entry.second;
    bool wasIdle = ks->Idle();
    ks->CutBatch(nullptr);
    Clear(ks->waiting);
    if (!wasIdle && ks->Idle()) ++idleKeys;
  }
  keyedQueued = 0;
  if (keyWaiters > 0) keyCv.notify_all();
}

void TxThreadPool::Impl::NotifyIfQuiet() {
  if (drainWaiters > 0 && busy == 0 && Queued() == 0) drainCv.notify_all();
}

Parker* TxThreadPool::Impl::TakeSleeper() {
  Parker* p = sleepers;
  sleepers = p->next;
  p->next = nullptr;
  p->woken = true;
  --idle;
  ++waking;
  return p;
}

std::vector<Parker*> TxThreadPool::Impl::TakeAllSleepers() {
  // Listed under mu: a woken worker (also one whose timed wait ended on its
  // own) may park again and relink itself before the caller tells them all.
  std::vector<Parker*> taken;
  taken.reserve(idle);
  for (Parker* p = sleepers; p != nullptr; p = p->next) {
    p->woken = true;
    taken.push_back(p);
  }
  for (Parker* p : taken) p->next = nullptr;
  sleepers = nullptr;
  waking += idle;
  idle = 0;
  return taken;
}

void TxThreadPool::Impl::Notify(const std::vector<Parker*>& taken) {
  for (Parker* p : taken) p->cv.notify_one();
}

void TxThreadPool::Impl::Unstack(Parker* parker) {
  for (Parker** link = &sleepers; *link != nullptr; link = &(*link)->next) {
    if (*link == parker) {
      *link = parker->next;
      parker->next = nullptr;
      --idle;
      return;
    }
  }
}

size_t TxThreadPool::Impl::StartWorkers(size_t n, uint64_t workerEpoch,
                                        std::error_code* failure) {
  size_t failed = 0;
  bool stale = false;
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
      parker->woken = false;
    }
    try {
      std::thread worker(&Impl::WorkerMain, this, workerEpoch, parker);
      std::unique_lock<std::mutex> lock(mu);
      if (Running(workerEpoch)) {
        workers.push_back(std::move(worker));
        continue;
      }
      // Its epoch ended while it started, after the end took the worker list
      // to join: it leaves at once and is joined here, not left finished in
      // the list; the work it was started for is looked at again below.
      lock.unlock();
      worker.join();
      stale = true;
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
  if (stale) StartNeededWorkers();
  return failed;
}

void TxThreadPool::Impl::StartNeededWorkers() {
  size_t wanted = 0;
  uint64_t workerEpoch = 0;
  {
    std::lock_guard<std::mutex> guard(mu);
    if (Queued() == 0) return;
    while (ready.size() > idle + waking + wanted && threads < maxThreads) {
      ++threads;
      ++wanted;
    }
    workerEpoch = epoch;
  }
  if (wanted > 0) (void)StartWorkers(wanted, workerEpoch, nullptr);
}

bool TxThreadPool::Impl::Claim(uint64_t key, const Entry& item, ClaimScope& scope) {
  KeyState* ks = FindKey(key);
  if (ks != nullptr && !ks->Idle()) return false;
  if (ks == nullptr) {
    KeyState*& slot = keys[key];
    slot = new KeyState(key);
    ks = slot;
  } else {
    --idleKeys;  // counted when it went idle
  }
  // Taken as a worker takes a key, with a batch of one not yet started;
  // busy until the scope's thread has run it.
  ks->owned = true;
  ks->batch[0] = item;
  ks->progress.store(KeyState::Pack(0, 1, false), std::memory_order_release);
  ++busy;
  scope.pool_ = this;
  scope.key_ = ks;
  return true;
}

void TxThreadPool::Impl::RunClaim(KeyState& ks) {
  WorkerContext context;
  context.pool = this;
  const WorkerContext* outer = tlWorker;
  tlWorker = &context;
  Entry work;
  while (NextOfBatch(ks, work)) Run(work, &ks, context);
  tlWorker = outer;
  std::unique_lock<std::mutex> lock(mu);
  --busy;
  ks.owned = false;
  Parker* wake = nullptr;
  bool needsWorker = false;
  if (!ks.waiting.empty()) {
    // Items queued behind the claimed one go to the workers.
    ks.scheduled = true;
    ready.Push(Entry::Token(&ks), segments);
    ++tokens;
    wake = sleepers != nullptr && ready.size() > waking ? TakeSleeper() : nullptr;
    needsWorker = wake == nullptr;
  } else {
    NoteIdleKey();
    if (keyWaiters > 0) keyCv.notify_all();
  }
  NotifyIfQuiet();
  lock.unlock();
  if (wake != nullptr) wake->cv.notify_one();
  if (needsWorker) StartNeededWorkers();
}

CZuError TxThreadPool::Impl::Submit(bool keyed, uint64_t key, WorkBody body, void* arg,
                                    WorkCallback callback, ClaimScope* scope) {
  if (body == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Null work body");
  std::unique_lock<std::mutex> lock(mu);
  if (!accepting) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Thread pool [%s] does not accept work",
                                   name.c_str());
  }
  if (scope != nullptr && Claim(key, Entry{body, arg, callback}, *scope)) return CZuError::Success();
  // The item is queued before a worker it needs is started: the new worker
  // finds it (or it was taken meanwhile), so no worker reaching its idle
  // limit while this thread is out of mu leaves it waiting for the next
  // submission.
  Entry item{body, arg, callback};
  bool pushed = true;
  if (keyed) {
    KeyState* ks = FindKey(key);
    bool fresh = false;
    if (ks == nullptr) {
      KeyState*& slot = keys[key];
      fresh = slot == nullptr;
      if (fresh) slot = new KeyState(key);
      ks = slot;
    }
    if (!fresh && ks->Idle()) --idleKeys;  // counted when it went idle
    ks->waiting.Push(item, segments);
    ++keyedQueued;
    pushed = !ks->scheduled && !ks->owned;
    if (pushed) {
      ks->scheduled = true;
      ready.Push(Entry::Token(ks), segments);
      ++tokens;
    }
  } else {
    ready.Push(item, segments);
  }
  const bool startsWorker = pushed && ready.size() > idle + waking && threads < maxThreads;
  const uint64_t workerEpoch = epoch;
  if (startsWorker) ++threads;
  // Wake a sleeper only when the entries outnumber the workers already
  // woken; each worker keeps taking entries until the list is empty.
  Parker* wake = pushed && sleepers != nullptr && ready.size() > waking ? TakeSleeper() : nullptr;
  lock.unlock();
  if (wake != nullptr) wake->cv.notify_one();
  if (!startsWorker) return CZuError::Success();
  std::error_code failure;
  const bool started = StartWorkers(1, workerEpoch, &failure) == 0;
  if (void (*hook)() = gWorkerStartedHook.load(std::memory_order_acquire)) hook();
  if (started) return CZuError::Success();
  // With no worker left to take it, the item is taken back (unless one took
  // it meanwhile, or a discard did) and refused.
  lock.lock();
  if (threads > 0 || !Withdraw(keyed, key, item)) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, failure.value(),
                                 "Failed to start a worker of thread pool [%s]: %s", name.c_str(),
                                 failure.message().c_str());
}

bool TxThreadPool::Impl::Withdraw(bool keyed, uint64_t key, const Entry& item) {
  KeyState* ks = keyed ? FindKey(key) : nullptr;
  if (keyed && ks == nullptr) return false;
  EntryQueue& queue = keyed ? ks->waiting : ready;
  std::vector<Entry> entries;
  entries.reserve(queue.size());
  while (!queue.empty()) entries.push_back(queue.Pop(segments));
  size_t found = entries.size();
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry& e = entries[i];
    if (e.body == item.body && e.arg == item.arg && e.callback == item.callback) {
      found = i;
      break;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != found) queue.Push(entries[i], segments);
  }
  if (found == entries.size()) return false;
  // A key's token left in the ready list finds the key empty and lets it go.
  if (keyed) --keyedQueued;
  return true;
}

void TxThreadPool::Impl::ClaimBatch(KeyState& ks) {
  uint64_t end = 0;
  while (end + 1 < kKeyBatchItems && !ks.waiting.empty()) ks.batch[end++] = ks.waiting.Pop(segments);
  keyedQueued -= end;
  ks.progress.store(KeyState::Pack(0, end, true), std::memory_order_release);
}

bool TxThreadPool::Impl::NextOfBatch(KeyState& ks, Entry& work) {
  uint64_t p = ks.progress.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t next = KeyState::Next(p), end = KeyState::End(p);
    const uint64_t after = next < end ? KeyState::Pack(next + 1, end, true)
                                      : KeyState::Pack(next, end, false);
    if (ks.progress.compare_exchange_weak(p, after, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      if (next == end) return false;
      work = ks.batch[next];
      return true;
    }
  }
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

bool TxThreadPool::Impl::Park(std::unique_lock<std::mutex>& lock, uint64_t myEpoch,
                              Parker* parker) {
  parker->woken = false;
  parker->next = sleepers;
  sleepers = parker;
  ++idle;
  // The limit is clock time; the wait is cut into slices of real time the
  // clock gives, as a manual clock moves only when a test advances it.
  const runtime::TimePoint idleUntil = runtime::DeadlineAfter(idleLimit);
  while (!parker->woken && Running(myEpoch)) {
    if (runtime::GetClock().Now() >= idleUntil && threads > keepThreads) {
      Unstack(parker);
      return false;
    }
    const runtime::TimePoint limit = threads > keepThreads ? idleUntil : runtime::kNoDeadline;
    parker->cv.wait_for(lock, runtime::ExternalWaitSlice(limit));
  }
  if (parker->woken) {
    --waking;  // the waker took this worker off the stack
  } else {
    Unstack(parker);
  }
  return true;
}

void TxThreadPool::Impl::WorkerMain(uint64_t myEpoch, Parker* parker) {
  WorkerContext context;
  context.pool = this;
  tlWorker = &context;
  std::unique_lock<std::mutex> lock(mu);
  if (nameThreads) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  bool retiring = false;
  // Whether this worker counts in busy. Going on to the next entry it stays
  // counted instead of leaving and re-entering the count; mu is held all
  // the while, so nobody sees the difference.
  bool counted = false;
  for (;;) {
    if (counted && (ready.empty() || !Running(myEpoch))) {
      counted = false;
      --busy;
      NotifyIfQuiet();
    }
    while (ready.empty() && Running(myEpoch) && !retiring) retiring = !Park(lock, myEpoch, parker);
    if (retiring || !Running(myEpoch)) break;
    Entry work = ready.Pop(segments);
    KeyState* ks = work.TokenKey();
    if (ks != nullptr) {
      --tokens;
      ks->scheduled = false;
      if (ks->waiting.empty()) {
        // Its items were discarded after the token was queued.
        NoteIdleKey();
        continue;
      }
      work = ks->waiting.Pop(segments);
      --keyedQueued;
      ks->owned = true;
      ClaimBatch(*ks);
    }
    if (!counted) {
      counted = true;
      ++busy;
    }
    // More entries than workers on their way: bring another one in.
    Parker* wake = sleepers != nullptr && ready.size() > waking ? TakeSleeper() : nullptr;
    lock.unlock();
    if (wake != nullptr) wake->cv.notify_one();
    Run(work, ks, context);
    // The rest of the key's batch runs without the pool's mutex.
    while (ks != nullptr && NextOfBatch(*ks, work)) Run(work, ks, context);
    lock.lock();
    if (ks != nullptr) {
      ks->owned = false;
      if (!ks->waiting.empty()) {
        // Behind the entries that waited meanwhile.
        ks->scheduled = true;
        ready.Push(Entry::Token(ks), segments);
        ++tokens;
      } else {
        NoteIdleKey();
        if (keyWaiters > 0) keyCv.notify_all();
      }
    }
  }
  --threads;
  spareParkers.push_back(parker);
  tlWorker = nullptr;
  if (!retiring) return;
  // A retired worker is nobody's to join: it detaches itself, so that a
  // process ending without the pool's end leaves no finished thread behind.
  const std::thread::id self = std::this_thread::get_id();
  bool detached = false;
  for (auto it = workers.begin(); it != workers.end(); ++it) {
    if (it->get_id() == self) {
      it->detach();
      workers.erase(it);
      detached = true;
      break;
    }
  }
  if (!detached) return;
  exiting.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  // The last touch of the pool.
  exiting.fetch_sub(1, std::memory_order_release);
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
  const std::vector<Parker*> taken = TakeAllSleepers();
  lock.unlock();
  Notify(taken);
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
  // Retired workers are past their last use of the pool but for one count.
  while (impl_->exiting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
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
    impl_->keepThreads = 1;
    ++impl_->threads;
    workerEpoch = impl_->epoch;
  }
  std::error_code failure;
  if (impl_->StartWorkers(1, workerEpoch, &failure) == 0) return CZuError::Success();
  return FXErrorUtil::ErrorErrNo(FX_HERE, failure.value(),
                                 "Failed to start a worker of thread pool [%s]: %s", name.c_str(),
                                 failure.message().c_str());
}

void TxThreadPool::SetWorkerStartedHookForTest(void (*hook)()) {
  gWorkerStartedHook.store(hook, std::memory_order_release);
}

void TxThreadPool::setIdleLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> guard(impl_->mu);
  impl_->idleLimit = std::max(limit, std::chrono::milliseconds(1));
}

CZuError TxThreadPool::doWork(WorkBody body, void* arg) {
  return impl_->Submit(false, 0, body, arg, nullptr);
}

CZuError TxThreadPool::doWork(uint64_t key, WorkBody body, void* arg, WorkCallback callback) {
  return impl_->Submit(true, key, body, arg, callback);
}

CZuError TxThreadPool::doWorkOrClaim(uint64_t key, WorkBody body, void* arg,
                                     WorkCallback callback) {
  ClaimScope* scope = tlScope != nullptr && tlScope->pool_ == nullptr ? tlScope : nullptr;
  return impl_->Submit(true, key, body, arg, callback, scope);
}

TxThreadPool::ClaimScope::ClaimScope() : outer_(tlScope) { tlScope = this; }

TxThreadPool::ClaimScope::~ClaimScope() {
  RunClaimed();
  tlScope = outer_;
}

void TxThreadPool::ClaimScope::RunClaimed() {
  if (pool_ == nullptr) return;
  Impl* pool = pool_;
  auto* ks = static_cast<KeyState*>(key_);
  pool_ = nullptr;
  key_ = nullptr;
  // What the item queues is not claimed for this thread again meanwhile.
  ClaimScope* self = tlScope;
  tlScope = nullptr;
  pool->RunClaim(*ks);
  tlScope = self;
}

size_t TxThreadPool::getPendingWorkCount(uint64_t key) const {
  const WorkerContext* self = tlWorker;
  if (self != nullptr && self->pool == impl_.get() && self->keyed && self->key == key) return 0;
  std::lock_guard<std::mutex> guard(impl_->mu);
  auto it = impl_->keys.find(key);
  if (it == impl_->keys.end()) return 0;
  return Impl::Pending(*it->second);
}

bool TxThreadPool::waitForKeyDrain(uint64_t key, std::chrono::milliseconds limit) {
  const WorkerContext* self = tlWorker;
  if (self != nullptr && self->pool == impl_.get() && self->keyed && self->key == key) return true;
  const runtime::TimePoint deadline = runtime::DeadlineAfter(limit);
  Impl& p = *impl_;
  std::unique_lock<std::mutex> lock(p.mu);
  ++p.keyWaiters;
  const bool drained = runtime::WaitUntil(lock, p.keyCv, deadline, [&p, key] {
    auto it = p.keys.find(key);
    return it == p.keys.end() || Impl::Pending(*it->second) == 0;
  });
  --p.keyWaiters;
  return drained;
}

size_t TxThreadPool::getQueuedWorkCount(uint64_t key) const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  auto it = impl_->keys.find(key);
  if (it == impl_->keys.end()) return 0;
  KeyState& ks = *it->second;
  return ks.waiting.size() + ks.BatchLeft();
}

size_t TxThreadPool::getCurrentBusyThreadCount() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->busy;
}

size_t TxThreadPool::getTotalWorkerListCount() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  size_t items = impl_->Queued();
  for (const auto& entry : impl_->keys) {
    const KeyState& ks = *entry.second;
    if (ks.owned) items += ks.BatchLeft();
  }
  return items;
}

size_t TxThreadPool::getThreadCount() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->threads;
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
                                  [&p] { return p.busy == 0 && p.Queued() == 0; });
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
  Impl& p = *impl_;
  std::lock_guard<std::mutex> guard(p.mu);
  auto it = p.keys.find(key);
  if (it == p.keys.end()) return args;
  KeyState* ks = it->second;
  if (ks->Idle()) return args;
  // The batch's items not started come first: they were queued first.
  args.reserve(ks->BatchLeft() + ks->waiting.size());
  ks->CutBatch(&args);
  const size_t fromBatch = args.size();
  while (!ks->waiting.empty()) args.push_back(ks->waiting.Pop(p.segments).arg);
  p.keyedQueued -= args.size() - fromBatch;
  const bool drained = !KeyState::RunningNow(ks->progress.load(std::memory_order_acquire));
  if (ks->Idle()) p.NoteIdleKey();
  if (drained && p.keyWaiters > 0) p.keyCv.notify_all();
  p.NotifyIfQuiet();
  return args;
}

std::string TxThreadPool::getName() const {
  std::lock_guard<std::mutex> guard(impl_->mu);
  return impl_->name;
}
