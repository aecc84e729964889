// IdxDbInfoCache: which index servers serve a database. The cache maps a
// backup set (the database group) to its DbToSrvrCache_t, which it owns;
// each DbToSrvrCache_t maps a database name to the list of index servers
// found for it. A lookup answers from the cache, or asks the site store
// (site.db) and keeps the answer until the backup set's cache is cleared.
//
// Threads: the process-wide instance (Instance) may be used from any thread;
// the maps are read and filled under their locks, and the site store is
// asked with no lock held.
// Test seam: with the site registry's [Testing]
// FailIndexServerLookupAfterPopulation on when PopulateIdxSrvFromTS runs,
// every later GetIdxSrvrForDb of that cache fails as a site store that
// cannot be read (SQLite code 10); the next population reads it again.
// Lock order: an IdxDbInfoCache's lock before a DbToSrvrCache_t's lock.
#pragma once

#include <atomic>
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

  // Loads the index servers of every database of each listed backup set
  // from the site store. The site store's error when it cannot be asked.
  CZuError PopulateIdxSrvFromTS(const std::vector<std::string>& backupSets);
  // The client name of the first index server of (backupSet, dbName): from
  // what was loaded, else asked of the site store for any backup set, so
  // that a backup set never loaded is not read as one without servers.
  // Error 2 (IsNoIndexServerKnown) when the site lists none; the site
  // store's error when it cannot be asked.
  CZuError GetIdxSrvrForDb(const std::string& backupSet, const std::string& dbName,
                           std::string& serverName);
  // The client name of an index server of any database of backupSet, asked
  // of the site store. Errors as GetIdxSrvrForDb.
  CZuError GetIdxSrvrForBackupSet(const std::string& backupSet, std::string& serverName);

  TxCriticalSection lock;  // guards databases
  // An empty pointer is allowed and skipped.
  std::map<std::string, std::unique_ptr<DbToSrvrCache_t>> databases;
  // The test seam's switch as the last population read it.
  std::atomic<bool> failLookupsForTests{false};
};

// True for the error of a lookup that found no index server: the site
// was asked and lists none (never for a site store that could not be asked).
bool IsNoIndexServerKnown(const CZuError& error);

}  // namespace I2::Utils
