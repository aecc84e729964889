/*
 * Keeps the waiting messages in a binary heap inside a vector, where each operation takes
 * queueLock_ once and push and pop must use the same comparator, since a different order would
 * break the heap.
 */
#include "transactions/transaction_queue.h"

#include <algorithm>

#include "transactions/live_update_fields.h"

namespace I2 {

TransactionQueue::~TransactionQueue() { cleanup(); }

bool TransactionQueue::empty() const {
  TxCriticalSectionLock lock(&queueLock_);
  return transactions_.empty();
}

size_t TransactionQueue::push(std::unique_ptr<Indexing::IdxLiveUpdateReq> req) {
  const int64_t id = tx::TransactionId(*req);
  TxCriticalSectionLock lock(&queueLock_);
  transactions_.push_back({id, req.release()});
  std::push_heap(transactions_.begin(), transactions_.end(), TransactionComparator());
  return transactions_.size();
}

bool TransactionQueue::topId(int64_t& id) const {
  TxCriticalSectionLock lock(&queueLock_);
  if (transactions_.empty()) return false;
  id = transactions_.front().id;
  return true;
}

std::unique_ptr<Indexing::IdxLiveUpdateReq> TransactionQueue::pop() {
  TxCriticalSectionLock lock(&queueLock_);
  if (transactions_.empty()) return nullptr;
  // pop_heap only moves the lowest entry to the back of the vector, so it has to run before back()
  // is read and removed.
  std::pop_heap(transactions_.begin(), transactions_.end(), TransactionComparator());
  std::unique_ptr<Indexing::IdxLiveUpdateReq> lowest(transactions_.back().req);
  transactions_.pop_back();
  return lowest;
}

void TransactionQueue::cleanup() {
  TxCriticalSectionLock lock(&queueLock_);
  for (const Entry& entry : transactions_) delete entry.req;
  transactions_.clear();
}

void AddRun(TransactionRange& ranges, int64_t first, int64_t last) {
  auto [at, added] = ranges.insert(tran_range_t(first, last));
  // The end is not part of the set's order, so insert refuses 5..12 while 5..9 is held. Set
  // elements are const, hence erase and insert.
  if (!added && at->last < last) {
    ranges.erase(at);
    ranges.insert(tran_range_t(first, last));
  }
}

}  // namespace I2
