/*
 * Plays the receiving end of file uploads: the server's callback queues each XML message to a pool
 * worker, which dispatches on the message tag and answers over the session it acquires by handle.
 * What happened goes through Record into events_ and the journal. One condition variable,
 * changed_, serves both WaitForEvent and held announcements, so each change to events_, stopping_
 * or script_.hang is followed by notify_all. Stop has to release held workers before it waits for
 * the pool, or that wait would not end.
 */
#include "scripted_remote_lm.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "foundation/path.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/filexfer_request.h"
#include "network/tx_network.h"
#include "shipping/stream_info_fields.h"
#include "shipping/upload_messages.h"
#include "testsupport/site_fixture.h"

namespace shippingtest {

namespace {

constexpr uint32_t kCloseNoticeTag = WQSession::CloseNotice::kTag;
// Limit in seconds for each send and receive of an announcement's exchange: 1800 s is 30 minutes.
constexpr int kLimitSecs = 1800;

}  // namespace

// The result tells three cases apart: "?" when the message has no nested stream info, the stream
// or database name when there is one, and "" when the stream name is empty and no database record
// is nested either.
std::string StreamOf(WQMessageBase& message, uint32_t ordinal, uint32_t index) {
  WQMessageBase* info = message.getObjectAccessor(true, false, ordinal, index, message.getTagID(),
                                                  0xc4684e, Indexing::StreamInfo::kModule,
                                                  Indexing::StreamInfo::kNumber);
  if (info == nullptr) return "?";
  const std::string stream = I2::UploadMessages::StreamName(*info);
  if (!stream.empty()) return stream;
  WQMessageBase* db = info->getObjectAccessor(true, false, 7, 13, Indexing::StreamInfo::kTag,
                                              0x2c764c, IdxMetadata::IdxDbInfo::kModule,
                                              IdxMetadata::IdxDbInfo::kNumber);
  return db == nullptr ? "" : db->getstring(1, 1, IdxMetadata::IdxDbInfo::kTag, 0x74597c);
}

void AnswerAnnouncement(CTxNetwork& session, WQMessageBase& request, AnswerMode mode,
                        const std::string& storeDir, const std::string& client,
                        std::vector<std::string>& events) {
  const std::string file = request.getstring(2, 2, Indexing::TransferFileReq::kTag, 0x25c627);
  const std::string stream = StreamOf(request, 3, 6);
  const std::string subject = stream + " " + file;
  constexpr uint32_t answerTag = Indexing::TransferFileResp::kTag;
  Indexing::TransferFileResp answer;
  bool timedOut = false;
  if (mode == AnswerMode::kRefuse) {
    events.push_back("refuse " + subject);
    // A refusal is an answer that carries only the error text. The event was added before the
    // send, so it stands even if the send fails.
    answer.setstring(1, 1, "refused by script", answerTag, 0xc4d208);
    static_cast<void>(session.SendXMLMessage(&answer, 0, kLimitSecs, timedOut));
    return;
  }
  if (mode == AnswerMode::kDrop) {
    events.push_back("drop " + subject);
    session.AbortConnection();
    return;
  }
  const std::string streamDir = CZuPath::Append(storeDir, stream).str();
  // Only the name is checked, not size or content. With storeDir "/store/remote1", stream "s1" and
  // file "b", an existing "/store/remote1/s1/b" is answered with 0 and logged as "have".
  const bool needed = !CZuPath::Exists(CZuPath::Append(streamDir, file).str());
  events.push_back("announce " + subject + (needed ? " needed" : " have"));
  answer.setint64(2, 5, needed ? 1 : 0, answerTag, 0x32326c);
  CZuError err = session.SendXMLMessage(&answer, 0, kLimitSecs, timedOut);
  // After "have" the exchange is over; going on to receive a request would wait for one up to the
  // limit.
  if (err.IsError() || !needed) return;
  txsFilexferRequest record;
  err = I2::Utils::ReceiveIndexUploadRequest(&session, record, kLimitSecs);
  // Copied before destPath is overwritten below, because the "file" event reports the destination
  // the sender gave.
  const std::string given = record.destPath;
  // The >= keeps room for the terminating zero, so a path too long for the field ends the exchange
  // rather than being cut to another folder.
  if (err.IsError() || streamDir.size() >= sizeof(record.destPath)) return;
  std::snprintf(record.destPath, sizeof(record.destPath), "%s", streamDir.c_str());
  err = session.PutFileResponse(true, record, client, kLimitSecs, timedOut);
  // Added only on success: an "announce ... needed" with no "file" event after it means the
  // transfer did not finish.
  if (!err.IsError()) events.push_back("file " + subject + " " + given);
}

// One queued message. The worker owns the Item, while the message has to go back to the server
// through CleanXmlBuffer.
struct ScriptedRemoteLm::Item {
  ScriptedRemoteLm* self;
  CTxNetworkServer* server;
  int64_t handle;
  WQMessageBase* message;
};

ScriptedRemoteLm::ScriptedRemoteLm(Script script, std::string journalPath)
    : script_(std::move(script)), journalPath_(std::move(journalPath)) {}

ScriptedRemoteLm::~ScriptedRemoteLm() { Stop(); }

CZuError ScriptedRemoteLm::Start(const std::string& client) {
  // Set before the server starts, since workers read client_ without taking mu_. The pool is
  // likewise set up first because the callback submits to it.
  client_ = client;
  CZuError err = pool_.initThreadPool("ScriptedRemoteLm", 16, 0, 16, 0);
  if (err.IsError()) return err.Push(FX_HERE);
  server_ = std::make_unique<CTxNetworkServer>(
      [this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
        if (kind == CTxNetworkServer::kXmlMessage) OnMessage(server, handle, message);
      });
  // The server plays machine client: it holds that machine's credentials.
  std::string why;
  if (!testsupport::GiveMachineCredentials(PlatformSite::Root(), client, why))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No credentials for [%s]: %s", client.c_str(),
                                   why.c_str());
  err = server_->Start(client, "LogManager");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void ScriptedRemoteLm::Stop() {
  {
    // The flag changes under mu_ so that a worker about to wait cannot test the old value and then
    // miss the notification.
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // server_ is null if Start failed before creating it or an earlier Stop has reset it.
  if (server_ != nullptr) server_->Stop();
  pool_.waitForAllThreads(true, true, true, -1);
  // Destroyed only after the pool wait, because queued items hold raw pointers to the server.
  server_.reset();
}

// Only queues the message, so a held announcement blocks a pool worker and not the server's
// callback.
void ScriptedRemoteLm::OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
  auto* item = new Item{this, server, handle, message};
  // Once doWork succeeds the item belongs to HandleStatic and must not be touched here. If it
  // fails no worker will run, so the buffer and the item are released on the spot.
  if (pool_.doWork(static_cast<uint64_t>(handle), &ScriptedRemoteLm::HandleStatic, item, nullptr)
          .IsError()) {
    server->CleanXmlBuffer(item->message);
    delete item;
  }
}

void* ScriptedRemoteLm::HandleStatic(void* arg) {
  std::unique_ptr<Item> item(static_cast<Item*>(arg));
  WQMessageBase& message = *item->message;
  if (message.getTagID() == Indexing::TransferFileReq::kTag) {
    item->self->HandleAnnouncement(item->server, item->handle, message);
  } else if (message.getTagID() == Indexing::TransferComplete::kTag) {
    item->self->Record("complete " + StreamOf(message, 1, 1));
  } else if (message.getTagID() == kCloseNoticeTag) {
    CTxNetwork* session = nullptr;
    if (!item->server->AcquireSession(item->handle, &session).IsError()) {
      bool timedOut = false;
      static_cast<void>(session->ReplyDisconnect(30, timedOut));
      static_cast<void>(item->server->ReleaseSession(item->handle));
    }
  }
  // Reached for every tag, unknown ones included. It comes last because the branches above still
  // read the message.
  item->server->CleanXmlBuffer(item->message);
  return nullptr;
}

void ScriptedRemoteLm::HandleAnnouncement(CTxNetworkServer* server, int64_t handle,
                                          WQMessageBase& request) {
  CTxNetwork* session = nullptr;
  // Returns before the script is consulted, so an announcement without a session uses up no
  // refusal or drop.
  if (server->AcquireSession(handle, &session).IsError()) return;
  AnswerMode mode = AnswerMode::kNormal;
  bool hang = false;
  {
    // Choosing the mode and counting down happen under one lock, as sessions run in parallel. With
    // refuseFirst 1 and dropFirst 1, the first announcement is refused, the second dropped and the
    // third answered normally; a hang uses up neither counter.
    std::lock_guard<std::mutex> guard(mu_);
    if (script_.hang) {
      hang = true;
    } else if (script_.refuseFirst > 0) {
      --script_.refuseFirst;
      mode = AnswerMode::kRefuse;
    } else if (script_.dropFirst > 0) {
      --script_.dropFirst;
      mode = AnswerMode::kDrop;
    }
  }
  if (hang) {
    // Record locks mu_ itself, so it has to be called before the lock below is taken.
    Record("hang " + StreamOf(request, 3, 6) + " " +
           request.getstring(2, 2, Indexing::TransferFileReq::kTag, 0x25c627));
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return stopping_ || !script_.hang; });
    // From here hang means "stopped while held": no answer is sent, but the session is still
    // released below.
    hang = stopping_;
  }
  if (!hang) {
    // Collected during the exchange and recorded after it, so even an "announce" event becomes
    // visible only once its transfer has ended.
    std::vector<std::string> events;
    // storeDir and byComponent are read without mu_ because nothing changes them after
    // construction.
    std::string storeDir = script_.storeDir;
    if (script_.byComponent) {
      WQMessageBase* info = request.getObjectAccessor(
          true, false, 3, 6, Indexing::TransferFileReq::kTag, 0xc4684e,
          Indexing::StreamInfo::kModule, Indexing::StreamInfo::kNumber);
      WQMessageBase* db = info == nullptr ? nullptr : I2::StreamFields::Database(*info);
      if (db != nullptr)
        storeDir += "/" + I2::StreamFields::SecondId(*db) + "/" + I2::StreamFields::ThirdId(*db);
    }
    AnswerAnnouncement(*session, request, mode, storeDir, client_, events);
    for (const std::string& event : events) Record(event);
  }
  static_cast<void>(server->ReleaseSession(handle));
}

