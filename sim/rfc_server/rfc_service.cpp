/*
 * Serves remote-file-cache requests one at a time on a worker thread. Enqueue puts messages in a
 * queue under mu_; Work takes them out, and Serve passes each by its class tag to Open, Backup or
 * BatchBackup, which reply through Answer. Open keeps the cache's details in opened_ under the
 * session's handle and Backup looks them up there, so an open must come first on that session;
 * batch entries name their own caches and need no open. The worker uses opened_ without the lock,
 * so other threads must keep away from it.
 */
#include "rfc_service.h"

#include <chrono>
#include <cstdio>

#include "common/secret_mask.h"
#include "indexclient/remote_file_cache_client.h"
#include "indexclient/rfc_messages.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "rfc_control.h"

namespace simrfc {

namespace {

constexpr uint32_t kCloseNoticeTag = 0x09000102;
constexpr int kSendSecs = 120;
// A held request reads the script again this often, and is served at the
// latest after the limit.
constexpr auto kHoldPoll = std::chrono::milliseconds(20);
constexpr auto kHoldLimit = std::chrono::minutes(10);

// An empty text is left out of the message rather than set.
std::unique_ptr<WQMessageBase> Ack(int64_t code, const std::string& text) {
  auto ack = std::make_unique<Common::Ack>();
  ack->setint64(1, 1, code, Common::Ack::kTag, 0x9cb015);
  if (!text.empty()) ack->setstring(2, 2, text, Common::Ack::kTag, 0x9044d4);
  return ack;
}

std::string Code(const CZuError& err) { return std::to_string(FXErrorUtil::GetErrNo(err)); }

}  // namespace

// The server pointer is taken by reference because main still holds null at this point and sets it
// before starting the network server. The worker starts in the initializer list, so the members it
// uses must be declared ahead of worker_.
RfcService::RfcService(std::string client, CTxNetworkServer*& server)
    : client_(std::move(client)), server_(server), worker_([this] { Work(); }) {}

// Destroying a std::thread that is still joinable ends the process, so the worker is joined here;
// after an earlier Stop there is nothing left to join.
RfcService::~RfcService() { Stop(); }

// Takes ownership of message at once, so it is freed even if Stop comes before it is served.
void RfcService::Enqueue(int64_t handle, WQMessageBase* message) {
  std::lock_guard<std::mutex> guard(mu_);
  queue_.push_back(Item{handle, std::unique_ptr<WQMessageBase>(message)});
  wake_.notify_one();
}

// serving_ covers the request already taken off the queue. Without it a long backup with an empty
// queue would look idle, and main could end the server in the middle of it.
bool RfcService::Busy() {
  std::lock_guard<std::mutex> guard(mu_);
  return serving_ || !queue_.empty();
}

void RfcService::Stop() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Set under mu_, so the worker cannot miss the wake-up between testing its condition and going
    // to sleep.
    stop_ = true;
    wake_.notify_all();
  }
  // The lock is given up before the join because the worker needs mu_ to finish. A backup under
  // way is completed first.
  if (worker_.joinable()) worker_.join();
}

void RfcService::Work() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stopping goes before queued work: requests still waiting get no answer.
      if (stop_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, which leaves Busy no gap in which the request is
      // neither queued nor being served.
      serving_ = true;
    }
    // Runs without the lock, so Enqueue and Busy do not wait for a backup to end.
    Serve(item.handle, *item.message);
    std::lock_guard<std::mutex> guard(mu_);
    serving_ = false;
  }
}

