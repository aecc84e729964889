// The simulated index server's logical locks of databases. A lock is held
// per database ("BACKUPSET:DB") by the client that asked for it: a "LOCK" is
// granted unless another client holds the database, and an "UNLOCK" from
// the holder frees it. Two kinds of requests share the table:
//   - an archive job's (field 7 set): answered as the control file says
//     (ops_control.h: "lock refuse|other|none"), else by the table, with
//     member 1 = 1 when granted and 0 when refused; the lock is tied to its
//     session, which ends it; its "UNLOCK" is answered with a Common::Ack
//     ("unlock none": neither acted on nor answered);
//   - a collection's (field 7 unset): answered as the machine's registry
//     says ([IndexServer] LockAnswer for "LOCK", UnlockAnswer for "UNLOCK"):
//     grant (default, by the table) with member 1 = 0, refuse with
//     LockRefusalReason and member 1 = 1, other (a Common::Ack) or none.
// Names that could leave their folder are refused. Every request is recorded
// in index_ops.log ("lock"/"unlock", backup set, database, job id, client,
// outcome, "archive"/"collection"; an archive unlock adds "held=<seconds>");
// a collection's also in locks.log (LOCK or UNLOCK, backup set, database,
// job id, outcome); an archive lock ended by its session: "release".
// Playback into a locked database waits (BeginWrite); a lock is granted only
// between played files.
//
// Threads: OnMessage runs on the listeners' callback threads, BeginWrite and
// EndWrite on the playback thread; one watcher thread ends the locks whose
// session ended. Lock order: mu_ is a leaf; no lock is held while answering,
// recording or releasing a session.
//
// Member 1 of Indexing::LockIdxDBResp is read in opposite senses by the log
// manager's two users of the lock: the archive job's lock takes non-zero as
// granted, the collection's takes 0 as granted. Both readers are kept as they
// are, so the answers above follow each.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"

class CTxNetwork;
class CTxNetworkServer;
class WQMessageBase;

class DatabaseLocks {
 public:
  explicit DatabaseLocks(const std::string& client);
  // Shutdown first.
  ~DatabaseLocks();
  DatabaseLocks(const DatabaseLocks&) = delete;
  DatabaseLocks& operator=(const DatabaseLocks&) = delete;

  // True when message was a lock request (recorded and answered).
  bool OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message);

  // Waits until dbKey has been granted minGrants locks in all and is not
  // locked (onWait is called once, before waiting, when it must wait), then
  // counts a writer until EndWrite. False when stopping.
  bool BeginWrite(const std::string& dbKey, int64_t minGrants,
                  const std::function<void()>& onWait);
  void EndWrite(const std::string& dbKey);
  // The locks granted on dbKey so far.
  int64_t Grants(const std::string& dbKey);
  // Called (no lock held) whenever a lock is granted or ends.
  void SetOnChange(std::function<void()> onChange);

  // Stops the watcher and gives back the sessions held for locks; before
  // the servers are destroyed.
  void Shutdown();

  static std::string JournalPath(const std::string& client);

 private:
  struct Holder {
    std::string backupSet, dbName;
    std::string client;
    int64_t jobId = 0;
    bool archive = false;
    CTxNetworkServer* server = nullptr;  // archive locks: the session held
    int64_t handle = 0;
    CTxNetwork* session = nullptr;
    runtime::TimePoint since;
  };
  struct Request {
    bool lock = false;
    bool archive = false;
    std::string backupSet, dbName, client;
    int64_t jobId = 0;
    std::string Key() const { return backupSet + ":" + dbName; }
  };

  // The outcome against the table: granted, or refused with reason.
  // holder is the new holder of a grant (archive: its session).
  bool Grant(const Request& request, const Holder& holder, std::string& reason);
  // Whether client holds key with an archive job's lock (its holder).
  bool Peek(const std::string& key, const std::string& client, Holder& held);
  // Frees key when client holds it with that kind; the freed holder.
  bool Free(const std::string& key, const std::string& client, bool archive, Holder& freed);
  // Sends reply on the session of handle.
  void Answer(CTxNetworkServer* server, int64_t handle, WQMessageBase* reply);
  // Whether client holds key with an archive job's lock.
  bool HeldByArchive(const std::string& key, const std::string& client);
  void OnArchive(CTxNetworkServer* server, int64_t handle, const Request& request);
  void OnCollection(CTxNetworkServer* server, int64_t handle, const Request& request);
  void WatchSessions();
  void Changed();

  const std::string client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Holder> holders_;  // guards: mu_ (database key -> holder)
  std::map<std::string, int> writers_;     // guards: mu_ (database key -> files being played)
  std::map<std::string, int64_t> grants_;  // guards: mu_ (database key -> locks granted)
  std::function<void()> onChange_;         // guards: mu_
  bool stop_ = false;                      // guards: mu_
  std::thread watcher_;
};
