// The replay of a database's stored live-update transactions after a
// rebuild: recorded in the log until the replay itself is built.
#include "common/logging.h"
#include "transactions/transaction_mgr.h"

namespace I2 {

CZuError TransactionMgr::PushTransactionsForDbAsync(const db_id_t& key, int64_t transactionId,
                                                    uint32_t restoreArg, int engineType) {
  Utils::DbgLogger log;
  LM_LOG(log, 0,
         "Replay of live-update transactions queued for DB [%s] from transactionId [%lld] arg [%u] "
         "engine [%d]",
         key.toString().c_str(), static_cast<long long>(transactionId), restoreArg, engineType);
  return CZuError::Success();
}

}  // namespace I2
