/*
 * Lends out network sessions to index servers and keeps returned ones for reuse, filed by database
 * and engine type. Lend takes a fitting idle session or has ChooseServer name a server and
 * connects to it; ReleaseSession takes the session back and either keeps or closes it. Clearing a
 * database closes its idle sessions and marks the moment, so that lent ones are closed when they
 * return. The lock guards the maps and counters but is not held while a server is looked up or
 * connected to. Borrowers must hand a session back through ReleaseSession.
 */
#include "indexutils/db_to_idx_srvr_session_cache.h"

#include <algorithm>
#include <cstddef>

#include "indexutils/db_identifier.h"
#include "indexutils/idx_db_info_cache.h"
#include "network/endpoints.h"
#include "network/host_names.h"
#include "network/tx_network.h"

namespace I2::Utils {

namespace {

bool Serves(const IdxSrvrInfo& server, int engineType) {
  // A server that lists no engine types counts as serving type 1 and no other.
  if (server.engineTypes.empty()) return engineType == 1;
  return std::find(server.engineTypes.begin(), server.engineTypes.end(),
                   static_cast<App::IdxDbEngineType>(engineType)) != server.engineTypes.end();
}

// Connecting and looking up an endpoint must use the same service name, for example
// "IndexServer-2" for engine type 2.
std::string ServiceFor(int engineType) { return "IndexServer-" + std::to_string(engineType); }

}  // namespace

DbToIdxSrvrSessionCache::DbToIdxSrvrSessionCache() = default;
DbToIdxSrvrSessionCache::~DbToIdxSrvrSessionCache() = default;

DbToIdxSrvrSessionCache* DbToIdxSrvrSessionCache::Instance(bool) {
  static DbToIdxSrvrSessionCache instance;
  return &instance;
}

CZuError DbToIdxSrvrSessionCache::Initialize(const std::string& clientName) {
  TxCriticalSectionLock guard(&lock_);
  // Used by ChooseServer for lookups from now on; sessions already kept or lent are not affected.
  clientName_ = clientName;
  return CZuError::Success();
}

CZuError DbToIdxSrvrSessionCache::GetSession(const std::string& backupSet,
                                             const std::string& dbName, int engineType,
                                             CTxNetwork*& session, std::string& serverName) {
  CZuError err = Lend(Key{Db{backupSet, dbName}, engineType}, nullptr, nullptr, session, serverName);
  if (err.IsError()) err.Push(FX_HERE);
  return err;
}

CZuError DbToIdxSrvrSessionCache::GetSession(const std::string& dbKey, int engineType,
                                             CTxNetwork*& session, std::string& serverName) {
  // Cleared up front because a key that does not split returns before Lend, which would otherwise
  // do it.
  session = nullptr;
  std::string backupSet, dbName;
  CZuError err = DemangeleDBIdentifier(dbKey, backupSet, dbName);
  if (!err.IsError()) err = GetSession(backupSet, dbName, engineType, session, serverName);
  if (err.IsError()) err.Push(FX_HERE);
  return err;
}

CZuError DbToIdxSrvrSessionCache::GetSession(const std::string& dbKey, int engineType,
                                             const std::string& serverName, CTxNetwork*& session,
                                             std::string& nameOut) {
  session = nullptr;
  std::string backupSet, dbName;
  CZuError err = DemangeleDBIdentifier(dbKey, backupSet, dbName);
  if (!err.IsError())
    err = Lend(Key{Db{backupSet, dbName}, engineType}, &serverName, nullptr, session, nameOut);
  if (err.IsError()) err.Push(FX_HERE);
  return err;
}

CZuError DbToIdxSrvrSessionCache::GetOrderedSession(const std::string& dbKey, int engineType,
                                                    const std::string& affinity,
                                                    CTxNetwork*& session,
                                                    std::string& serverName) {
  // Unlike GetSession, this passes the affinity on, so that a caller using the same one again is
  // preferably given the session it had before.
  session = nullptr;
  std::string backupSet, dbName;
  CZuError err = DemangeleDBIdentifier(dbKey, backupSet, dbName);
  if (!err.IsError())
    err = Lend(Key{Db{backupSet, dbName}, engineType}, nullptr, &affinity, session, serverName);
  if (err.IsError()) err.Push(FX_HERE);
  return err;
}

CZuError DbToIdxSrvrSessionCache::ChooseServer(const Key& key, const std::string* wantedServer,
                                               std::string& serverName,
                                               std::string& serverClient) {
  // The name is copied under the lock and the lock let go, so the server lookup below does not
  // hold up other threads.
  std::string clientName;
  {
    TxCriticalSectionLock guard(&lock_);
    clientName = clientName_;
  }
  std::vector<IdxSrvrInfo> servers;
  CZuError err = IdxDbInfoCache::Instance()->FetchOrSetIdxSrvrForDb(
      key.db.dbName, key.db.backupSet, 0, clientName, servers);
  if (err.IsError()) return err.Push(FX_HERE);
  const IdxSrvrInfo* chosen = nullptr;
  // The first server in list order that serves the engine type wins, and with wantedServer it must
  // also have exactly that name.
  for (const IdxSrvrInfo& server : servers) {
    if (!Serves(server, key.engineType)) continue;
    if (wantedServer != nullptr && server.serverName != *wantedServer) continue;
    chosen = &server;
    break;
  }
  if (chosen == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2,
                                   "No index server serves [%s:%s] for engine type [%d]",
                                   key.db.backupSet.c_str(), key.db.dbName.c_str(),
                                   key.engineType);
  std::string host;
  int first = 0, second = 0;
  // The client part of the name is what connections and endpoint lookups go to, while callers are
  // given the full server name.
  err = DemangleHostName(chosen->serverName, host, serverClient, first, second);
  if (err.IsError()) return err.Push(FX_HERE);
  serverName = chosen->serverName;
  return CZuError::Success();
}

// Describes the listener as name, port and process id, such as "S 5000 77". Success with an empty
// text means that a server was chosen but no endpoint was found for it.
CZuError DbToIdxSrvrSessionCache::ServerListener(const std::string& dbKey, int engineType,
                                                 std::string& listener) {
  listener.clear();
  std::string backupSet, dbName, serverName, serverClient;
  CZuError err = DemangeleDBIdentifier(dbKey, backupSet, dbName);
  if (!err.IsError())
    err = ChooseServer(Key{Db{backupSet, dbName}, engineType}, nullptr, serverName, serverClient);
  if (err.IsError()) return err.Push(FX_HERE);
  NetEndpoints::Endpoint endpoint;
  if (NetEndpoints::Lookup(serverClient, ServiceFor(engineType), endpoint).IsError())
    return CZuError::Success();
  listener = serverName + " " + std::to_string(endpoint.port) + " " + std::to_string(endpoint.pid);
  return CZuError::Success();
}

CZuError DbToIdxSrvrSessionCache::Lend(const Key& key, const std::string* wantedServer,
                                       const std::string* affinity, CTxNetwork*& session,
                                       std::string& serverName) {
  session = nullptr;
  {
    TxCriticalSectionLock guard(&lock_);
    auto kept = idle_.find(key);
    if (kept != idle_.end()) {
      std::vector<Kept>& sessions = kept->second;
      // Broken sessions are dropped before choosing, whichever server they belong to.
      std::erase_if(sessions, [](const Kept& k) { return !k.session->IsConnectionGood(); });
      // The affinity's own session, else the most recently kept one.
      size_t pick = sessions.size();
      // Runs from the newest to the oldest, with pick equal to the size meaning none yet. With
      // kept affinities x, y, z and x wanted, pick becomes 2 and then 0; with w wanted it stays 2.
      for (size_t i = sessions.size(); i-- > 0;) {
        if (wantedServer != nullptr && sessions[i].serverName != *wantedServer) continue;
        if (pick == sessions.size()) pick = i;
        if (affinity != nullptr && sessions[i].affinity == *affinity) {
          pick = i;
          break;
        }
      }
      if (pick < sessions.size()) {
        // Moved out before the erase, which would otherwise destroy the session. After release()
        // the caller holds the only ownership, and lent_ just remembers the pointer.
        Kept candidate = std::move(sessions[pick]);
        sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(pick));
        session = candidate.session.release();
        serverName = candidate.serverName;
        // The id stays with the session across loans. The generation is that of this loan, so a
        // later clear can be told from an earlier one. Without a wanted affinity the former one is
        // kept.
        lent_[session] = Lent{key, generation_,
                              affinity != nullptr ? *affinity : candidate.affinity, candidate.id};
        return CZuError::Success();
      }
    }
  }

