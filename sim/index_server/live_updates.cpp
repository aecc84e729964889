/*
 * Takes live updates from the listeners' callbacks, journals each one, decides against the
 * database's applied id whether it is new, and sends a completion or a replay request back to the
 * log manager it came from. OnUpdate makes that decision under mu_ and either sends at once or
 * queues in pending_, which SenderLoop empties from the front. Both ways go through SendOne, and
 * sending_ lets one thread at a time use the sessions while mu_ is released. The journal line is
 * written before the site store, so LastAppliedInJournal can make up for a store write that was
 * lost.
 */
#include "live_updates.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "foundation/site.h"
#include "foundation/zu_string.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "playback_journal.h"
#include "replay_request.h"
#include "runtime/clock.h"
#include "sitestore/site_store.h"

namespace {

constexpr uint32_t kLiveUpdateReqTag = Indexing::IdxLiveUpdateReq::kTag;

// An update without its database part gives an empty name and is still journalled under that name.
std::string DbNameOf(WQMessageBase& req) {
  if (!req.isSet(5, kLiveUpdateReqTag, 0x2c764c)) return std::string();
  WQMessageBase* db = req.getObjectAccessor(true, false, 5, 8, kLiveUpdateReqTag, 0x2c764c,
                                            databrowse::DatabaseInfo::kModule,
                                            databrowse::DatabaseInfo::kNumber);
  return db == nullptr ? std::string()
                       : db->getstring(1, 1, databrowse::DatabaseInfo::kTag, 0x74597c);
}

std::string PathsOf(WQMessageBase& req) {
  if (!req.isSet(6, kLiveUpdateReqTag, 0xd057f)) return std::string();
  WQMessageBase* browse = req.getObjectAccessor(true, false, 6, 9, kLiveUpdateReqTag, 0xd057f,
                                                databrowse::BrowseRequest::kModule,
                                                databrowse::BrowseRequest::kNumber);
  constexpr uint32_t kHash = 0x5820ee;
  if (browse == nullptr || !browse->isSet(4, databrowse::BrowseRequest::kTag, kHash)) return "";
  std::string paths;
  for (const WQMessageBase& path :
       browse->getlistobject(4, 4, databrowse::BrowseRequest::kTag, kHash, true)) {
    if (!paths.empty()) paths += ";";
    paths += path.getstring(1, 1, databrowse::BrowsePath::kTag, 0x346425);
  }
  return paths;
}

// The caller must hold the send turn, since the session is used here without mu_.
CZuError SendCompletion(CTxNetwork& session, const std::string& backupSet,
                        const std::string& dbName, int64_t id, int engineType) {
  constexpr uint32_t kTag = Indexing::TransactionComplete::kTag;
  Indexing::TransactionComplete done;
  done.setstring(2, 2, dbName, kTag, 0x2e8c29);
  done.setstring(3, 6, backupSet, kTag, 0xe8cdc9);
  done.setint64(7, 10, id, kTag, 0xad7fd5);
  done.setint64(8, 11, engineType, kTag, 0x6fa717);
  bool timedOut = false;
  CZuError err = session.SendXMLMessage(&done, 0, 120, timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The id of the last update of (backupSet, dbName) the journal records as
// applied; -1 when it records none (or cannot be read: the site store's
// committed id then stands alone).
int64_t LastAppliedInJournal(const std::string& journal, const std::string& backupSet,
                             const std::string& dbName, bool askMissing) {
  // A journal that cannot be opened yields no lines, so the result stays -1.
  std::ifstream in(journal);
  int64_t last = -1;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // An "update" line has eight fields, an "uptodate" line four. The names are compared in their
    // cleaned form because that is how OnUpdate wrote them.
    if (fields.size() != 8 || fields[0] != "update" || fields[2] != CleanJournalField(backupSet) ||
        fields[3] != CleanJournalField(dbName))
      continue;
    const std::string& flags = fields[7];
    // These lines were journalled but not applied, so they must not move the result.
    if (flags.find("twice") != std::string::npos) continue;
    if (askMissing && flags.find("out-of-order") != std::string::npos) continue;
    // The last matching line wins, not the highest id: after 7, 8 and then a restarted 1 the
    // result is 1.
    last = std::strtoll(fields[4].c_str(), nullptr, 10);
  }
  return last;
}

}  // namespace

// sender_ is the last member declared, so its thread starts only once the mutex, the queue and the
// options it reads are built. Keep it last.
LiveUpdates::LiveUpdates(const std::string& client, Options options)
    : client_(client),
      journal_(PlatformSite::MachineDir(client) + "/IndexServer/live.log"),
      releaseFile_(PlatformSite::MachineDir(client) + "/IndexServer/release-completions"),
      hold_(options.hold),
      options_(options),
      sender_([this] { SenderLoop(); }) {}

// Completions still queued are not sent. The join comes before the sessions are closed because the
// sender may be in the middle of a send on one of them.
LiveUpdates::~LiveUpdates() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  sender_.join();
  // The listeners are stopped: nobody holds the send turn any more.
  for (auto& [name, session] : sessions_)
    if (session != nullptr) (void)session->Disconnect();
}

