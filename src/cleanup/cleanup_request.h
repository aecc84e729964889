// CleanupRequest: what the cleanup worker reads of the request it serves
// and asks of the service around it. The request processor fills it; the
// worker copies it.
//
// Ownership: the message is not owned and outlives the worker. The functions are called on the worker's thread and must be
// safe to call from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/error.h"

class WQMessageBase;

namespace I2 {

struct CleanupRequest {
  WQMessageBase* message = nullptr;  // the Indexing::IndexCacheCleanupReq, or null
  // True once the service is shutting down.
  std::function<bool()> quitRequested;
  // True while the reconstruction of a database of the backup set still has
  // to push this job or a later one.
  std::function<bool(uint64_t jobId, const std::string& backupSet)> isJobInReconTask;
  // held = logs of the job, whose log directory is jobLogDir, are still to
  // be delivered to an index server (held job logs, queued uploads, pending
  // playbacks): the directory is their only copy until delivered.
  std::function<CZuError(const std::string& jobLogDir, uint64_t jobId,
                         const std::string& backupSet, bool& held)>
      isJobLogsHeld;
  // True while a reconstruction task exists for the database key.
  std::function<bool(const std::string& dbKey)> reconTaskExists;
  // The index server of (backup set, database) as GetIdxSrvrForDb answers;
  // empty: the worker's own database-information cache answers.
  std::function<CZuError(const std::string& backupSet, const std::string& dbName,
                         std::string& serverName)>
      indexServerLookup;
};

// The forced target of a cleanup request (member 2, when set).
struct ForcedTarget {
  bool present = false;
  std::string backupSet;
  std::string dbName;
  int64_t force = 0;
  // A set force flag on a database named after its backup set: orders the
  // removal of that backup set's items.
  bool ForcesBackupSet() const {
    return present && force != 0 && dbName == backupSet;
  }
};

}  // namespace I2