  std::string chosen, serverClient;
  CZuError err = ChooseServer(key, wantedServer, chosen, serverClient);
  if (err.IsError()) return err.Push(FX_HERE);
  // Connected without the lock, since it may take up to the timeout. Two threads asking for the
  // same key may therefore each open a session of their own.
  auto fresh = std::make_unique<CTxNetwork>();
  err = fresh->Connect(serverClient, ServiceFor(key.engineType), kConnectTimeoutSecs);
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to connect to index server [%s] for [%s:%s]",
                    chosen.c_str(), key.db.backupSet.c_str(), key.db.dbName.c_str());
  TxCriticalSectionLock guard(&lock_);
  session = fresh.release();
  serverName = chosen;
  lent_[session] = Lent{key, generation_, affinity != nullptr ? *affinity : std::string(),
                        ++lastSessionId_};
  return CZuError::Success();
}

CZuError DbToIdxSrvrSessionCache::ReleaseSession(const std::string& serverName,
                                                 CTxNetwork* session) {
  if (session == nullptr) return CZuError::Success();
  // Ownership is taken at once, so the session is destroyed on the paths that do not keep it,
  // including the error below; the caller must not use the pointer again. Being declared before
  // the guard, it is closed after the lock has been let go.
  std::unique_ptr<CTxNetwork> owned(session);
  TxCriticalSectionLock guard(&lock_);
  auto lent = lent_.find(session);
  if (lent == lent_.end())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Session of [%s] was not lent by this cache",
                                   serverName.c_str());
  Lent record = lent->second;
  lent_.erase(lent);
  auto cleared = clearedAt_.find(record.key.db);
  auto engineCleared = engineClearedAt_.find(record.key);
  // A session lent at generation 4 is stale once a clear has recorded 5. One lent after that clear
  // carries 5 itself, and since 5 is not greater than 5 it may be kept.
  bool stale = (cleared != clearedAt_.end() && cleared->second > record.generation) ||
               (engineCleared != engineClearedAt_.end() &&
                engineCleared->second > record.generation);
  if (stale || !owned->IsConnectionGood()) return CZuError::Success();
  // Added at the back, where Lend looks first. The caller's serverName is stored and later
  // compared with a wanted server, so it must be the name that came with the session.
  idle_[record.key].push_back(Kept{std::move(owned), serverName, record.affinity, record.id});
  return CZuError::Success();
}

