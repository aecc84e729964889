/*
 * Remembers which index servers serve each database, keyed by backup set and then database name. A
 * lookup tries the cache first and on a miss reads the site store, groups the rows by server and
 * saves the result. PopulateIdxSrvFromTS fills the cache ahead of lookups, and ClearCache drops a
 * backup set so that the next lookup reads the store again. The cache lock is always taken before
 * a backup set's own lock; the reverse order could deadlock.
 */
#include "indexutils/idx_db_info_cache.h"

#include <algorithm>

#include "appmgr/platform_info.h"
#include "network/host_names.h"
#include "sitestore/site_store.h"

namespace I2::Utils {

namespace {

// The servers of site rows: one entry per server, in first-row order, with
// the engine types of all its rows.
std::vector<IdxSrvrInfo> GroupByServer(const std::vector<SiteIndexServer>& rows) {
  std::vector<IdxSrvrInfo> servers;
  for (const SiteIndexServer& row : rows) {
    // Rows without a server name are grouped under their client name.
    const std::string& name = row.serverName.empty() ? row.serverClient : row.serverName;
    auto it = std::find_if(servers.begin(), servers.end(),
                           [&](const IdxSrvrInfo& s) { return s.serverName == name; });
    // The iterator is taken from insert because growing the vector may invalidate older ones. Rows
    // (A,1), (B,1), (A,2) end up as A with engines 1 and 2, then B with engine 1.
    if (it == servers.end()) it = servers.insert(servers.end(), IdxSrvrInfo{name, {}});
    const auto engine = static_cast<App::IdxDbEngineType>(row.engineType);
    if (std::find(it->engineTypes.begin(), it->engineTypes.end(), engine) == it->engineTypes.end())
      it->engineTypes.push_back(engine);
  }
  return servers;
}

}  // namespace

IdxDbInfoCache* IdxDbInfoCache::Instance() {
  static IdxDbInfoCache instance;
  return &instance;
}

CZuError IdxDbInfoCache::FetchOrSetIdxSrvrForDb(const std::string& dbName,
                                                const std::string& backupSet, uint32_t,
                                                const std::string&,
                                                std::vector<IdxSrvrInfo>& servers) {
  {
    // Both locks stay held while the servers are copied out, so a concurrent ClearCache can't free
    // the entry midway.
    TxCriticalSectionLock guard(&lock);
    auto set = databases.find(backupSet);
    if (set != databases.end() && set->second != nullptr) {
      TxCriticalSectionLock dbGuard(&set->second->lock);
      auto db = set->second->servers.find(dbName);
      if (db != set->second->servers.end()) {
        servers = db->second.servers;
        return CZuError::Success();
      }
    }
  }

  // The cache is unlocked during the store read, so a slow read doesn't block other lookups. Two
  // threads that miss together may both read the store, and the later one overwrites the entry.
  std::shared_ptr<SiteStore> store;
  std::vector<SiteIndexServer> rows;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->FindIndexServers(backupSet, dbName, rows);
  if (err.IsError()) return err.Push(FX_HERE);
  // The empty result isn't cached, so a server assigned later is found by the next lookup.
  if (rows.empty()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No index server serves database [%s:%s]",
                                   backupSet.c_str(), dbName.c_str());
  }
  std::vector<IdxSrvrInfo> found = GroupByServer(rows);

  TxCriticalSectionLock guard(&lock);
  std::unique_ptr<DbToSrvrCache_t>& set = databases[backupSet];
  if (set == nullptr) set = std::make_unique<DbToSrvrCache_t>();
  TxCriticalSectionLock dbGuard(&set->lock);
  set->servers[dbName].servers = found;
  servers = std::move(found);
  return CZuError::Success();
}

CZuError IdxDbInfoCache::ClearCache(const std::string& backupSet) {
  // Code here holds a set's lock only while also holding this one, so no thread is inside the set
  // when erase destroys it.
  TxCriticalSectionLock guard(&lock);
  databases.erase(backupSet);
  return CZuError::Success();
}

}  // namespace I2::Utils

