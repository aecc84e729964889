// The check the live-update targets share: a started handler hands out
// what it stores from id 1 in rising order, each at most once, never above
// its last id, and ends up to date or with an error (never a stall).
#pragma once

#include <cstdint>
#include <memory>

#include "fuzz_target.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"

namespace lmfuzz {

inline void HandOutInOrder(I2::DBTransactionHandler& handler) {
  const int64_t last = handler.GetLatestTransactionId();
  for (int64_t want = 1;;) {
    std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
    bool upToDate = false;
    if (handler.GetTransaction(want, next, upToDate).IsError() || upToDate) return;
    if (next == nullptr) Broken("an ask handed out nothing and was not up to date");
    const int64_t id = I2::tx::TransactionId(*next);
    if (id < want || id > last) Broken("an id handed out below the one asked or above the last");
    want = id + 1;
  }
}

}  // namespace lmfuzz
