/*
 * Holds queued work in a deque under one mutex instead of running it: producers append and wake
 * waiters, and the test's thread takes items from the front and calls their bodies itself.
 */
#include "recording_work_queue.h"

#include <cerrno>

namespace svctest {

CZuError RecordingWorkQueue::Queue(I2::SvcPool pool, std::optional<uint64_t> key,
                                   TxThreadPool::WorkBody body, void* arg) {
  if (refuse_) return FXErrorUtil::ErrorErrNo(FX_HERE, EAGAIN, "No worker can be started");
  std::lock_guard<std::mutex> guard(mu_);
  items_.push_back(QueuedItem{pool, key, body, arg});
  cv_.notify_all();
  return CZuError::Success();
}

size_t RecordingWorkQueue::PendingCount(I2::SvcPool pool, uint64_t key) const {
  std::lock_guard<std::mutex> guard(mu_);
  size_t pending = 0;
  // An item queued without a key compares unequal to any key, 0 included, so it is not counted.
  for (const QueuedItem& item : items_)
    if (item.pool == pool && item.key == key) ++pending;
  return pending;
}

bool RecordingWorkQueue::WaitForItems(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kHangGuard, [&] { return items_.size() >= n; });
}

size_t RecordingWorkQueue::Size() const {
  std::lock_guard<std::mutex> guard(mu_);
  return items_.size();
}

QueuedItem RecordingWorkQueue::Take() {
  std::lock_guard<std::mutex> guard(mu_);
  QueuedItem item = items_.front();
  items_.pop_front();
  return item;
}

void RecordingWorkQueue::RunAll() {
  // Bodies run with the mutex free, so one may queue more work; the size is read afresh each
  // round, and that work runs too.
  while (Size() != 0) {
    QueuedItem item = Take();
    item.body(item.arg);
  }
}

}  // namespace svctest