CZuError LiveUpdates::MakeJournal() {
  std::lock_guard<std::mutex> guard(mu_);
  CZuError err = AppendJournalLine(journal_, "");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// True tells the caller that no other handler should see the message; it stays true when the
// journal line could not be written. The message itself is still the caller's to free.
bool LiveUpdates::OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message,
                            int engineType) {
  if (message.getTagID() == kLiveUpdateReqTag) {
    OnUpdate(server, handle, message, engineType);
    return true;
  }
  if (message.getTagID() == Indexing::TransactionsUpToDate::kTag) {
    constexpr uint32_t kTag = Indexing::TransactionsUpToDate::kTag;
    std::lock_guard<std::mutex> guard(mu_);
    (void)AppendJournalLine(journal_, "uptodate\t" + std::to_string(engineType) + "\t" +
                                          CleanJournalField(message.getstring(1, 1, kTag, 0xe8cdc9)) + "\t" +
                                          CleanJournalField(message.getstring(2, 5, kTag, 0x2e8c29)) + "\n");
    return true;
  }
  return false;
}

void LiveUpdates::OnUpdate(CTxNetworkServer* server, int64_t handle, WQMessageBase& req,
                           int engineType) {
  const std::string backupSet = req.getstring(4, 4, kLiveUpdateReqTag, 0xe8cdc9);
  const std::string dbName = DbNameOf(req);
  const int64_t id = req.getint64(2, kLiveUpdateReqTag, 0xb79c99);
  std::string sender;
  CTxNetwork* session = nullptr;
  // The name is copied out while the session is held, and the session is given back before mu_ is
  // taken.
  if (!server->AcquireSession(handle, &session).IsError()) {
    CZuString name;
    if (!session->GetRemoteClientName(name).IsError()) sender = name.c_str();
    (void)server->ReleaseSession(handle);
  }
  std::shared_ptr<SiteStore> store;
  const bool haveStore = !SiteStore::Shared(store).IsError();

  std::unique_lock<std::mutex> lock(mu_);
  // This reference is used again after mu_ has been released and retaken below. That holds because
  // std::map keeps its elements in place and entries of dbs_ are not erased.
  DbState& db = dbs_[{backupSet, dbName}];
  // Done at a database's first update only: the result is at least 0, so -1 does not come back and
  // the journal is not scanned again.
  if (db.applied < 0) {
    bool found = false;
    SiteCommittedTransaction row;
    db.applied = !options_.empty && haveStore && !store->GetCommittedTransaction(backupSet, dbName, found, row).IsError() &&
                         found
                     ? row.transactionId
                     : 0;
    // What this server applied before it was stopped counts too: the
    // committed id reaches the site store after the journal line, and a kill
    // or a locked store can come between.
    if (!options_.empty)
      db.applied = std::max(db.applied,
                            LastAppliedInJournal(journal_, backupSet, dbName, options_.askMissing));
  }
  // With 8 applied and the stored id set back to 0, an arriving 1 makes applied 0 and is then the
  // next id instead of "twice".
  if (id <= db.applied && haveStore) {
    // A log manager starts a database's numbering again by setting its
    // committed id back to 0: counted from 0 again.
    bool found = false;
    SiteCommittedTransaction row;
    if (!store->GetCommittedTransaction(backupSet, dbName, found, row).IsError() && found &&
        row.transactionId == 0)
      db.applied = 0;
  }
  std::vector<std::string> flags;
  // With 5 applied, id 5 is "twice", 6 has no order flag and 8 is "out-of-order". The last can be
  // joined by "while-open"; "twice" stands alone.
  const bool twice = id <= db.applied;
  if (twice) flags.push_back("twice");
  if (!twice && id != db.applied + 1) flags.push_back("out-of-order");
  if (!twice && db.open != 0) flags.push_back("while-open");
  std::string flagText;
  for (const std::string& f : flags) flagText += (flagText.empty() ? "" : ",") + f;
  (void)AppendJournalLine(
      journal_, "update\t" + std::to_string(engineType) + "\t" + CleanJournalField(backupSet) + "\t" +
                    CleanJournalField(dbName) + "\t" + std::to_string(id) + "\t" +
                    std::to_string(static_cast<int32_t>(req.getint64(1, kLiveUpdateReqTag, 0x5cafa3))) + "\t" +
                    CleanJournalField(PathsOf(req)) + "\t" + (flagText.empty() ? "-" : flagText) + "\n");
  if (sender.empty()) return;
  if (twice) {
    // Applied before: acknowledged again (and not applied), by the sender
    // in its turn.
    pending_.push_back({sender, backupSet, dbName, id, engineType});
    cv_.notify_all();
    return;
  }
  // With 5 applied and 8 arriving, a replay from 6 is queued. applied stays 5, so a 9 that follows
  // asks from 6 again.
  if (options_.askMissing && id != db.applied + 1) {
    pending_.push_back({sender, backupSet, dbName, id, engineType, db.applied + 1});
    cv_.notify_all();
    return;
  }
  // Without askMissing a gap is stepped over: after 5, an 8 makes applied 8, and a late 6 then
  // counts as "twice".
  db.applied = id;
  db.open = id;
  if (haveStore) (void)store->SetCommittedTransaction(backupSet, dbName, id, true);
  const Completion done{sender, backupSet, dbName, id, engineType};
  // Sending directly past a queued entry or a running send would break the arrival order, and in
  // the second case two threads would share sessions_.
  if (hold_ || sending_ || !pending_.empty()) {
    pending_.push_back(done);
    cv_.notify_all();
    return;
  }
  // Nothing waits before it: sent from here, without waking the sender.
  // Closed before it is sent, as the sender does.
  db.open = 0;
  sending_ = true;
  lock.unlock();
  const CZuError err = SendOne(done);
  lock.lock();
  sending_ = false;
  if (err.IsError()) {
    // Left to the sender, ahead of what arrived after it.
    if (db.open == 0 && db.applied == id) db.open = id;
    pending_.push_front(done);
  } else {
    ++sent_;
  }
  // The sender only wakes for something to send.
  if (!pending_.empty()) cv_.notify_all();
}

