/*
 * Keeps emptied segments on a free list linked through their next field, allocating only when the
 * list is empty and deleting segments that arrive at the limit.
 */
#include "entry_queue.h"

namespace txpool {

SegmentCache::~SegmentCache() {
  while (free_ != nullptr) {
    Segment* next = free_->next;
    delete free_;
    free_ = next;
  }
}

Segment* SegmentCache::Get() {
  if (free_ == nullptr) return new Segment;
  Segment* segment = free_;
  free_ = segment->next;
  --count_;
  return segment;
}

void SegmentCache::Put(Segment* segment) {
  if (count_ >= limit_) {
    delete segment;
    return;
  }
  segment->next = free_;
  free_ = segment;
  ++count_;
}

}  // namespace txpool
