// IdxDbInfoCache: which index servers serve a database. The cache maps a
// backup set (the database group) to its DbToSrvrCache_t, which it owns;
// each DbToSrvrCache_t maps a database name to the list of index servers
// found for it. A lookup answers from the cache, or asks the site store
// (site.db) and keeps the answer until the backup set's cache is cleared.
//
// Threads: the process-wide instance (Instance) may be used from any thread;
// the maps are read and filled under their locks, and the site store is
// asked with no lock held.
// Lock order: an IdxDbInfoCache's lock before a DbToSrvrCache_t's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "indexutils/idx_db_engine_type.h"
#include "runtime/critical_section.h"

namespace I2::Utils {

// One index server of a database.
struct IdxSrvrInfo {
  std::string serverName;                         // mangled host name
  std::vector<App::IdxDbEngineType> engineTypes;  // engines it plays logs for
};

struct _IdxSrvrInfo {
  std::vector<IdxSrvrInfo> servers;
};

struct DbToSrvrCache_t {
  TxCriticalSection lock;  // guards servers
  std::map<std::string, _IdxSrvrInfo> servers;
};

struct IdxDbInfoCache {
  static IdxDbInfoCache* Instance();

  // The servers of dbName in backupSet, in the order the site assigned them,
  // each with its engine types. appType and clientName (the asking client)
  // select nothing here. Error 2 when no server serves the database; the
  // site store's error when it cannot be asked.
  CZuError FetchOrSetIdxSrvrForDb(const std::string& dbName, const std::string& backupSet,
                                  uint32_t appType, const std::string& clientName,
                                  std::vector<IdxSrvrInfo>& servers);
  // Forgets every answer kept for backupSet; the next lookup asks again.
  CZuError ClearCache(const std::string& backupSet);

  TxCriticalSection lock;  // guards databases
  // An empty pointer is allowed and skipped.
  std::map<std::string, std::unique_ptr<DbToSrvrCache_t>> databases;
};

}  // namespace I2::Utils