// The number is a running total, not an increment: with 2 sent, a 3 in the file lets one more go.
// A missing or unreadable file counts as 0 and holds everything. It is read afresh at each call,
// so changes take effect while the server runs.
int64_t LiveUpdates::Released() const {
  std::ifstream in(releaseFile_);
  long long n = 0;
  return (in >> n) ? n : 0;
}

// After any failure the session is dropped, so the next try for that log manager connects anew.
CZuError LiveUpdates::SendOne(const Completion& next) {
  std::unique_ptr<CTxNetwork>& session = sessions_[next.logManager];
  CZuError err;
  if (session == nullptr) {
    session = std::make_unique<CTxNetwork>();
    err = session->Connect(next.logManager, "LogManager", 30);
  }
  if (!err.IsError()) {
    err = next.askFrom != 0 ? SendReplayRequest(*session, next.logManager, next.backupSet,
                                                next.dbName, next.engineType, next.askFrom)
                            : SendCompletion(*session, next.backupSet, next.dbName, next.id,
                                             next.engineType);
  }
  if (err.IsError()) {
    (void)session->Disconnect();
    session.reset();
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

void LiveUpdates::SenderLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // In hold mode a replay request at the front waits for the release as well, though it does not
    // use it up.
    const bool allowed = !pending_.empty() && !sending_ && (!hold_ || sent_ < Released());
    if (!allowed) {
      // Held completions are looked at again every 20 ms of clock time.
      (void)runtime::GetClock().WaitUntil(
          lock, cv_, runtime::GetClock().Now() + std::chrono::milliseconds(20),
          [this] { return stop_ || (!hold_ && !pending_.empty() && !sending_); });
      continue;
    }
    // A copy, because callbacks may append to the queue while the send runs without mu_. The entry
    // itself stays at the front until it is delivered, which makes those callbacks queue behind
    // it.
    const Completion next = pending_.front();
    const bool ask = next.askFrom != 0;
    // Closed before it is sent: the log manager may answer with the next one
    // before the send returns here.
    DbState& db = dbs_[{next.backupSet, next.dbName}];
    // open may already belong to a later update of the database, which this completion does not
    // close.
    if (!ask && db.open == next.id) db.open = 0;
    sending_ = true;
    lock.unlock();
    const CZuError err = SendOne(next);
    lock.lock();
    sending_ = false;
    // The entry stays first and is retried after 200 ms, so a log manager that cannot be reached
    // also delays completions for the others.
    if (err.IsError()) {
      if (!ask && db.open == 0 && db.applied == next.id) db.open = next.id;
      (void)runtime::GetClock().WaitUntil(lock, cv_,
                                          runtime::GetClock().Now() + std::chrono::milliseconds(200),
                                          [this] { return stop_; });
      continue;
    }
    // The front is still the entry just sent: only a holder of the send turn pushes to the front,
    // and this thread held it.
    pending_.pop_front();
    // A repeated completion for a "twice" update counts towards the released number too.
    if (!ask) ++sent_;
  }
}
