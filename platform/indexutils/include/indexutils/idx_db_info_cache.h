// IdxDbInfoCache: which index servers serve a database. The cache maps a
// database key text to that database's DbToSrvrCache_t, which it owns; each
// DbToSrvrCache_t maps a name to the list of index servers found for it.
// Lookups fill and read these maps under their locks.
// Lock order: an IdxDbInfoCache's lock before a DbToSrvrCache_t's lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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
  TxCriticalSection lock;  // guards databases
  // An empty pointer is allowed and skipped.
  std::map<std::string, std::unique_ptr<DbToSrvrCache_t>> databases;
};

}  // namespace I2::Utils
