// Interim transaction manager: the part of I2::TransactionMgr that the
// service's start-up needs, until live-update transactions are built: it
// keeps its two directories and starts its pool "TransactionManager".
//
// Threads: Instance's first call comes from the start-up, before any
// request; Initialize runs once on the host's thread.
#pragma once

#include <string>

#include "foundation/error.h"
#include "runtime/thread_pool.h"

namespace I2 {

class TransactionMgr {
 public:
  // The process's manager, made on the first call; never deleted.
  static TransactionMgr* Instance();

  // Keeps both strings and starts the pool. Success always (a pool that is
  // already started stays as it is).
  CZuError Initialize(const std::string& liveLogsDirectory, const std::string& clientName);

 private:
  TransactionMgr() = default;

  std::string liveLogsDirectory_;  // set by Initialize
  std::string clientName_;         // set by Initialize
  TxThreadPool pool_;              // "TransactionManager"
};

}  // namespace I2
