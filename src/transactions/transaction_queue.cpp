#include "transactions/transaction_queue.h"

#include <algorithm>

#include "transactions/live_update_fields.h"

namespace I2 {

TransactionQueue::~TransactionQueue() { cleanup(); }

bool TransactionQueue::TransactionComparator::operator()(const Indexing::IdxLiveUpdateReq* a,
                                                        const Indexing::IdxLiveUpdateReq* b) const {
  return tx::TransactionId(*a) > tx::TransactionId(*b);
}

bool TransactionQueue::empty() const {
  TxCriticalSectionLock lock(&queueLock_);
  return transactions_.empty();
}

size_t TransactionQueue::push(std::unique_ptr<Indexing::IdxLiveUpdateReq> req) {
  TxCriticalSectionLock lock(&queueLock_);
  transactions_.push_back(req.release());
  std::push_heap(transactions_.begin(), transactions_.end(), TransactionComparator());
  return transactions_.size();
}

bool TransactionQueue::topId(int64_t& id) const {
  TxCriticalSectionLock lock(&queueLock_);
  if (transactions_.empty()) return false;
  id = tx::TransactionId(*transactions_.front());
  return true;
}

std::unique_ptr<Indexing::IdxLiveUpdateReq> TransactionQueue::pop() {
  TxCriticalSectionLock lock(&queueLock_);
  if (transactions_.empty()) return nullptr;
  std::pop_heap(transactions_.begin(), transactions_.end(), TransactionComparator());
  std::unique_ptr<Indexing::IdxLiveUpdateReq> lowest(transactions_.back());
  transactions_.pop_back();
  return lowest;
}

void TransactionQueue::cleanup() {
  TxCriticalSectionLock lock(&queueLock_);
  for (Indexing::IdxLiveUpdateReq* req : transactions_) delete req;
  transactions_.clear();
}

}  // namespace I2
