/*
 * Keeps one lock holder per database and makes locks and playback writes of the same database
 * exclude each other. OnMessage reads a request and passes it to OnArchive or OnCollection, which
 * decide through Grant and Free, record the outcome and then answer. BeginWrite and EndWrite
 * enclose a write: it waits until the database has no holder, while a grant waits until the
 * writers are done. An archive lock also keeps a hold on its session, and a watcher thread ends
 * the lock when that connection is lost. The maps and the stop flag are guarded by mu_, and cv_
 * signals their changes.
 */
#include "database_locks.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "appmgr/platform_info.h"
#include "foundation/site.h"
#include "foundation/zu_string.h"
#include "indexutils/safe_names.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ops_control.h"
#include "playback_journal.h"

namespace {

constexpr uint32_t kReqTag = Indexing::LockIdxDBReq::kTag;
constexpr uint32_t kRespTag = Indexing::LockIdxDBResp::kTag;
// Set (to 1) only by an archive job's lock.
constexpr uint32_t kArchiveLockHash = 0xc5f365;
// How long a grant waits for the file being played to be written.
constexpr auto kWriteWait = std::chrono::seconds(30);
// How often the watcher looks at the sessions of held locks.
constexpr auto kWatchEvery = std::chrono::seconds(1);

std::string Setting(const char* name, const std::string& fallback) {
  TXPlatformInfo info;
  std::string value;
  // A result of 0 from getString and an empty value are treated alike: both give the fallback.
  if (info.getString("IndexServer", name, &value) == 0 || value.empty()) return fallback;
  return value;
}

// Gives a field for the records, such as "held=2.500" after two and a half seconds. since must
// come from the same runtime clock.
std::string HeldSeconds(runtime::TimePoint since) {
  const double seconds =
      std::chrono::duration<double>(runtime::GetClock().Now() - since).count();
  char text[32];
  std::snprintf(text, sizeof(text), "held=%.3f", seconds);
  return text;
}

}  // namespace

// The thread starts while the object is still being constructed, so the members WatchSessions uses
// (mu_, cv_, stop_, holders_, client_) have to be declared before watcher_.
DatabaseLocks::DatabaseLocks(const std::string& client)
    : client_(client), watcher_([this] { WatchSessions(); }) {}

DatabaseLocks::~DatabaseLocks() { Shutdown(); }

std::string DatabaseLocks::JournalPath(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/IndexServer/locks.log";
}

void DatabaseLocks::SetOnChange(std::function<void()> onChange) {
  std::lock_guard<std::mutex> guard(mu_);
  onChange_ = std::move(onChange);
}

// Must be called without mu_ held. The callback is copied under the lock and run after it is let
// go, so it can call methods of this class that take mu_ without a deadlock.
void DatabaseLocks::Changed() {
  std::function<void()> onChange;
  {
    std::lock_guard<std::mutex> guard(mu_);
    onChange = onChange_;
  }
  cv_.notify_all();
  if (onChange) onChange();
}

// Counts the grants made so far and does not fall when a lock is freed; a database that was never
// locked gives 0. BeginWrite compares its minGrants with the same counter.
int64_t DatabaseLocks::Grants(const std::string& dbKey) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = grants_.find(dbKey);
  return it == grants_.end() ? 0 : it->second;
}

// On true a writer is registered and the caller must call EndWrite; false comes only at shutdown,
// with nothing registered. minGrants keeps a write back until that many grants were made: with 2,
// it still waits after the first lock has come and gone.
bool DatabaseLocks::BeginWrite(const std::string& dbKey, int64_t minGrants,
                               const std::function<void()>& onWait) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto free = [&] { return holders_.count(dbKey) == 0 && grants_[dbKey] >= minGrants; };
  if (!free()) {
    // onWait runs at most once and without mu_, so it may use this class. The state can change
    // meanwhile, which is why the loop tests free() again.
    lock.unlock();
    onWait();
    lock.lock();
  }
  while (!stop_ && !free()) {
    // Each wait is limited to kWatchEvery, but the loop starts another one, so there is no limit
    // on the whole wait.
    runtime::GetClock().WaitUntil(lock, cv_, runtime::GetClock().Now() + kWatchEvery,
                                  [&] { return stop_ || free(); });
  }
  if (stop_) return false;
  // A count and not a flag: writes of the same database may overlap, and a grant has to wait for
  // the last of them.
  ++writers_[dbKey];
  return true;
}

