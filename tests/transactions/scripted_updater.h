// ScriptedUpdater: the central server's committed ids as a test sets them,
// recording every id it is told to store. Not shared between threads.
#pragma once

#include <cstdint>
#include <vector>

#include "transactions/transaction_updater.h"

namespace transactions_test {

class ScriptedUpdater : public I2::ITransactionUpdater {
 public:
  CZuError UpdateTransactionIdForDb(const I2::db_id_t& db, int64_t id) override;
  CZuError FetchTransactionIdForDb(const I2::db_id_t& db, int64_t& id, bool& found) override;

  int64_t committed = 0;
  bool known = false;
  bool failFetch = false;
  std::vector<int64_t> updates;  // ids stored, in order
};

}  // namespace transactions_test
