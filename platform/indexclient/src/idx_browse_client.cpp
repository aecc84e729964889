/*
 * Runs a browse against the index server of a subclient. Initialize keeps the request, finds the
 * subclient by its application id, opens a session and has the server resolve the request; Browse
 * then sends a request and gathers answers until one is marked complete. Both wait in short
 * slices, so a quit is noticed between them. A null server_ means there is no session: Browse
 * drops it when an exchange fails or ends early, and then returns -1 until Initialize succeeds
 * again.
 */
#include "indexclient/idx_browse_client.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "foundation/site.h"
#include "indexclient/idx_srv_client.h"
#include "messages/message_classes.h"
#include "network/answer_limit.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "sitestore/site_store.h"

namespace {

constexpr uint32_t kRequestTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kEntityTag = TxEntities::GenericEntity::kTag;
constexpr uint32_t kAdvancedTag = databrowse::BrowseAdvancedOptions::kTag;
constexpr uint32_t kResponseTag = databrowse::BrowseResponse::kTag;
constexpr uint32_t kResolveTag = databrowse::ResolveBrowseReq::kTag;
constexpr uint32_t kResolveAnswerTag = databrowse::ResolveBrowseResp::kTag;
constexpr int64_t kBrowseComplete = 5;
constexpr auto kSlice = std::chrono::seconds(1);

// The callers return 0 for success, so an error that carries no errno becomes 1 and cannot be
// mistaken for it.
int CodeOf(const CZuError& err) {
  const int code = FXErrorUtil::GetErrNo(err);
  return code != 0 ? code : 1;
}

// One wait of a receive: a slice, or what is left of the wait when less.
int SliceOf(runtime::Duration left) {
  // Rounding up keeps a short remainder from becoming a wait of 0: with 200 ms left the slice is 1
  // second, and with 3 seconds left it is also 1. The last slice can therefore run past the
  // deadline by less than a second.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::seconds>(std::min<runtime::Duration>(left, kSlice)).count());
}

// The nested object at (ordinal, index, hash) of parent, or null.
WQMessageBase* Child(const WQMessageBase& parent, uint32_t ordinal, uint32_t index,
                     uint32_t hash, uint32_t module, uint32_t number) {
  auto& owner = const_cast<WQMessageBase&>(parent);
  // The field is tested first, so an absent object gives null and the accessor is not called for
  // it. The const_cast is there because the accessors are used on a non-const message.
  if (!owner.isSet(ordinal, owner.getTagID(), hash)) return nullptr;
  return owner.getObjectAccessor(true, false, ordinal, index, owner.getTagID(), hash, module,
                                 number);
}

// The browse's own wait in seconds: advanced options field 9, else 60
// (beyond the int range: the largest int).
int WaitSeconds(const WQMessageBase& request) {
  const WQMessageBase* options =
      Child(request, 11, 11, 0x19066b, databrowse::BrowseAdvancedOptions::kModule,
            databrowse::BrowseAdvancedOptions::kNumber);
  // Missing options count as a wait of 0, and 0 or less leads to the default.
  const int64_t wait = options == nullptr ? 0 : options->getint64(12, kAdvancedTag, 0xbef743);
  if (wait <= 0) return IdxBrowseClient::kDefaultWaitSecs;
  return static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int>::max()));
}

}  // namespace

IdxBrowseClient::IdxBrowseClient() = default;
IdxBrowseClient::~IdxBrowseClient() = default;

int IdxBrowseClient::Initialize(const WQMessageBase& request, IdxBrowseClientResp* handler, int,
                                void*, void*) {
  I2::Utils::DbgLogger logger;
  // The copy serves Resolve and any Browse called without a request of its own. The handler is
  // kept as a bare pointer, so it must live as long as Browse may call it.
  request_ = std::make_unique<WQMessageBase>(request);
  handler_ = handler;
  // What an earlier call left is dropped before anything can fail, so a failed Initialize does not
  // leave a session with the previous server.
  server_.reset();
  serverName_.clear();
  indexingResponse_.reset();
  const WQMessageBase* entity = Child(request, 3, 3, 0x9de3e3, TxEntities::GenericEntity::kModule,
                                      TxEntities::GenericEntity::kNumber);
  if (request.getTagID() != kRequestTag || entity == nullptr) {
    LM_LOG(logger, 0, "The browse request names no entity");
    return 22;
  }
  const auto appId = static_cast<uint32_t>(entity->getint64(11, kEntityTag, 0xa4b486));
  const int64_t installation = entity->getint64(1, kEntityTag, 0x10e449);

  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  bool found = false;
  std::string backupSet, subclient;
  if (!err.IsError()) err = store->FindSubclientByAppId(appId, found, backupSet, subclient);
  if (err.IsError()) {
    LM_LOG(logger, 0, "Failed to find the subclient of application [%u]: %s", appId,
           err.AsString().c_str());
    return CodeOf(err);
  }
  if (!found) {
    LM_LOG(logger, 0, "No subclient has application id [%u] (installation [%lld])", appId,
           static_cast<long long>(installation));
    return 2;
  }
  // The session stays in a local until it is initialized, so the early returns leave server_ null.
  auto server = std::make_unique<I2::IdxSrvClient>();
  err = server->Initialize(PlatformSite::ClientName(), backupSet + ":" + subclient,
                           I2::IdxSrvClient::kFirstEngineType);
  if (err.IsError()) {
    LM_LOG(logger, 0, "No index server to browse [%s:%s]: %s", backupSet.c_str(),
           subclient.c_str(), err.AsString().c_str());
    return CodeOf(err);
  }
  serverName_ = server->ServerName();
  server_ = std::move(server);
  // Resolve sends through server_, which must be set before this call. If it fails, the session is
  // taken away again and Browse refuses to run.
  const int resolved = Resolve();
  if (resolved != 0) {
    server_.reset();
    serverName_.clear();
  }
  return resolved;
}