void ScriptedRemoteLm::Record(const std::string& event) {
  {
    // The journal is written under the same lock, which keeps its order equal to that of events_.
    // If it cannot be opened, the event is still kept in memory.
    std::lock_guard<std::mutex> guard(mu_);
    events_.push_back(event);
    if (!journalPath_.empty()) {
      int fd = ::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (fd >= 0) {
        const std::string line = event + "\n";
        static_cast<void>(::write(fd, line.data(), line.size()));
        ::close(fd);
      }
    }
  }
  changed_.notify_all();
}

std::vector<std::string> ScriptedRemoteLm::Events() {
  std::lock_guard<std::mutex> guard(mu_);
  return events_;
}

// Searches all events from the start, so one recorded before the call counts at once; waiting for
// a second identical event does not work this way.
bool ScriptedRemoteLm::WaitForEvent(const std::string& text, int limitMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
    for (const std::string& event : events_)
      if (event == text) return true;
    return false;
  });
}

// Replaces the remaining count rather than adding to it. Announcements already held keep the mode
// they were given.
void ScriptedRemoteLm::SetRefuseFirst(int n) {
  std::lock_guard<std::mutex> guard(mu_);
  script_.refuseFirst = n;
}

void ScriptedRemoteLm::EndHang() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    script_.hang = false;
  }
  changed_.notify_all();
}

// A file that does not exist yet gives an empty list, so callers can poll before the peer has
// recorded anything.
std::vector<std::string> ScriptedRemoteLm::ReadJournal(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace shippingtest
