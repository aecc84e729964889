// IndexDirManager: where this machine keeps its index cache and the
// directories in it (layout in indexutils/log_dir_path.h). The cache root is
// <site>/machines/<client>/IndexCache for the client this machine plays (the
// one given to Initialize, else the site's client name). Every client's logs
// live in that one cache, so the client names the getters take select no
// folder; they must be empty (this machine) or safe path names.
//
// Ownership and threads: one process-wide instance (Instance); every call
// may come from any thread. Getters compute paths and create only what they
// say they create. Failures are error 22 for a name that could leave its
// folder or a missing site, else the file system's error.
// Lock order: lock_ is a leaf.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"
#include "runtime/critical_section.h"

namespace Indexing {
class StreamInfo;
}

namespace I2 {

class IndexDirManager {
 public:
  // The process's manager; reload true runs ReloadAll first (its result is
  // logged, not returned), as a service command line that asks for it wants.
  static IndexDirManager* Instance(bool reload = false);

  // Sets the client this machine plays ("" keeps the site's client name) and
  // creates the cache root and its TEMP_DIR. engineType: every engine type
  // shares the one cache here.
  CZuError Initialize(const std::string& clientName, int engineType);
  // Creates the cache root and its TEMP_DIR again (after the site's
  // configuration changed).
  CZuError ReloadAll();

  // The cache root (shared by every engine type).
  CZuError GetIndexCacheLocation(int engineType, std::string& location);
  // <root>/IdxDb/<engineType>: where index databases of the engine live.
  CZuError GetIndexDir(const std::string& clientName, int engineType, std::string& dir);
  // <root>/LiveLogs, created when missing.
  CZuError GetLiveLogsDir(const std::string& clientName, std::string& dir);
  // <root>/JobLogs: every job log directory lies below it (not created).
  CZuError GetLogDir(const std::string& clientName, std::string& dir);
  // <root>/Reports and <root>/Maintenance: a backup set's reports and
  // maintenance data, one folder per backup set (not created).
  CZuError GetReportsDir(const std::string& clientName, std::string& dir);
  CZuError GetMaintenanceDir(const std::string& clientName, std::string& dir);
  // <root>/TEMP_DIR, created when create is true. engineType: shared cache.
  CZuError GetIndexTempDir(const std::string& clientName, int engineType, std::string& dir,
                           bool create);
  // <machine folder>/Temp: the product's temporary directory of this
  // machine, beside the index cache (not created).
  CZuError GetVelmorTemp(const std::string& clientName, std::string& dir);
  // A job's log directory (not created; it may not exist); with flag 0x800
  // (the job's second log part) its sibling "<jobId>_2".
  CZuError GetJobLogDir(const std::string& clientName, uint32_t hubgroupId,
                        const std::string& backupSet, uint64_t jobId, std::string& dir,
                        uint32_t flags);
  // The job log directory of the stream's client, hubgroup id, backup set,
  // job id and flags, then its database and stream (not created).
  CZuError GetStreamLogDir(Indexing::StreamInfo* info, std::string& dir);
  // GetStreamLogDir, then the second and third identifier: the directory of
  // the stream component's logs, created when missing. A stream description
  // without stream and identifiers names its database folder.
  CZuError GetStreamComponentLogDir(Indexing::StreamInfo* info, std::string& dir);

 private:
  CZuError CacheRoot(std::string& root);
  CZuError StreamDir(Indexing::StreamInfo* info, bool withComponent, std::string& dir);
  CZuError CacheFolder(const std::string& clientName, const char* name, std::string& dir);

  TxCriticalSection lock_;  // guards clientName_
  std::string clientName_;
};

}  // namespace I2
