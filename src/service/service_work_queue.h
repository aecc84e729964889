// ServiceWorkQueue: where the service puts its work items. The service's
// own queue puts them on its four pools; a caller that builds the service
// may give another (to watch or hold what is queued).
//
// Threads: Queue may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/error.h"
#include "runtime/clock.h"
#include "runtime/thread_pool.h"

namespace I2 {

// The service's pools.
enum class SvcPool {
  kGeneral,      // "LogManagerSvcInterface_ConfigLoader"
  kCommit,       // "LogManagerSvcInterface_Commit"
  kRecon,        // "LogManagerSvcInterface_Recon"
  kDbLogBackup,  // "DbLogBackups"
};

class ServiceWorkQueue {
 public:
  virtual ~ServiceWorkQueue() = default;

  // Queues body(arg) on pool; with a key, after the items queued under the
  // same key before it. On an error the item is not queued and arg stays
  // the caller's.
  virtual CZuError Queue(SvcPool pool, std::optional<uint64_t> key, TxThreadPool::WorkBody body,
                         void* arg) = 0;
  // Work items of key on pool not finished yet (as TxThreadPool's
  // getPendingWorkCount counts them).
  virtual size_t PendingCount(SvcPool pool, uint64_t key) const = 0;
  // Waits up to limit (clock time) until key on pool has no unfinished work
  // item; true when it has none. This default cannot tell: it waits out the
  // limit and answers false.
  virtual bool AwaitNoPending(SvcPool pool, uint64_t key, std::chrono::milliseconds limit) {
    static_cast<void>(pool);
    static_cast<void>(key);
    runtime::SleepFor(limit);
    return false;
  }
};

}  // namespace I2
