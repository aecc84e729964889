// RecordingWorkQueue: a work queue for the service under test that holds
// every item it is given until the test runs it, so a test sees on which
// pool and key each request was queued and decides when it runs. Items
// held count as pending work of their pool and key. Any thread may queue;
// the test's thread takes and runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "service/service_work_queue.h"

namespace svctest {

// Real-time bound of every wait of a test: only stops a broken test from
// hanging.
inline constexpr std::chrono::seconds kHangGuard{30};

struct QueuedItem {
  I2::SvcPool pool = I2::SvcPool::kGeneral;
  std::optional<uint64_t> key;
  TxThreadPool::WorkBody body = nullptr;
  void* arg = nullptr;
};

class RecordingWorkQueue : public I2::ServiceWorkQueue {
 public:
  CZuError Queue(I2::SvcPool pool, std::optional<uint64_t> key, TxThreadPool::WorkBody body,
                 void* arg) override;
  size_t PendingCount(I2::SvcPool pool, uint64_t key) const override;

  // From now on every item is refused (error 11), as by a pool that cannot
  // start a worker.
  void RefuseItems() { refuse_ = true; }
  // Blocks until at least n items are held; false when the guard ran out.
  bool WaitForItems(size_t n);
  size_t Size() const;
  // Takes the oldest item held (the queue must hold one).
  QueuedItem Take();
  // Runs every held item on this thread, oldest first.
  void RunAll();

 private:
  mutable std::mutex mu_;  // guards items_
  std::condition_variable cv_;
  std::deque<QueuedItem> items_;
  bool refuse_ = false;  // set on the test's thread before any request
};

}  // namespace svctest