void RfcService::Serve(int64_t handle, WQMessageBase& message) {
  const uint32_t tag = message.getTagID();
  // Handled ahead of the hold and the delay, so the script does not affect closing. The session is
  // acquired only to send the reply and is released whatever the reply returns.
  if (tag == kCloseNoticeTag) {
    opened_.erase(handle);
    CTxNetwork* session = nullptr;
    if (!server_->AcquireSession(handle, &session).IsError()) {
      bool timedOut = false;
      (void)session->ReplyDisconnect(kSendSecs, timedOut);
      (void)server_->ReleaseSession(handle);
    }
    return;
  }
  if (tag != Indexing::RFCOpenCacheReq::kTag && tag != Indexing::RFCPerformBackupReq::kTag &&
      tag != Indexing::RFCBatchBackupReq::kTag) {
    // Other classes leave a line in the record but get no answer.
    Record(client_, "ignored", {{"class", message.getTagName()}});
    return;
  }
  // False means the server is stopping, and the request is dropped unanswered.
  if (!HoldWhileScripted(message)) return;
  // Read after the hold, since the script may have changed during it. The handlers read it once
  // more, so a change made during the delay counts as well.
  const RfcControl control = RfcControl::Read(client_);
  if (control.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(control.delayMs));
  if (tag == Indexing::RFCOpenCacheReq::kTag) Open(handle, message);
  else if (tag == Indexing::RFCPerformBackupReq::kTag) Backup(handle, message);
  else BatchBackup(handle, message);
}

// True lets the request be served, also when the time limit has run out with the hold line still
// there; false comes only from a stop during the wait.
bool RfcService::HoldWhileScripted(const WQMessageBase& message) {
  const std::string name = message.getTagName();
  const auto held = [&] {
    const RfcControl control = RfcControl::Read(client_);
    return control.hold && (control.holdClass.empty() || control.holdClass == name);
  };
  if (!held()) return true;
  Record(client_, "held", {{"class", name}});
  const auto limit = std::chrono::steady_clock::now() + kHoldLimit;
  while (std::chrono::steady_clock::now() < limit && held()) {
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting on wake_ instead of sleeping lets Stop end a hold at once. Enqueue signals it too,
    // but the condition tests only stop_, so a new message does not cut the wait short.
    if (wake_.wait_for(lock, kHoldPoll, [this] { return stop_; })) return false;
  }
  return true;
}

void RfcService::Open(int64_t handle, WQMessageBase& message) {
  auto& request = static_cast<Indexing::RFCOpenCacheReq&>(message);
  const RfcFields::OpenRequest fields = RfcFields::ReadOpenRequest(request);
  Indexing::RFCInitParams params = RfcFields::OpenParams(request);
  const RfcControl control = RfcControl::Read(client_);
  OpenCache cache;
  cache.installationId = fields.installationId;
  cache.database = fields.database;
  cache.jobId = fields.jobId;
  cache.openMode = fields.openMode;
  cache.copyPrevious = RfcFields::CopyFromPrevious(params);
  // Real errors are settled before the script is looked at: a bad database name is recorded with
  // its own code even when the script says silent.
  CZuError err = CheckDatabase(fields.database);
  if (!err.IsError()) err = PreviousArchiveFile(fields.installationId, fields.database, cache.previousAfile);
  std::string outcome = "0";
  int64_t code = 0;
  std::string text;
  if (err.IsError()) {
    code = FXErrorUtil::GetErrNo(err);
    text = err.AsString(kErrorFormatShort);
    outcome = Code(err);
  } else if (control.silent || control.other) {
    outcome = control.silent ? "silent" : "other";
  } else if (control.initCode != 0) {
    code = control.initCode;
    text = "Scripted open failure";
    outcome = std::to_string(code);
  }
  // Recorded before the answer, so an open that stays silent leaves a line too.
  Record(client_, "open",
         {{"job", std::to_string(fields.jobId)}, {"db", fields.database},
          {"installation", std::to_string(fields.installationId)},
          {"server-type", std::to_string(fields.serverType)},
          {"mode", std::to_string(fields.openMode)}, {"copy", cache.copyPrevious ? "1" : "0"},
          {"previous", std::to_string(cache.previousAfile)}, {"outcome", outcome}});
  if (control.silent) return;
  if (control.other) {
    // An open is normally answered with RFCOpenCacheResp, so an Ack serves as the message of
    // another class. This path returns before opened_ is filled.
    std::unique_ptr<WQMessageBase> ack = Ack(0, "");
    Answer(handle, *ack);
    return;
  }
  // Only a successful open is kept. A second one on the same session replaces the first, while a
  // failed one leaves the earlier entry in place.
  if (code == 0) opened_[handle] = cache;
  RfcFields::SetPreviousAfile(params, cache.previousAfile);
  Indexing::RFCOpenCacheResp answer;
  RfcFields::FillOpenAnswer(answer, code, text, params);
  Answer(handle, answer);
}

