// IdxLogsRegister: the record of which action logs a backup job shipped,
// kept for streams whose logs must be found again by job (clients in cloud
// laptop mode). Records live in this machine's index cache, one file per
// job: <cache>/LogRegister/<backup set>/<job id>.reg, one line per log, each
// line appended with one write.
//
// Ownership and threads: one process-wide instance (Instance); any thread.
// Registration must be enabled first (once per process). Failures: error 22
// before enabling, for a backup set that is not a safe name or a field that
// holds a tab or a line break; the file system's errors otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace I2 {

struct LogInfo_t;

class IdxLogsRegister {
 public:
  static IdxLogsRegister* Instance();

  // Makes the register's folder and allows registration.
  CZuError EnableLogRegistration();
  // Appends one line per record to its job's file.
  CZuError RegisterLogs(const std::vector<LogInfo_t>& logs);
  // Appends to logs the records of jobId in backupSet, of dbName only when
  // it is not empty, in the order they were registered. flags select
  // nothing here. A job without records gives none.
  CZuError GetRegisteredLogs(const std::string& backupSet, const std::string& dbName,
                             uint32_t flags, uint64_t jobId, std::vector<LogInfo_t>& logs);
  // Forgets the records of jobId in backupSet once its logs are no longer
  // kept (dbName: accepted for the callers' form; the job's file goes).
  // A job without records is success.
  CZuError UpdateLogsRegister(const std::string& backupSet, const std::string& dbName,
                              uint64_t jobId);

 private:
  CZuError JobFile(const std::string& backupSet, uint64_t jobId, std::string& path);

  std::atomic<bool> enabled_{false};
};

}  // namespace I2