namespace I2::Utils {

namespace {

CZuError NoServerKnown(const FXCodeLocation& where, const std::string& backupSet,
                       const std::string& dbName) {
  return FXErrorUtil::ErrorErrNo(where, 2, "No index server serves database [%s:%s]",
                                 backupSet.c_str(), dbName.c_str());
}

// The client part of a server's mangled name (a plain name is its own).
std::string ServerClient(const std::string& serverName) {
  std::string host, client;
  int first = 0, second = 0;
  // A name that can't be demangled is returned unchanged instead of causing an error.
  if (DemangleHostName(serverName, host, client, first, second).IsError()) return serverName;
  return client;
}

}  // namespace

// Tells "no server" from a failed lookup. SQLite has its own code 2, which is excluded so that a
// database failure isn't read as a missing server.
bool IsNoIndexServerKnown(const CZuError& error) {
  return error.IsError() && FXErrorUtil::GetErrNo(error) == 2 &&
         !FXErrorUtil::IsSQLite(error, 2);
}

CZuError IdxDbInfoCache::PopulateIdxSrvFromTS(const std::vector<std::string>& backupSets) {
  TXPlatformInfo registry;
  bool fail = false;
  // Read again on each call, so a missing or false setting switches the forced lookup failure off.
  failLookupsForTests =
      registry.getBoolean("Testing", "FailIndexServerLookupAfterPopulation", &fail) != 0 && fail;
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  if (err.IsError()) return err.Push(FX_HERE);
  for (const std::string& backupSet : backupSets) {
    std::vector<SiteIndexServer> rows;
    err = store->ListIndexServersOfBackupSet(backupSet, rows);
    if (err.IsError()) return err.Push(FX_HERE);
    // One query returns the rows of the whole backup set, so they are split by database before
    // being cached.
    std::map<std::string, std::vector<SiteIndexServer>> byDb;
    for (SiteIndexServer& row : rows) byDb[row.dbName].push_back(std::move(row));
    TxCriticalSectionLock guard(&lock);
    std::unique_ptr<DbToSrvrCache_t>& set = databases[backupSet];
    if (set == nullptr) set = std::make_unique<DbToSrvrCache_t>();
    TxCriticalSectionLock dbGuard(&set->lock);
    // Replaces the servers of the databases listed now. Entries cached earlier for databases that
    // are no longer listed stay until ClearCache.
    for (const auto& [dbName, dbRows] : byDb) set->servers[dbName].servers = GroupByServer(dbRows);
  }
  return CZuError::Success();
}

CZuError IdxDbInfoCache::GetIdxSrvrForDb(const std::string& backupSet, const std::string& dbName,
                                         std::string& serverName) {
  if (failLookupsForTests)
    return FXErrorUtil::ErrorSQLite(FX_HERE, 10, "Index server of [%s:%s] not read: disk I/O error",
                                    backupSet.c_str(), dbName.c_str());
  std::vector<IdxSrvrInfo> servers;
  CZuError err = FetchOrSetIdxSrvrForDb(dbName, backupSet, 0, "", servers);
  if (err.IsError()) return err.Push(FX_HERE);
  if (servers.empty()) return NoServerKnown(FX_HERE, backupSet, dbName);
  // The first server is the one from the store's first row, since grouping keeps row order.
  serverName = ServerClient(servers.front().serverName);
  return CZuError::Success();
}

// Reads the store every time and leaves the cache untouched. Because rows isn't empty, grouping
// yields at least one server and front() is valid.
CZuError IdxDbInfoCache::GetIdxSrvrForBackupSet(const std::string& backupSet,
                                                std::string& serverName) {
  std::shared_ptr<SiteStore> store;
  std::vector<SiteIndexServer> rows;
  CZuError err = SiteStore::Shared(store);
  if (!err.IsError()) err = store->ListIndexServersOfBackupSet(backupSet, rows);
  if (err.IsError()) return err.Push(FX_HERE);
  if (rows.empty()) return NoServerKnown(FX_HERE, backupSet, "*");
  const std::vector<IdxSrvrInfo> servers = GroupByServer(rows);
  serverName = ServerClient(servers.front().serverName);
  return CZuError::Success();
}

}  // namespace I2::Utils