void RfcService::Backup(int64_t handle, WQMessageBase& message) {
  auto& request = static_cast<Indexing::RFCPerformBackupReq&>(message);
  Indexing::RFCBackupReq order = RfcFields::BackupOrder(request);
  const RfcControl control = RfcControl::Read(client_);
  const auto opened = opened_.find(handle);
  int64_t code = 0;
  std::string text;
  std::string outcome = "0";
  BackupOutcome done;
  std::string db = "-";
  std::string mode = "-";
  // The missing open outranks the script: the order gets code 22 even if a backup line asks for
  // code 5.
  if (opened == opened_.end()) {
    code = 22;
    text = "No remote file cache is open on this session";
  } else {
    db = opened->second.database;
    mode = std::to_string(opened->second.openMode);
  }
  if (code != 0) {
    outcome = std::to_string(code);
  } else if (control.silent || control.other) {
    outcome = control.silent ? "silent" : "other";
  } else if (control.backupCode != 0) {
    code = control.backupCode;
    text = control.backupText.empty() ? "Scripted backup failure" : control.backupText;
    outcome = std::to_string(code);
  } else {
    CZuError err = BackupJobFolder(opened->second, RfcFields::CacheJobId(order),
                                   RfcFields::OrderJobId(order), RfcFields::AppType(order), done);
    if (err.IsError()) {
      code = FXErrorUtil::GetErrNo(err);
      text = err.AsString(kErrorFormatShort);
      outcome = Code(err);
    }
  }
  // In the record a dash marks a value that was not there: no open cache for db and mode, or no VM
  // flag or reservation in the order.
  const WQMessageBase* reservation = RfcFields::Reservation(order);
  Record(client_, "order",
         {{"job", std::to_string(RfcFields::CacheJobId(order))},
          {"afile-job", std::to_string(RfcFields::OrderJobId(order))}, {"db", db}, {"mode", mode},
          {"kind", std::to_string(RfcFields::BackupKind(order))},
          {"vm", RfcFields::HasVmFlag(order) ? (RfcFields::VmFlag(order) ? "1" : "0") : "-"},
          {"reservation",
           reservation != nullptr ? std::to_string(RfcFields::ConsumerId(*reservation)) : "-"},
          {"app-type", std::to_string(RfcFields::AppType(order))},
          {"files", std::to_string(done.files)}, {"skipped", std::to_string(done.skipped)},
          {"afile", std::to_string(done.afileId)}, {"outcome", outcome},
          {"command", I2::Utils::MaskSecrets(RfcFields::BackupCommandLine(request))}});
  if (control.silent) return;
  // The other class replaces only a success; an order refused with code 22 still gets its Ack.
  std::unique_ptr<WQMessageBase> answer =
      control.other && code == 0 ? std::unique_ptr<WQMessageBase>(std::make_unique<Indexing::RFCOpenCacheResp>())
                                 : Ack(code, text);
  Answer(handle, *answer);
}

