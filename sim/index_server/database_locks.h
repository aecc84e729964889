// The simulated index server's logical locks of databases. Each
// Indexing::LockIdxDBReq is answered as the machine's registry says
// ([IndexServer] LockAnswer for "LOCK", UnlockAnswer for "UNLOCK", read for
// every request):
//   grant (default)  status 0, when the lock table allows it: a "LOCK" of a
//                    database that another job holds is refused with the
//                    reason "locked by job <id>"; an "UNLOCK" frees it
//   refuse           status 1 with [IndexServer] LockRefusalReason (default
//                    "refused by the index server")
//   other            a Common::Ack instead of the answer's class
//   none             no answer at all (the session stays open)
// Each request is recorded in machines/<client>/IndexServer/locks.log, one
// tab-separated line: LOCK or UNLOCK, backup set, database, job id, and the
// outcome (granted, refused, other, none).
//
// Threads: OnMessage runs on the listeners' callback threads. Lock order:
// mu_ is a leaf; no lock is held while answering.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class CTxNetworkServer;
class WQMessageBase;

class DatabaseLocks {
 public:
  explicit DatabaseLocks(const std::string& client);

  // True when message was a lock request (recorded and answered as set).
  bool OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message);

  static std::string JournalPath(const std::string& client);

 private:
  // The outcome of a grantable request against the lock table, with the
  // reason of a refusal.
  bool Apply(bool lock, const std::string& dbKey, int64_t jobId, std::string& reason);

  const std::string client_;
  std::mutex mu_;                          // guards holders_
  std::map<std::string, int64_t> holders_;  // database key -> job holding it
};