// Gives an id just while the session is lent; for an idle or unknown session the result is 0.
uint64_t DbToIdxSrvrSessionCache::SessionId(const CTxNetwork* session) {
  TxCriticalSectionLock guard(&lock_);
  auto lent = lent_.find(session);
  return lent == lent_.end() ? 0 : lent->second.id;
}

bool DbToIdxSrvrSessionCache::SessionEnded(uint64_t id) {
  TxCriticalSectionLock guard(&lock_);
  // A lent session counts as alive without testing its connection, which its borrower may be
  // using.
  for (const auto& [session, lent] : lent_)
    if (lent.id == id) return false;
  for (auto& [key, sessions] : idle_)
    for (Kept& kept : sessions)
      if (kept.id == id) return !kept.session->IsConnectionGood();
  // An id found in neither map belongs to a session that is no longer held here.
  return true;
}

CZuError DbToIdxSrvrSessionCache::ClearCacheForDb(const std::string& backupSet,
                                                  const std::string& dbName) {
  DropSessions(Db{backupSet, dbName}, nullptr);
  // The server information goes too, for the whole backup set, so that the next ChooseServer does
  // not rely on what was cached for it.
  CZuError err = IdxDbInfoCache::Instance()->ClearCache(backupSet);
  if (err.IsError()) err.Push(FX_HERE);
  return err;
}

CZuError DbToIdxSrvrSessionCache::ClearCacheForDb(const std::string& dbKey) {
  std::string backupSet, dbName;
  CZuError err = DemangeleDBIdentifier(dbKey, backupSet, dbName);
  if (!err.IsError()) err = ClearCacheForDb(backupSet, dbName);
  if (err.IsError()) err.Push(FX_HERE);
  return err;
}

CZuError DbToIdxSrvrSessionCache::ClearCacheForDb(const std::string& dbKey, int engineType,
                                                  const std::string&) {
  std::string backupSet, dbName;
  CZuError err = DemangeleDBIdentifier(dbKey, backupSet, dbName);
  if (err.IsError()) return err.Push(FX_HERE);
  // Closes just this engine type's sessions and leaves the cached server information alone.
  DropSessions(Db{backupSet, dbName}, &engineType);
  return CZuError::Success();
}

void DbToIdxSrvrSessionCache::DropSessions(const Db& db, const int* engineType) {
  std::vector<Kept> closing;  // closed once the lock is let go
  // Declared after closing and so destroyed before it, which is what lets the sessions close
  // outside the lock.
  TxCriticalSectionLock guard(&lock_);
  // Raised before it is recorded, so the mark is greater than the generation of any session now
  // lent. Those can't be taken from their borrowers; ReleaseSession compares the numbers and
  // closes them.
  ++generation_;
  if (engineType == nullptr) clearedAt_[db] = generation_;
  else engineClearedAt_[Key{db, *engineType}] = generation_;
  for (auto it = idle_.begin(); it != idle_.end();) {
    // A null engineType matches the database's sessions of any type.
    if (it->first.db != db || (engineType != nullptr && it->first.engineType != *engineType)) {
      ++it;
      continue;
    }
    for (Kept& kept : it->second) closing.push_back(std::move(kept));
    it = idle_.erase(it);
  }
}

}  // namespace I2::Utils
