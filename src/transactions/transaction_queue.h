// TransactionQueue: the live-update transactions of one database waiting to
// be sent, lowest transaction id first (equal ids are both kept). The queue
// owns what it holds: pop hands a message over, cleanup and the destructor
// delete what is left. Each entry keeps the id its message had when pushed,
// so ordering reads no message field (a queued message is not changed).
// tran_range_t / TransactionRange: the runs of ids without a gap that the
// transaction folders supplied ({first id, last id}), ordered by first id;
// of runs with the same first id the one inserted first is kept (AddRun
// keeps the longer).
//
// Threads: any; every operation is one critical section on queueLock_, a
// leaf lock (nothing else is taken while it is held). A sequence of calls is
// not atomic as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "messages/message_classes.h"
#include "runtime/critical_section.h"

namespace I2 {

class TransactionQueue {
 public:
  TransactionQueue() = default;
  ~TransactionQueue();
  TransactionQueue(const TransactionQueue&) = delete;
  TransactionQueue& operator=(const TransactionQueue&) = delete;

  // A queued message and its transaction id.
  struct Entry {
    int64_t id;
    Indexing::IdxLiveUpdateReq* req;
  };
  // Orders a max-heap so that the lowest transaction id is on top.
  struct TransactionComparator {
    bool operator()(const Entry& a, const Entry& b) const { return a.id > b.id; }
  };

  bool empty() const;
  // Takes req (not null) over; the number of queued messages after it.
  size_t push(std::unique_ptr<Indexing::IdxLiveUpdateReq> req);
  // The lowest message's id; false when the queue is empty.
  bool topId(int64_t& id) const;
  // Removes the lowest message and hands it over; null when empty.
  std::unique_ptr<Indexing::IdxLiveUpdateReq> pop();
  // Deletes every queued message.
  void cleanup();

 private:
  mutable TxCriticalSection queueLock_;
  std::vector<Entry> transactions_;  // guards: queueLock_; a heap
};

struct tran_range_t {
  tran_range_t(int64_t first, int64_t last) : first(first), last(last) {}
  bool operator<(const tran_range_t& o) const { return first < o.first; }
  int64_t first;  // the run's first id
  int64_t last;   // its last id
};

using TransactionRange = std::set<tran_range_t>;

// Adds the run first..last; of two runs with the same first id the longer
// stays.
void AddRun(TransactionRange& ranges, int64_t first, int64_t last);

}  // namespace I2