void DatabaseLocks::EndWrite(const std::string& dbKey) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // The entry must go at zero, because Grant looks for the key's presence and not at its value.
    if (--writers_[dbKey] <= 0) writers_.erase(dbKey);
  }
  cv_.notify_all();
}

// A lock belongs to a client, not to a job or session. Another client is refused at once with the
// holder's name as the reason; the wait below is only for writers.
bool DatabaseLocks::Grant(const Request& request, const Holder& holder, std::string& reason) {
  const std::string key = request.Key();
  std::unique_lock<std::mutex> lock(mu_);
  auto held = holders_.find(key);
  if (held != holders_.end() && held->second.client != request.client) {
    reason = "locked by " + held->second.client;
    return false;
  }
  if (held != holders_.end()) return true;  // the holder asks again
  // The wait lets go of mu_, so EndWrite can get in. Its condition also holds at shutdown, hence
  // the second look at stop_ before anything is granted.
  const bool idle = runtime::GetClock().WaitUntil(
      lock, cv_, runtime::GetClock().Now() + kWriteWait,
      [&] { return stop_ || writers_.count(key) == 0; });
  if (!idle || stop_) {
    reason = "busy playing back";
    return false;
  }
  // Holder and count change under the same lock, so BeginWrite sees both or neither.
  holders_[key] = holder;
  ++grants_[key];
  return true;
}

// Copies the holder but leaves the lock in place, so that an unlock can be recorded while playback
// is still held back.
bool DatabaseLocks::Peek(const std::string& key, const std::string& client, Holder& held) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = holders_.find(key);
  if (it == holders_.end() || it->second.client != client || !it->second.archive) return false;
  held = it->second;
  return true;
}

// Client and kind must both match, so a collection's unlock does not end an archive job's lock.
// The removed holder is handed back because the caller still has to release the session kept for
// an archive lock.
bool DatabaseLocks::Free(const std::string& key, const std::string& client, bool archive,
                         Holder& freed) {
  std::lock_guard<std::mutex> guard(mu_);
  auto held = holders_.find(key);
  if (held == holders_.end() || held->second.client != client || held->second.archive != archive)
    return false;
  freed = held->second;
  holders_.erase(held);
  return true;
}

void DatabaseLocks::Answer(CTxNetworkServer* server, int64_t handle, WQMessageBase* reply) {
  CTxNetwork* session = nullptr;
  // If the session is gone there is nobody to answer. A failed send is only printed; the lock
  // stays as it was decided.
  if (server->AcquireSession(handle, &session).IsError()) return;
  bool timedOut = false;
  CZuError err = session->SendXMLMessage(reply, 0, 120, timedOut);
  if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
  (void)server->ReleaseSession(handle);
}

bool DatabaseLocks::HeldByArchive(const std::string& key, const std::string& client) {
  std::lock_guard<std::mutex> guard(mu_);
  auto held = holders_.find(key);
  return held != holders_.end() && held->second.archive && held->second.client == client;
}

void DatabaseLocks::OnArchive(CTxNetworkServer* server, int64_t handle, const Request& request) {
  const simidx::OpsControl control = simidx::OpsControl::Read(client_);
  const std::string key = request.Key();
  std::string outcome, extra;
  std::unique_ptr<WQMessageBase> reply;
  bool changed = false;
  bool freeAfterRecord = false;
  if (!request.lock) {
    // "none": the index server neither acts on the unlock nor answers it.
    Holder held;
    // Only looks at this point. The outcome is "ack", and an Ack is sent, even when this client
    // holds no archive lock.
    freeAfterRecord = control.unlock != "none" && Peek(key, request.client, held);
    if (freeAfterRecord) extra = HeldSeconds(held.since);
    outcome = control.unlock == "none" ? "none" : "ack";
    if (control.unlock != "none") reply = std::make_unique<Common::Ack>();
  } else if (control.lock == "none" || control.lock == "other") {
    // Neither setting touches the locks: "none" leaves reply null, so nothing is sent, and "other"
    // sends an Ack in place of a lock response.
    outcome = control.lock;
    if (control.lock == "other") reply = std::make_unique<Common::Ack>();
  } else {
    std::string reason = control.lockReason.empty() ? "refused by the index server"
                                                    : control.lockReason;
    bool granted = false;
    if (control.lock != "refuse") {
      Holder holder;
      holder.backupSet = request.backupSet;
      holder.dbName = request.dbName;
      holder.client = request.client;
      holder.jobId = request.jobId;
      holder.archive = true;
      holder.server = server;
      holder.handle = handle;
      holder.since = runtime::GetClock().Now();
      // This hold on the session lasts as long as the lock and is released by the unlock, the
      // watcher or Shutdown. If the lock is refused, it is given back at once.
      if (!server->AcquireSession(handle, &holder.session).IsError()) {
        granted = Grant(request, holder, reason);
        if (!granted) (void)server->ReleaseSession(handle);
      } else {
        reason = "the session ended";
      }
    }
    changed = granted;
    outcome = granted ? "granted" : "refused";
    reply = std::make_unique<Indexing::LockIdxDBResp>();
    // For an archive lock 1 stands for granted. OnCollection fills the same field the other way
    // round, with 0 for granted.
    reply->setint64(1, 1, granted ? 1 : 0, kRespTag, 0xcdcff2);
    if (!granted) reply->setstring(2, 2, reason, kRespTag, 0x459244);
  }
  simidx::RecordOps(client_, {request.lock ? "lock" : "unlock", request.backupSet, request.dbName,
                              std::to_string(request.jobId), request.client, outcome, "archive",
                              extra});
  // Freed once recorded, so that playback it lets go is recorded after it.
  Holder freed;
  // The holder is looked up again, because mu_ was free since Peek and the watcher may have ended
  // the lock by now. The session released is the one that took the lock, which need not be the one
  // that sent the unlock.
  if (freeAfterRecord && Free(key, request.client, true, freed)) {
    (void)freed.server->ReleaseSession(freed.handle);
    changed = true;
  }
  if (changed) Changed();
  if (reply != nullptr) Answer(server, handle, reply.get());
}