// Sends the kept request inside a resolve message and waits for one answer. The request form in
// that answer, if there is one, is kept in indexingResponse_; an answer without it is still a
// success and leaves the member null. Failures leave server_ in place, and Initialize clears it.
int IdxBrowseClient::Resolve() {
  I2::Utils::DbgLogger logger;
  indexingResponse_.reset();
  databrowse::ResolveBrowseReq resolve;
  resolve.setObjectAccessor(*request_, 1, 1, kResolveTag, 0xd057f);
  CZuError err = server_->Send(&resolve);
  if (err.IsError()) {
    LM_LOG(logger, 0, "Failed to send the browse's resolve: %s", err.AsString().c_str());
    return CodeOf(err);
  }
  // The deadline is fixed once, so slices that time out do not extend the wait.
  const runtime::TimePoint end = netlimits::AnswerDeadlineAfter(I2::IdxSrvClient::kExchangeSecs);
  for (;;) {
    if (quit_.ShouldQuit()) {
      LM_LOG(logger, 0, "The browse's resolve given up: quit was asked");
      return 4;
    }
    const runtime::Duration left = end - runtime::GetClock().Now();
    if (left <= runtime::Duration::zero()) {
      LM_LOG(logger, 0, "The browse's resolve not answered within [%d] seconds",
             I2::IdxSrvClient::kExchangeSecs);
      return 110;
    }
    std::unique_ptr<WQMessageBase> answer;
    bool timedOut = false;
    err = server_->Receive(answer, SliceOf(left), timedOut);
    if (err.IsError()) {
      // Only the slice has run out here, so the loop goes back to check the quit flag and the time
      // left.
      if (timedOut) continue;
      LM_LOG(logger, 0, "The browse's resolve not answered: %s", err.AsString().c_str());
      return CodeOf(err);
    }
    if (answer->getTagID() != kResolveAnswerTag) {
      LM_LOG(logger, 0, "The browse's resolve answered by [0x%08x]", answer->getTagID());
      return 22;
    }
    if (answer->isSet(1, kResolveAnswerTag, 0xd057f)) {
      WQMessageBase* form = answer->getObjectAccessor(true, false, 1, 1, kResolveAnswerTag,
                                                      0xd057f, databrowse::BrowseRequest::kModule,
                                                      databrowse::BrowseRequest::kNumber);
      // The answer is destroyed on return, so the form is copied out of it.
      if (form != nullptr) indexingResponse_ = std::make_unique<WQMessageBase>(*form);
    }
    return 0;
  }
}

int IdxBrowseClient::Browse(WQMessageBase* request, databrowse::BrowseResponseList* list) {
  I2::Utils::DbgLogger logger;
  // A null request means the one given to Initialize. The wait is then read from the request that
  // is really sent.
  WQMessageBase* toSend = request != nullptr ? request : request_.get();
  if (server_ == nullptr || toSend == nullptr) return -1;
  const int waitSecs = WaitSeconds(*toSend);
  CZuError err = server_->Send(toSend);
  if (err.IsError()) {
    LM_LOG(logger, 0, "Failed to send the browse: %s", err.AsString().c_str());
    server_.reset();
    return -1;
  }
  // One deadline covers the whole browse, not each answer. With a wait of 60 seconds, answers
  // after 20 and 50 seconds still leave the end at 60.
  const runtime::TimePoint end = runtime::DeadlineAfter(std::chrono::seconds(waitSecs));
  bool answered = false;
  for (;;) {
    if (quit_.ShouldQuit()) {
      LM_LOG(logger, 0, "Browse given up: quit was asked");
      server_.reset();
      return -1;
    }
    const runtime::Duration left = end - runtime::GetClock().Now();
    if (left <= runtime::Duration::zero()) {
      LM_LOG(logger, 0, "Browse given up: not complete within [%d] seconds", waitSecs);
      // Answers to this browse may still be on their way. Dropping the session keeps a later
      // Browse from reading them as its own.
      server_.reset();
      return -1;
    }
    std::unique_ptr<WQMessageBase> answer;
    bool timedOut = false;
    err = server_->Receive(answer, SliceOf(left), timedOut);
    if (err.IsError()) {
      if (timedOut) continue;
      server_.reset();
      // A session that ends after at least one browse response counts as success, even though no
      // response was marked complete. The session is gone all the same, so the next Browse needs a
      // new Initialize.
      if (answered) return 0;
      LM_LOG(logger, 0, "The browse session ended without an answer: %s", err.AsString().c_str());
      return -1;
    }
    const bool isResponse = answer->getTagID() == kResponseTag;
    const bool complete =
        isResponse && answer->getint64(1, kResponseTag, 0xaaf72a) == kBrowseComplete;
    answered = answered || isResponse;
    // With a list, messages of other types are dropped and the handler is not called. Without one,
    // the handler gets messages of whatever type, and its result does not stop the browse.
    if (list != nullptr) {
      if (isResponse)
        list->getlistobject(1, 1, databrowse::BrowseResponseList::kTag, 0x79a8e8, true)
            .push_back(*answer);
    } else if (handler_ != nullptr) {
      (void)handler_->processResp(answer.get());
    }
    if (complete) return 0;
  }
}

