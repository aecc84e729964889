// The work queues of TxThreadPool: FIFOs of small entries stored by value in
// fixed-size segments, so queuing an item costs no allocation once a few
// segments are cached. Not thread-safe: the owning pool's mutex guards every
// queue and the segment cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace txpool {

struct KeyState;

// One work item, or (body null) the ready-list token of a key whose next
// item may start, the key's state then being in arg.
struct Entry {
  void* (*body)(void*);
  void* arg;
  void (*callback)(void*, void*);

  static Entry Token(KeyState* ks) { return Entry{nullptr, ks, nullptr}; }
  KeyState* TokenKey() const { return body == nullptr ? static_cast<KeyState*>(arg) : nullptr; }
};

inline constexpr size_t kSegmentEntries = 64;

struct Segment {
  Entry slots[kSegmentEntries];
  Segment* next;
};

// Emptied segments kept for reuse, up to a limit.
class SegmentCache {
 public:
  explicit SegmentCache(size_t limit) : limit_(limit) {}
  ~SegmentCache();
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  void SetLimit(size_t limit) { limit_ = limit; }
  Segment* Get();
  void Put(Segment* segment);

 private:
  Segment* free_ = nullptr;
  size_t count_ = 0;
  size_t limit_;
};

class EntryQueue {
 public:
  EntryQueue() = default;
  EntryQueue(const EntryQueue&) = delete;
  EntryQueue& operator=(const EntryQueue&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void Push(const Entry& entry, SegmentCache& cache) {
    if (tail_ == nullptr || tailPos_ == kSegmentEntries) {
      Segment* segment = cache.Get();
      segment->next = nullptr;
      if (tail_ != nullptr) {
        tail_->next = segment;
      } else {
        head_ = segment;
        headPos_ = 0;
      }
      tail_ = segment;
      tailPos_ = 0;
    }
    tail_->slots[tailPos_++] = entry;
    ++size_;
  }

  // The queue must not be empty.
  Entry Pop(SegmentCache& cache) {
    Entry entry = head_->slots[headPos_++];
    --size_;
    if (headPos_ == kSegmentEntries || size_ == 0) {
      Segment* done = head_;
      head_ = done->next;
      headPos_ = 0;
      if (head_ == nullptr) {
        tail_ = nullptr;
        tailPos_ = 0;
      }
      cache.Put(done);
    }
    return entry;
  }

 private:
  Segment* head_ = nullptr;
  Segment* tail_ = nullptr;
  size_t headPos_ = 0;  // next entry to pop in head_
  size_t tailPos_ = 0;  // next free slot in tail_
  size_t size_ = 0;
};

}  // namespace txpool
