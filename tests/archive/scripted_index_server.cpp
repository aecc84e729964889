/*
 * Plays an index server whose answers a test scripts ahead. The network server's callback hands
 * each XML message to OnMessage, which answers close notices at once, serves resolves from their
 * own settings, and records other requests, taking one run of the script for each. Test code fills
 * the script and reads the records through the other methods, so what it shares with OnMessage is
 * locked by mu_, which is released before a run is sent. The free functions build the messages
 * that go into runs.
 */
#include "scripted_index_server.h"

#include "foundation/site.h"
#include "indexclient/browse_resolve.h"
#include "network/tx_network.h"
#include "testsupport/site_fixture.h"

namespace archivetest {

CZuError ScriptedIndexServer::Start(const std::string& client) {
  // The callback captures this, so the object must stay in place until Stop has dropped the
  // server; the destructor calls Stop for that reason.
  server_ = std::make_unique<CTxNetworkServer>(
      [this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
        if (kind == CTxNetworkServer::kXmlMessage) OnMessage(server, handle, message);
      });
  std::string why;
  if (!testsupport::GiveMachineCredentials(PlatformSite::Root(), client, why))
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No credentials for [%s]: %s", client.c_str(),
                                   why.c_str());
  CZuError err = server_->Start(client, "IndexServer-1");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void ScriptedIndexServer::Stop() {
  // reset leaves server_ null, so the destructor's call after an explicit Stop does nothing.
  if (server_ != nullptr) server_->Stop();
  server_.reset();
}

void ScriptedIndexServer::Then(std::vector<WQMessageBase> run) {
  std::lock_guard<std::mutex> guard(mu_);
  script_.push_back(std::move(run));
}

void ScriptedIndexServer::Then(size_t n, const std::vector<WQMessageBase>& run) {
  // Each pass copies run and takes the lock anew, so a request may already use up the first copies
  // while later ones are added.
  for (size_t i = 0; i < n; ++i) Then(run);
}

void ScriptedIndexServer::ResolveIn(const std::string& view, bool withForm) {
  std::lock_guard<std::mutex> guard(mu_);
  resolveView_ = view;
  resolveForm_ = withForm;
  // Setting a view also ends the silence of an earlier ResolveNever.
  resolveSilent_ = false;
}

void ScriptedIndexServer::ResolveNever() {
  std::lock_guard<std::mutex> guard(mu_);
  resolveSilent_ = true;
}

size_t ScriptedIndexServer::Resolves() {
  std::lock_guard<std::mutex> guard(mu_);
  return resolves_;
}

std::vector<ScriptedIndexServer::Request> ScriptedIndexServer::Requests() {
  std::lock_guard<std::mutex> guard(mu_);
  return requests_;
}

std::vector<uint32_t> ScriptedIndexServer::Tags() {
  std::vector<uint32_t> tags;
  // Works on the copy Requests returns and takes no lock here: mu_ is not recursive.
  for (const Request& r : Requests()) tags.push_back(r.message.getTagID());
  return tags;
}

size_t ScriptedIndexServer::SessionCount() {
  std::lock_guard<std::mutex> guard(mu_);
  return sessions_.size();
}

bool ScriptedIndexServer::ScriptSpent(size_t before) {
  std::lock_guard<std::mutex> guard(mu_);
  // With before 2, two recorded requests give false even when the script is empty; a third makes
  // it true.
  return requests_.size() > before && script_.empty();
}

void ScriptedIndexServer::OnMessage(CTxNetworkServer* server, int64_t handle,
                                    WQMessageBase* message) {
  CTxNetwork* session = nullptr;
  bool timedOut = false;
  if (message->getTagID() == WQSession::CloseNotice::kTag) {
    if (!server->AcquireSession(handle, &session).IsError()) {
      (void)session->ReplyDisconnect(30, timedOut);
      (void)server->ReleaseSession(handle);
    }
    server->CleanXmlBuffer(message);
    return;
  }
  std::vector<WQMessageBase> run;
  if (message->getTagID() == databrowse::ResolveBrowseReq::kTag) {
    std::lock_guard<std::mutex> guard(mu_);
    ++resolves_;
    // Built under the lock because it reads the resolve settings, and before the message is
    // cleaned below.
    if (!resolveSilent_) run.push_back(*I2::ResolveAnswer(*message, resolveView_, resolveForm_));
  } else {
    std::lock_guard<std::mutex> guard(mu_);
    // Recording and taking a run share one lock, so runs are handed out in the order of requests_.
    // The message is copied since its buffer is given back below.
    requests_.push_back({*message, runtime::GetClock().Now(), handle});
    sessions_.insert(handle);
    if (!script_.empty()) {
      run = std::move(script_.front());
      script_.pop_front();
    }
  }
  server->CleanXmlBuffer(message);
  if (run.empty() || server->AcquireSession(handle, &session).IsError()) return;
  for (WQMessageBase& answer : run) {
    // A close notice in a run is a marker: it disconnects instead of being sent. break, not
    // return, so that the session is still released.
    if (answer.getTagID() == WQSession::CloseNotice::kTag) {
      (void)session->Disconnect();
      break;
    }
    (void)session->SendXMLMessage(&answer, 0, 30, timedOut);
  }
  (void)server->ReleaseSession(handle);
}

WQMessageBase BrowseAnswer(int64_t status, int64_t code, const std::string& text) {
  constexpr uint32_t kTag = databrowse::BrowseResponse::kTag;
  databrowse::BrowseResponse answer;
  answer.setint64(1, 1, status, kTag, 0xaaf72a);
  // With code 0 the error list is left out and text is ignored.
  if (code != 0) {
    databrowse::BrowseError error;
    error.setint64(1, 1, code, databrowse::BrowseError::kTag, 0x9cb015);
    error.setstring(2, 2, text, databrowse::BrowseError::kTag, 0xb7ecdf);
    std::vector<WQMessageBase> errors{error};
    answer.setlistobject(4, 7, &errors, kTag, 0x75014c);
  }
  return answer;
}

WQMessageBase ValidationAnswer(int64_t code, const std::string& text, bool inProgress,
                               const std::vector<std::string>& components, bool withList) {
  constexpr uint32_t kTag = Indexing::DataValidationResp::kTag;
  Indexing::DataValidationResp answer;
  if (code != 0) answer.setint64(1, 1, code, kTag, 0x9cb015);
  if (!text.empty()) answer.setstring(2, 2, text, kTag, 0xcb7839);
  if (inProgress) answer.setint64(3, 3, 1, kTag, 0xeae51c);
  // withList is separate from components so that an empty list can be sent as well as none.
  if (withList) {
    Indexing::FailedComponentList list;
    list.getliststring(1, 1, Indexing::FailedComponentList::kTag, 0xe4a1fe, true) = components;
    answer.setObjectAccessor(list, 4, 4, kTag, 0x89edb3);
  }
  return answer;
}

WQMessageBase CommitAnswer(int64_t code, const std::string& text) {
  constexpr uint32_t kTag = Indexing::HardCommitResp::kTag;
  Indexing::HardCommitResp answer;
  if (code != 0) answer.setint64(1, 1, code, kTag, 0x9cb015);
  if (!text.empty()) answer.setstring(2, 2, text, kTag, 0xcb7839);
  return answer;
}

WQMessageBase LockAnswer(int64_t status, const std::string& reason) {
  constexpr uint32_t kTag = Indexing::LockIdxDBResp::kTag;
  Indexing::LockIdxDBResp answer;
  // Status is written even when 0, unlike the code in CommitAnswer.
  answer.setint64(1, 1, status, kTag, 0xcdcff2);
  if (!reason.empty()) answer.setstring(2, 2, reason, kTag, 0x459244);
  return answer;
}

WQMessageBase CloseAnswer() { return WQSession::CloseNotice(); }

WQMessageBase AckAnswer() {
  Common::Ack ack;
  ack.setint64(1, 1, 0, Common::Ack::kTag, 0x9cb015);
  return ack;
}

}  // namespace archivetest