void DatabaseLocks::OnCollection(CTxNetworkServer* server, int64_t handle,
                                 const Request& request) {
  const std::string answer = Setting(request.lock ? "LockAnswer" : "UnlockAnswer", "grant");
  std::unique_ptr<WQMessageBase> reply;
  std::string outcome = answer;
  bool changed = false;
  if (answer == "other") {
    reply = std::make_unique<Common::Ack>();
  } else if (answer != "none") {
    std::string reason = Setting("LockRefusalReason", "refused by the index server");
    // Only "refuse" refuses here; a setting that is none of the known words works like "grant".
    bool granted = answer != "refuse";
    if (granted && request.lock) {
      // No session is stored, since collection locks are not tied to a connection: they last until
      // the same client unlocks or Shutdown clears them.
      Holder holder;
      holder.backupSet = request.backupSet;
      holder.dbName = request.dbName;
      holder.client = request.client;
      holder.jobId = request.jobId;
      holder.since = runtime::GetClock().Now();
      granted = Grant(request, holder, reason);
      changed = granted;
    } else if (granted) {
      Holder freed;
      // Unlocking something that is not held is still answered as granted; changed stays false, so
      // nobody is woken for it.
      changed = Free(request.Key(), request.client, false, freed);
    }
    outcome = granted ? "granted" : "refused";
    reply = std::make_unique<Indexing::LockIdxDBResp>();
    reply->setint64(1, 1, granted ? 0 : 1, kRespTag, 0xcdcff2);
    if (!granted) reply->setstring(2, 2, reason, kRespTag, 0x459244);
  }
  // One line per request with tabs between the fields, for example LOCK, set1, sales, 12, granted.
  // It is written even when no reply is sent, and before the reply when there is one.
  CZuError err = AppendJournalLine(
      JournalPath(client_), std::string(request.lock ? "LOCK" : "UNLOCK") + "\t" +
                                CleanJournalField(request.backupSet) + "\t" +
                                CleanJournalField(request.dbName) + "\t" +
                                std::to_string(request.jobId) + "\t" + outcome + "\n");
  if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
  simidx::RecordOps(client_, {request.lock ? "lock" : "unlock", request.backupSet, request.dbName,
                              std::to_string(request.jobId), request.client, outcome,
                              "collection"});
  if (changed) Changed();
  if (reply != nullptr) Answer(server, handle, reply.get());
}