// Each entry is checked, backed up, recorded and answered by itself, so a failed one does not stop
// the rest. Entries ending with codes 0, 5 and 22 get three answers, then one Ack with code 5, the
// first failure. The script is read once and holds for the whole batch.
void RfcService::BatchBackup(int64_t handle, WQMessageBase& message) {
  auto& request = static_cast<Indexing::RFCBatchBackupReq&>(message);
  const RfcControl control = RfcControl::Read(client_);
  const RfcFields::BatchPartFields batch = RfcFields::ReadBatchPart(RfcFields::BatchWidePart(request));
  if (control.other && !control.silent) {
    Indexing::RFCOpenCacheResp other;
    Answer(handle, other);
  }
  int64_t firstCode = 0;
  std::string firstText;
  for (const Indexing::RFCBackupReq& entry : RfcFields::BatchEntries(request)) {
    const RfcFields::BatchPartFields vm = RfcFields::ReadBatchPart(entry);
    // copyPrevious and previousAfile keep their defaults, so a batch entry's archive file takes
    // only the job's loose files.
    OpenCache cache;
    cache.installationId = static_cast<uint32_t>(vm.installationId);
    cache.database = vm.database;
    cache.jobId = static_cast<uint64_t>(vm.jobId);
    cache.openMode = Indexing::RFC_OPEN_BACKUP;
    int64_t code = 0;
    std::string text;
    BackupOutcome done;
    // Both names are checked before the fail-vm lines, so a name that is not plain gives its own
    // error even for a listed group.
    CZuError err = CheckDatabase(vm.databaseGroup);
    if (!err.IsError()) err = CheckDatabase(vm.database);
    if (err.IsError()) {
      code = FXErrorUtil::GetErrNo(err);
      text = err.AsString(kErrorFormatShort);
    } else if (control.failVms.count(vm.databaseGroup) != 0) {
      code = 5;
      text = "Scripted backup failure of [" + vm.databaseGroup + "]";
    } else {
      // The entry's job id serves twice, as the name of the cache folder and as the job of the new
      // archive file.
      err = BackupJobFolder(cache, vm.jobId, vm.jobId, 0, done);
      if (err.IsError()) {
        code = FXErrorUtil::GetErrNo(err);
        text = err.AsString(kErrorFormatShort);
      }
    }
    if (code != 0 && firstCode == 0) {
      firstCode = code;
      firstText = text;
    }
    Record(client_, "batch",
           {{"batch-job", std::to_string(batch.jobId)}, {"job", std::to_string(vm.jobId)},
            {"db", vm.database}, {"group", vm.databaseGroup},
            {"files", std::to_string(done.files)}, {"afile", std::to_string(done.afileId)},
            {"outcome", control.silent ? "silent" : std::to_string(code)},
            {"command", I2::Utils::MaskSecrets(vm.commandLine)}});
    // By this point the backup has been made and recorded; silent holds back only the answer,
    // unlike a single order, where it skips the backup too.
    if (control.silent) continue;
    Indexing::RFCBatchBackupResp answer;
    RfcFields::FillBatchAnswer(answer, vm.databaseGroup, code);
    Answer(handle, answer);
  }
  // Replaces code and text together, so an ack line without text also drops the first failure's
  // text.
  if (control.ackSet) {
    firstCode = control.ackCode;
    firstText = control.ackText;
  }
  Record(client_, "batch-ack",
         {{"batch-job", std::to_string(batch.jobId)},
          {"outcome", control.silent ? "silent" : std::to_string(firstCode)}});
  if (control.silent) return;
  std::unique_ptr<WQMessageBase> ack = Ack(firstCode, firstText);
  Answer(handle, *ack);
}

// A failure is printed and not returned, so the worker goes on to its next request. A session that
// cannot be acquired loses its answer; an acquired one is released before the send error is looked
// at.
void RfcService::Answer(int64_t handle, WQMessageBase& answer) {
  CTxNetwork* session = nullptr;
  CZuError err = server_->AcquireSession(handle, &session);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-rfc-server: %s\n", err.AsString().c_str());
    return;
  }
  bool timedOut = false;
  err = session->SendXMLMessage(&answer, 0, kSendSecs, timedOut);
  (void)server_->ReleaseSession(handle);
  if (err.IsError()) std::fprintf(stderr, "lm-sim-rfc-server: %s\n", err.AsString().c_str());
}

}  // namespace simrfc
