/*
 * Keeps the start-up strings and a thread pool in one heap object that is never deleted, so pool
 * threads cannot outlive it.
 */
#include "service/interim_transaction_mgr.h"

namespace I2 {

TransactionMgr* TransactionMgr::Instance() {
  static TransactionMgr* const instance = new TransactionMgr();
  return instance;
}

CZuError TransactionMgr::Initialize(const std::string& liveLogsDirectory,
                                    const std::string& clientName) {
  liveLogsDirectory_ = liveLogsDirectory;
  clientName_ = clientName;
  (void)pool_.initThreadPool("TransactionManager", 100, 1, 100, 1);
  return CZuError::Success();
}

}  // namespace I2