bool DatabaseLocks::OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message) {
  // False tells the caller that the message is of another type and was not handled.
  if (message.getTagID() != kReqTag) return false;
  Request request;
  request.lock = message.getint64(13, kReqTag, 0x962ee9) != 0;
  // What counts is that the field is present, not its value.
  request.archive = message.isSet(7, kReqTag, kArchiveLockHash);
  request.backupSet = message.getstring(2, 5, kReqTag, 0xe8cdc9);
  request.dbName = message.getstring(3, 9, kReqTag, 0x2e8c29);
  request.jobId = message.getint64(14, kReqTag, 0x9a9b8);
  CTxNetwork* session = nullptr;
  if (!server->AcquireSession(handle, &session).IsError()) {
    CZuString name;
    if (!session->GetRemoteClientName(name).IsError()) request.client = name.c_str();
    (void)server->ReleaseSession(handle);
  }
  if (!I2::Utils::IsSafePathName(request.backupSet) || !I2::Utils::IsSafePathName(request.dbName)) {
    simidx::RecordOps(client_, {request.lock ? "lock" : "unlock", request.backupSet,
                                request.dbName, std::to_string(request.jobId), request.client,
                                "refused", "not-a-name"});
    Indexing::LockIdxDBResp reply;
    // Each kind gets its own value for refused: 0 for an archive lock, 1 for a collection's.
    reply.setint64(1, 1, request.archive ? 0 : 1, kRespTag, 0xcdcff2);
    reply.setstring(2, 2, "not a database name", kRespTag, 0x459244);
    Answer(server, handle, &reply);
    return true;
  }
  // An archive job's unlock carries no field 7: the lock it frees tells.
  if (request.archive || (!request.lock && HeldByArchive(request.Key(), request.client)))
    OnArchive(server, handle, request);
  else
    OnCollection(server, handle, request);
  return true;
}

// Each pass copies the holders that have a session, tests those sessions with mu_ free, then
// records and removes the ended ones. As the lock is dropped in between, the later steps look each
// holder up again.
void DatabaseLocks::WatchSessions() {
  struct Watched {
    std::string key;
    CTxNetworkServer* server;
    int64_t handle;
  };
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Only stop_ ends this wait early; the notifications for grants and writes leave the
    // one-second rhythm as it is.
    runtime::GetClock().WaitUntil(lock, cv_, runtime::GetClock().Now() + kWatchEvery,
                                  [&] { return stop_; });
    if (stop_) break;
    std::vector<Watched> watched;
    for (const auto& [key, holder] : holders_)
      if (holder.session != nullptr) watched.push_back({key, holder.server, holder.handle});
    lock.unlock();
    // A hold of its own keeps each session while it is looked at.
    std::vector<Watched> ended;
    for (const Watched& w : watched) {
      CTxNetwork* session = nullptr;
      // A session that can no longer be acquired counts as ended, just like one whose connection
      // is bad.
      const bool held = !w.server->AcquireSession(w.handle, &session).IsError();
      if (!held || !session->IsConnectionGood()) ended.push_back(w);
      if (held) (void)w.server->ReleaseSession(w.handle);
    }
    // The key alone is not enough: the lock may have been freed and granted again on another
    // session since the copy was made, and that new lock must stay.
    const auto same = [](const Holder& holder, const Watched& w) {
      return holder.server == w.server && holder.handle == w.handle;
    };
    // Recorded before the locks end, so that playback they let go is
    // recorded after.
    for (const Watched& w : ended) {
      Holder held;
      {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = holders_.find(w.key);
        if (it == holders_.end() || !same(it->second, w)) continue;
        held = it->second;
      }
      simidx::RecordOps(client_, {"release", held.backupSet, held.dbName,
                                  std::to_string(held.jobId), held.client,
                                  HeldSeconds(held.since)});
    }
    std::vector<Holder> freed;
    lock.lock();
    for (const Watched& w : ended) {
      auto it = holders_.find(w.key);
      if (it == holders_.end() || !same(it->second, w)) continue;
      freed.push_back(it->second);
      holders_.erase(it);
    }
    lock.unlock();
    // Gives back the hold OnArchive took for the lock; the one used for testing was returned
    // above. mu_ has to be free here, because Changed locks it itself.
    for (const Holder& holder : freed) (void)holder.server->ReleaseSession(holder.handle);
    if (!freed.empty()) Changed();
    lock.lock();
  }
}

void DatabaseLocks::Shutdown() {
  std::vector<Holder> held;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Makes a waiting BeginWrite return false and a waiting Grant refuse.
    stop_ = true;
    for (auto& [key, holder] : holders_)
      if (holder.session != nullptr) held.push_back(holder);
    // With the map emptied under the lock, the watcher finds none of these holders any more, so
    // each session hold is released once, either here or by the watcher.
    holders_.clear();
  }
  cv_.notify_all();
  // Joined without mu_, which the watcher needs to finish its pass. A second call finds nothing to
  // join and no holders left.
  if (watcher_.joinable()) watcher_.join();
  for (const Holder& holder : held) (void)holder.server->ReleaseSession(holder.handle);
}
