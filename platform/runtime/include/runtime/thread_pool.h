// TxThreadPool: a named pool of worker threads that runs work items.
//
// Work items are a body `void* (*)(void*)` and its argument (never owned by
// the pool). Unkeyed items run as soon as a worker is free. Keyed items of
// one 64-bit key run one after another in the order they were queued;
// items of different keys run in parallel. A worker that takes a key takes
// up to kKeyBatchItems of its queued items at once and runs them in a row;
// then the key, if it has more, queues behind the entries that became ready
// meanwhile. So an item of another key (or an unkeyed one) that is ready
// waits for at most one such batch per key ahead of it. Items of a batch
// not started yet still count as queued and can be discarded.
// Workers are started on demand, up to the pool's maximum, each after the
// item it is started for is queued (so no worker reaching its idle limit
// meanwhile leaves the item to nobody); an idle worker sleeps on a
// condition variable and ends once idle for longer than the idle limit
// (clock time, one minute unless set), down to the one worker a
// prestarting pool keeps. waitForAllThreads may end them all too.
//
// A thread outside the pool may run a keyed item itself: inside a
// ClaimScope on its stack, doWorkOrClaim of a key that has nothing queued or
// running claims the item for that thread instead of waking a worker; the
// thread runs it when the scope ends (or RunClaimed), with none of its own
// locks held. Until then the item counts as queued, pending and busy, can be
// discarded, and the key's later items queue behind it, so the key's rules
// are those of an item a worker took.
//
// Threads: every member may be called from any thread, including from a
// running item, except the destructor and waitForAllThreads, which must not
// be called from one of the pool's own workers.
// Lock order: the pool's single internal mutex is a leaf: no other lock is
// taken while it is held (the clock's wait releases it before touching its
// own; reading the clock takes only its leaf scale lock), and it is never
// held while an item runs. A worker starts the next item of its batch
// without it, agreeing with discards by compare-and-swap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"

class TxThreadPool {
 public:
  struct Impl;
  typedef void* (*WorkBody)(void*);
  // Called on the worker right after the body, with the item's argument and
  // the body's result.
  typedef void (*WorkCallback)(void* arg, void* result);

  // Most queued items of one key a worker takes to run in a row.
  static constexpr size_t kKeyBatchItems = 8;

  TxThreadPool();
  // Stops taking items, drops the queued ones, waits for the running ones
  // and joins the workers.
  ~TxThreadPool();
  TxThreadPool(const TxThreadPool&) = delete;
  TxThreadPool& operator=(const TxThreadPool&) = delete;

  // Prepares the pool; must come before the first item.
  //   queueHint:  expected number of queued items; the pool keeps queue
  //               memory for at least that many between bursts. Not a limit.
  //   prestart:   non-zero starts one worker now, so a failure to create
  //               threads shows here; otherwise the first item starts it.
  //   maxThreads: the most workers the pool runs at once (at least 1).
  //   nameThreads: non-zero names the workers after the pool (first 15
  //               characters), as debuggers and `top -H` show them.
  // Fails with code 22 on a second call or maxThreads < 1, and with the
  // thread error when a prestart worker cannot be created.
  CZuError initThreadPool(const std::string& name, int queueHint, int prestart, int maxThreads,
                          int nameThreads);

  // Workers idle for longer than limit (clock time, at least 1 ms) end and
  // detach themselves; applies to workers that go idle after the call.
  // Default one minute.
  void setIdleLimit(std::chrono::milliseconds limit);

  // Queues an unkeyed item. Fails (code 22) before initThreadPool and after
  // waitForAllThreads stopped accepting, or when no worker exists and none
  // can be started; a failed item is not queued.
  CZuError doWork(WorkBody body, void* arg);
  // Queues a keyed item; callback may be null. Same failures.
  CZuError doWork(uint64_t key, WorkBody body, void* arg, WorkCallback callback);
  // As doWork, but inside a ClaimScope that holds no item yet, an item of a
  // key with nothing queued or running is claimed for the scope's thread
  // (see above). The pool must outlive the scope.
  CZuError doWorkOrClaim(uint64_t key, WorkBody body, void* arg, WorkCallback callback);

  // A stretch of one thread in which doWorkOrClaim may claim one item for
  // it. Made and ended on that thread's stack; scopes nest (the inner one
  // claims). The claimed item runs, on this thread, in RunClaimed or when
  // the scope ends; the caller must then hold no lock the item may take.
  class ClaimScope {
   public:
    ClaimScope();
    ~ClaimScope();
    ClaimScope(const ClaimScope&) = delete;
    ClaimScope& operator=(const ClaimScope&) = delete;
    // Runs the claimed item, if any; afterwards the scope may claim again.
    void RunClaimed();

   private:
    friend class TxThreadPool;
    friend struct TxThreadPool::Impl;
    ClaimScope* outer_;
    Impl* pool_ = nullptr;  // the pool of the claimed item; null: none
    void* key_ = nullptr;   // the claimed key's state in that pool
  };

  // Unfinished items of key: queued ones and the running one. Asked from
  // inside a running item of the same key of this pool, it counts only the
  // items of the key queued before the asking item, never the asker or the
  // items after it; since a key's items run in order those have all
  // finished, so the answer there is 0 and an item that waits for its own
  // key to drain does not wait for itself.
  size_t getPendingWorkCount(uint64_t key) const;
  // Waits up to limit (clock time) until key has no unfinished item, as
  // getPendingWorkCount counts them; true when it has none. Every keyed
  // item that leaves its key without work, and every discard, ends the
  // wait at once.
  bool waitForKeyDrain(uint64_t key, std::chrono::milliseconds limit);
  // Items of key queued and not started, whoever asks.
  size_t getQueuedWorkCount(uint64_t key) const;
  // Workers running an item now.
  size_t getCurrentBusyThreadCount() const;
  // Items queued and not started, keyed and unkeyed.
  size_t getTotalWorkerListCount() const;
  // Workers alive (running items, idle, or being started).
  size_t getThreadCount() const;

  // Waits until no item is queued or running, within limitSeconds of clock
  // time (-1 or any negative value: no limit).
  //   stopAccepting: from now on doWork refuses new items.
  //   waitForQueued: true waits for the queued items to run as well; false
  //                  drops the queued items (their arguments stay the
  //                  caller's) and waits for the running ones only.
  //   endThreads:    once everything has finished, the workers end and are
  //                  joined; an item accepted later starts new ones.
  // True when everything finished in time; false on timeout (workers are
  // then left running) or when called from one of the pool's workers.
  bool waitForAllThreads(bool stopAccepting, bool waitForQueued, bool endThreads,
                         int limitSeconds);

  // Removes the queued, not started items of key and returns their
  // arguments in queue order; the running item of the key is not touched.
  std::vector<void*> forceDiscardQueuedWorkers(uint64_t key);

  // The name given to initThreadPool.
  std::string getName() const;

  // Test seam, process-wide: hook (null: none, the default) runs on a
  // submitting thread right after it started a worker for its item, without
  // the pool's lock, so a test can hold that window open.
  static void SetWorkerStartedHookForTest(void (*hook)());

 private:
  std::unique_ptr<Impl> impl_;
};
