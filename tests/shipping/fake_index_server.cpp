/*
 * Plays an index server for tests by running a real network server whose callback sorts incoming
 * messages. Each XML message first passes a gate that can simulate a crash; playback requests that
 * get through are recorded, and close notices get a disconnect reply if confirming is on. Test
 * threads set the switches and wait on one condition variable, while the callback updates the same
 * state under one mutex. Start must come before traffic, and it clears a simulated crash.
 */
#include "fake_index_server.h"

#include <chrono>
#include <string>

#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "shipping/upload_messages.h"
#include "testsupport/site_fixture.h"

namespace shippingtest {

CZuError FakeIndexServer::Start(const std::string& client) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Only the loss state is reset: received_ and confirms_ carry over a restart, so counts
    // include playbacks from before it.
    loseIn_ = 0;
    lost_ = false;
  }
  server_ = std::make_unique<CTxNetworkServer>(
      [this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
        if (kind == CTxNetworkServer::kXmlMessage) OnMessage(server, handle, message);
      });
  // The server plays machine client: it holds that machine's credentials.
  std::string why;
  if (!testsupport::GiveMachineCredentials(PlatformSite::Root(), client, why))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No credentials for [%s]: %s", client.c_str(),
                                   why.c_str());
  CZuError err = server_->Start(client, "IndexServer-" + std::to_string(engineType_));
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void FakeIndexServer::Stop() {
  // The null check lets Stop run before Start, twice, or again from the destructor.
  if (server_ != nullptr) server_->Stop();
  server_.reset();
}

void FakeIndexServer::LoseAt(size_t n) {
  std::lock_guard<std::mutex> guard(mu_);
  loseIn_ = n;
}

void FakeIndexServer::Confirm(bool answer) {
  std::lock_guard<std::mutex> guard(mu_);
  confirms_ = answer;
}

bool FakeIndexServer::WaitForLoss(int limitMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return lost_; });
}

bool FakeIndexServer::Confirms() {
  std::lock_guard<std::mutex> guard(mu_);
  return confirms_;
}

// True when the server takes message: false once a request was lost.
bool FakeIndexServer::Takes(const WQMessageBase& message) {
  std::lock_guard<std::mutex> guard(mu_);
  // After LoseAt(2), the first playback lowers loseIn_ from 2 to 1 and is taken; the second
  // reaches 0 and sets lost_. Testing for 0 first keeps the unsigned counter from wrapping when no
  // loss is armed.
  if (!lost_ && message.getTagID() == Indexing::PlayBackReq::kTag && loseIn_ != 0 &&
      --loseIn_ == 0) {
    lost_ = true;
    // Waiters for a loss and for a count share arrived_, so waking just one could pick the wrong
    // one.
    arrived_.notify_all();
  }
  return !lost_;
}

void FakeIndexServer::OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
  constexpr uint32_t tag = Indexing::PlayBackReq::kTag;
  if (!Takes(*message)) {
    // Gone with the request it was taking.
  } else if (message->getTagID() == tag) {
    Playback playback;
    playback.fileType = message->getint64(1, tag, 0x28dad6);
    playback.path = message->getstring(2, 2, tag, 0xdd3325);
    WQMessageBase* info = message->getObjectAccessor(true, false, 3, 6, tag, 0xc4684e,
                                                     Indexing::StreamInfo::kModule,
                                                     Indexing::StreamInfo::kNumber);
    // Without stream information the playback is still recorded, with empty names.
    if (info != nullptr) {
      playback.dbName = I2::UploadMessages::DbName(*info);
      playback.stream = I2::UploadMessages::StreamName(*info);
    }
    {
      std::lock_guard<std::mutex> guard(mu_);
      received_.push_back(std::move(playback));
    }
    arrived_.notify_all();
  } else if (message->getTagID() == WQSession::CloseNotice::kTag && Confirms()) {
    CTxNetwork* session = nullptr;
    if (!server->AcquireSession(handle, &session).IsError()) {
      bool timedOut = false;
      static_cast<void>(session->ReplyDisconnect(30, timedOut));
      static_cast<void>(server->ReleaseSession(handle));
    }
  }
  // Reached on every branch, so lost messages are handed back too.
  server->CleanXmlBuffer(message);
}

std::vector<FakeIndexServer::Playback> FakeIndexServer::Received() {
  std::lock_guard<std::mutex> guard(mu_);
  return received_;
}

bool FakeIndexServer::WaitForCount(size_t n, int limitMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(limitMs),
                           [&] { return received_.size() >= n; });
}

}  // namespace shippingtest
