// DbToIdxSrvrSessionCache: sessions to the index servers of databases.
//
// A database is named by its pair (backup set, database name); either part
// may hold ":". The text forms take "<backup set>:<database>", split at its
// first ":", for callers that hold only such a text.
//
// GetSession finds the index server that serves a database for an engine
// type (IdxDbInfoCache, answered by the site store) and lends out a session
// to it: an idle one kept from an earlier use when it is still good, else a
// new connection to the server's endpoint "IndexServer-<engine type>". Every
// GetSession is paired with a ReleaseSession, which keeps a good session for
// the next use and closes a broken one. ClearCacheForDb forgets what is kept
// for a database: its idle sessions are closed, the lent ones are closed when
// they come back, and the next GetSession connects afresh (and, for the
// whole-database form, asks the site again).
//
// Ownership and threads: one process-wide instance (Instance); any thread.
// A lent session belongs to the borrower until ReleaseSession. Connections
// are made with no lock held.
// Lock order: lock_ is a leaf (IdxDbInfoCache is asked before it is taken).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "runtime/critical_section.h"

class CTxNetwork;

namespace I2::Utils {

class DbToIdxSrvrSessionCache {
 public:
  DbToIdxSrvrSessionCache();
  ~DbToIdxSrvrSessionCache();

  // The process-wide cache. The service command-line flag changes nothing.
  static DbToIdxSrvrSessionCache* Instance(bool reload = false);

  // Keeps the client name this machine asks for.
  CZuError Initialize(const std::string& clientName);

  // A session to the index server of database dbName in backupSet for
  // engineType, and that server's name. Error 2 when no server serves the
  // database for that engine type; the network's error when it cannot be
  // reached.
  CZuError GetSession(const std::string& backupSet, const std::string& dbName, int engineType,
                      CTxNetwork*& session, std::string& serverName);
  // The same for dbKey ("<backup set>:<database>"); error 22 for a key not
  // of that form.
  CZuError GetSession(const std::string& dbKey, int engineType, CTxNetwork*& session,
                      std::string& serverName);
  // The same with the server named by the caller (it must serve dbKey for
  // engineType); nameOut receives that name.
  CZuError GetSession(const std::string& dbKey, int engineType, const std::string& serverName,
                      CTxNetwork*& session, std::string& nameOut);
  // The same for requests that must reach the server in the order they are
  // sent, such as the playback requests of one log directory: an index
  // server reads its sessions side by side, so order holds only on one
  // session. The idle session last lent for affinity is lent again when it
  // is good; otherwise any session, which then serves affinity from now on.
  CZuError GetOrderedSession(const std::string& dbKey, int engineType, const std::string& affinity,
                             CTxNetwork*& session, std::string& serverName);
  // Where the index server GetSession would pick for dbKey and engineType
  // listens now, as "<server> <port> <pid>" (a new value is a restart or
  // another server), looked up without connecting; "" when it publishes no
  // endpoint. Errors as GetSession's lookup (2: no server serves it).
  CZuError ServerListener(const std::string& dbKey, int engineType, std::string& listener);
  // Gives a lent session back. A null session is ignored.
  CZuError ReleaseSession(const std::string& serverName, CTxNetwork* session);
  // The identity of a session this cache lent (0 for any other), kept with
  // the session for as long as the cache keeps or lends it.
  uint64_t SessionId(const CTxNetwork* session);
  // Whether the session of that identity has ended: the cache no longer
  // keeps or lends it (it was closed), or, kept idle, its peer ended it. A
  // lent session counts as live: its borrower sees its end.
  bool SessionEnded(uint64_t id);
  // Forgets the servers and sessions of database dbName in backupSet (see
  // above).
  CZuError ClearCacheForDb(const std::string& backupSet, const std::string& dbName);
  // The same for dbKey ("<backup set>:<database>").
  CZuError ClearCacheForDb(const std::string& dbKey);
  // Forgets only the sessions of dbKey for engineType; the servers found for
  // it stay known. text is accepted for the callers' form. Error 22 for a
  // key that is not "<backup set>:<database>".
  CZuError ClearCacheForDb(const std::string& dbKey, int engineType, const std::string& text);

  // Time limit of a connection, in seconds of clock time.
  static constexpr int kConnectTimeoutSecs = 30;

 private:
  // Sessions are kept per database and engine type.
  struct Db {
    std::string backupSet;
    std::string dbName;
    auto operator<=>(const Db&) const = default;
  };
  struct Key {
    Db db;
    int engineType = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Kept {
    std::unique_ptr<CTxNetwork> session;
    std::string serverName;
    std::string affinity;  // the ordered sender it served last, if any
    uint64_t id = 0;
  };
  struct Lent {
    Key key;
    uint64_t generation;  // generation_ when it was lent
    std::string affinity;
    uint64_t id = 0;
  };

  // The first server of key's database that serves its engine type (and
  // is wantedServer, when given): its name and its client.
  CZuError ChooseServer(const Key& key, const std::string* wantedServer, std::string& serverName,
                        std::string& serverClient);
  CZuError Lend(const Key& key, const std::string* wantedServer, const std::string* affinity,
                CTxNetwork*& session, std::string& serverName);
  // Marks the sessions of db (of engineType, or of every engine type when
  // null) cleared and closes the idle ones.
  void DropSessions(const Db& db, const int* engineType);

  TxCriticalSection lock_;  // guards every member below
  std::string clientName_;
  uint64_t generation_ = 0;               // raised by every clear
  uint64_t lastSessionId_ = 0;            // the identity of the last session made
  std::map<Db, uint64_t> clearedAt_;           // database -> generation of its last clear
  std::map<Key, uint64_t> engineClearedAt_;    // the same, of one engine type
  std::map<Key, std::vector<Kept>> idle_;
  std::map<const CTxNetwork*, Lent> lent_;
};

}  // namespace I2::Utils
