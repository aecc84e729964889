// The pending queue (lowest id first, duplicates kept, owns what it holds)
// and the range check that decides whether a load covered the ids wanted.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"
#include "transactions/transaction_queue.h"

namespace {

std::unique_ptr<Indexing::IdxLiveUpdateReq> WithId(int64_t id) {
  auto req = std::make_unique<Indexing::IdxLiveUpdateReq>();
  I2::tx::SetTransactionId(*req, id);
  return req;
}

// Pops until pop returns null, so it leaves the queue empty and the ids in the order they were
// handed out.
std::vector<int64_t> Drain(I2::TransactionQueue& queue) {
  std::vector<int64_t> ids;
  while (auto req = queue.pop()) ids.push_back(I2::tx::TransactionId(*req));
  return ids;
}

TEST(TransactionQueueTest, HandsOutLowestFirstKeepingDuplicatesAndSignedOrder) {
  const struct {
    std::vector<int64_t> pushed;
    std::vector<int64_t> popped;
  } cases[] = {
      {{7, 5, 9}, {5, 7, 9}},
      {{5, 5}, {5, 5}},
      {{3, -2, 0}, {-2, 0, 3}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    I2::TransactionQueue queue;
    // push returns the count queued, the new message and duplicates included: 7, 5, 9 give 1, 2,
    // 3, and 5, 5 give 1, 2.
    for (size_t i = 0; i < c.pushed.size(); ++i)
      EXPECT_EQ(queue.push(WithId(c.pushed[i])), i + 1);
    EXPECT_EQ(Drain(queue), c.popped);
    EXPECT_TRUE(queue.empty());
    int64_t top = 0;
    EXPECT_FALSE(queue.topId(top));
    EXPECT_EQ(queue.pop(), nullptr);
  }
}

TEST(TransactionQueueTest, CleanupEmptiesItAndTopLeavesTheMessageQueued) {
  I2::TransactionQueue queue;
  // Cleaning a queue that never held anything must work and leave it usable for the pushes that
  // follow.
  queue.cleanup();
  for (int64_t id : {4, 2, 8}) queue.push(WithId(id));
  int64_t top = 0;
  ASSERT_TRUE(queue.topId(top));
  EXPECT_EQ(top, 2);
  EXPECT_FALSE(queue.empty());
  queue.cleanup();
  EXPECT_TRUE(queue.empty());
}

TEST(TransactionRangeTest, RunsIterateByFirstIdAndKeepTheFirstInsertedOfAFirstId) {
  I2::TransactionRange ranges;
  ranges.insert({21, 30});
  ranges.insert({1, 10});
  ranges.insert({11, 20});
  // Shares first id 11 with the run already inserted, so it is dropped and 11..20 keeps its end.
  ranges.insert({11, 15});
  std::vector<std::pair<int64_t, int64_t>> seen;
  for (const I2::tran_range_t& r : ranges) seen.emplace_back(r.first, r.last);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {11, 20}, {21, 30}}));
}

TEST(TransactionRangeTest, CompletenessNeedsAnUnbrokenRunFromTheFirstIdWanted) {
  // For 5..20, the run 1..10 covers 5 and 11..20 follows on from 10, so it is complete; starting
  // at 6 leaves 5 uncovered. Runs may begin before the first wanted id or overlap, as 7..9 and
  // 8..12 do, but a gap such as 11..20 or an end short of the last id fails. An empty want (1..0)
  // is complete without runs.
  const struct {
    int64_t from, to;
    std::vector<I2::tran_range_t> ranges;
    bool complete;
  } cases[] = {
      {5, 20, {{1, 10}, {11, 20}}, true},
      {5, 20, {{6, 10}, {11, 20}}, false},
      {5, 25, {{1, 10}, {11, 20}}, false},
      {15, 25, {{11, 20}, {21, 25}}, true},
      {5, 25, {{1, 10}, {21, 25}}, false},
      {7, 12, {{7, 9}, {8, 12}}, true},
      {1, 0, {}, true},
      {1, 5, {}, false},
  };
  for (const auto& c : cases) {
    I2::TransactionRange ranges(c.ranges.begin(), c.ranges.end());
    EXPECT_EQ(I2::DBTransactionHandler::IsTransactionRangeComplete(c.from, c.to, ranges), c.complete)
        << c.from << ".." << c.to;
  }
}

}  // namespace
