#include "database_locks.h"

#include <cstdio>

#include "appmgr/platform_info.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "playback_journal.h"

namespace {

constexpr uint32_t kReqTag = Indexing::LockIdxDBReq::kTag;
constexpr uint32_t kRespTag = Indexing::LockIdxDBResp::kTag;

std::string Setting(const char* name, const std::string& fallback) {
  TXPlatformInfo info;
  std::string value;
  if (info.getString("IndexServer", name, &value) == 0 || value.empty()) return fallback;
  return value;
}

}  // namespace

DatabaseLocks::DatabaseLocks(const std::string& client) : client_(client) {}

std::string DatabaseLocks::JournalPath(const std::string& client) {
  return PlatformSite::MachineDir(client) + "/IndexServer/locks.log";
}

bool DatabaseLocks::Apply(bool lock, const std::string& dbKey, int64_t jobId,
                          std::string& reason) {
  std::lock_guard<std::mutex> guard(mu_);
  auto held = holders_.find(dbKey);
  if (!lock) {
    if (held != holders_.end()) holders_.erase(held);
    return true;
  }
  if (held != holders_.end() && held->second != jobId) {
    reason = "locked by job " + std::to_string(held->second);
    return false;
  }
  holders_[dbKey] = jobId;
  return true;
}

bool DatabaseLocks::OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message) {
  if (message.getTagID() != kReqTag) return false;
  const bool lock = message.getint64(13, kReqTag, 0x962ee9) != 0;
  const std::string backupSet = message.getstring(2, 5, kReqTag, 0xe8cdc9);
  const std::string dbName = message.getstring(3, 9, kReqTag, 0x2e8c29);
  const int64_t jobId = message.getint64(14, kReqTag, 0x9a9b8);
  const std::string answer = Setting(lock ? "LockAnswer" : "UnlockAnswer", "grant");

  std::unique_ptr<WQMessageBase> reply;
  std::string outcome = answer;
  if (answer == "none") {
    // Nothing is sent.
  } else if (answer == "other") {
    reply = std::make_unique<Common::Ack>();
  } else {
    std::string reason = Setting("LockRefusalReason", "refused by the index server");
    const bool granted = answer != "refuse" && Apply(lock, backupSet + ":" + dbName, jobId, reason);
    outcome = granted ? "granted" : "refused";
    reply = std::make_unique<Indexing::LockIdxDBResp>();
    reply->setint64(1, 1, granted ? 0 : 1, kRespTag, 0xcdcff2);
    if (!granted) reply->setstring(2, 2, reason, kRespTag, 0x459244);
  }
  CZuError err = AppendJournalLine(
      JournalPath(client_), std::string(lock ? "LOCK" : "UNLOCK") + "\t" +
                                CleanJournalField(backupSet) + "\t" + CleanJournalField(dbName) +
                                "\t" + std::to_string(jobId) + "\t" + outcome + "\n");
  if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
  if (reply != nullptr) {
    CTxNetwork* session = nullptr;
    if (!server->AcquireSession(handle, &session).IsError()) {
      bool timedOut = false;
      err = session->SendXMLMessage(reply.get(), 0, 120, timedOut);
      if (err.IsError()) std::fprintf(stderr, "%s\n", err.AsString().c_str());
      (void)server->ReleaseSession(handle);
    }
  }
  return true;
}
