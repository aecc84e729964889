// The simulated index server's live updates. Every Indexing::IdxLiveUpdateReq
// and Indexing::TransactionsUpToDate is recorded in
// machines/<client>/IndexServer/live.log (made, empty, at start, so that a
// reader tells "nothing arrived" from "no journal"), one tab-separated line each:
//   update  engine  backup set  database  id  kind  paths (";"-joined)  flags
//   uptodate  engine  backup set  database
// flags (","-joined, "-" when none): "twice" (an id at or below the one
// applied: not applied again, its completion sent again), "out-of-order" (not the applied id + 1), "while-open"
// (another of the database was applied and its completion not yet sent).
// An update that is applied is stored as the database's committed id in
// site.db (marked known), and its Indexing::TransactionComplete is sent to the
// "LogManager" of the machine that sent it, in arrival order, again and again
// until it is delivered, on one session per log manager kept while it works:
// at once by the callback that applied it when nothing waits to be sent
// before it, else by a sender thread. In hold mode only the sender
// sends only as many completions in all as the number in
// machines/<client>/IndexServer/release-completions says. A database's
// applied id at start is the later of site.db's and the last one live.log
// records as applied (the site store is written after the journal, and a
// kill or a locked store can come between). An empty index
// (a rebuilt one) counts every database from 0, whatever site.db holds. A
// database whose committed id in site.db was set back to 0 (a log manager
// started its numbering again) counts from 0 again.
// With ask-missing an update above the one expected is set aside (recorded
// "out-of-order", not applied) and a replay from the expected id is asked
// of the log manager that sent it (replay_request.h), on the same sender.
//
// Threads: OnMessage runs on the listeners' callback threads; one sender
// thread. One thread at a time holds the send turn (sending_) and with it
// the sessions. Lock order: mu_ is a leaf; no lock is held while sending.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "foundation/error.h"

class CTxNetwork;
class CTxNetworkServer;
class WQMessageBase;

class LiveUpdates {
 public:
  struct Options {
    bool hold = false;        // completions only as released
    bool empty = false;       // every database starts at 0
    bool askMissing = false;  // a gap is asked for, not applied over
  };
  LiveUpdates(const std::string& client, Options options);
  ~LiveUpdates();
  LiveUpdates(const LiveUpdates&) = delete;
  LiveUpdates& operator=(const LiveUpdates&) = delete;

  // Makes the journal when missing, before anything is served.
  CZuError MakeJournal();
  // True when message was a live-update message (recorded and handled).
  bool OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message, int engineType);

 private:
  struct Completion {
    std::string logManager;
    std::string backupSet;
    std::string dbName;
    int64_t id;
    int engineType;
    int64_t askFrom = 0;  // not 0: a replay request from that id instead
  };
  struct DbState {
    int64_t applied = -1;  // -1: not read from the site store yet
    int64_t open = 0;      // applied, completion not sent yet
  };

  void OnUpdate(CTxNetworkServer* server, int64_t handle, WQMessageBase& req, int engineType);
  void SenderLoop();
  // Sends next on the session to its log manager, made when missing and
  // dropped after a failure. Only the holder of the send turn calls it.
  CZuError SendOne(const Completion& next);
  int64_t Released() const;

  const std::string client_;
  const std::string journal_;
  const std::string releaseFile_;
  const bool hold_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, DbState> dbs_;  // guards: mu_
  std::deque<Completion> pending_;                               // guards: mu_
  int64_t sent_ = 0;                                             // guards: mu_
  bool sending_ = false;                                         // guards: mu_; the send turn
  bool stop_ = false;                                            // guards: mu_
  std::map<std::string, std::unique_ptr<CTxNetwork>> sessions_;  // guards: the send turn
  std::thread sender_;
};
