// lm_test_plugin: a service library for the host's tests. It records what
// the host does to it, one line per event appended to
// <site>/plugin-events.log ("<event> <thread id> <details>"), and answers
// every message it is given. A callback that starts while another runs
// records "overlap".
//
// Settings, [TestPlugin] in the site registry:
//   FailInitialize = N          Initialize fails with error N (0: it does not).
//   InactivityTimeoutSecs = N   the time-out Initialize hands back.
// Messages are Common::Ack; their code says what to do:
//   kReleaseIdleCode            release the host's idle semaphore; the next
//                               message then calls the host's stop-idle.
//   kPeerNameCode               reply with the peer's name (GetRemoteClientName).
//   any code                    reply with a Common::Ack of the same code.
// A session close notice is answered; other messages only recorded.
// Job text "refuse" is refused by SubmitJob (status 2).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "appmgr/platform_info.h"
#include "foundation/file.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ondemand/ondemand_svc.h"
#include "plugin_protocol.h"
#include "runtime/named_semaphore.h"

namespace {

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// Appends one line in one write, so lines of several threads never mix.
void Record(const std::string& event, const std::string& details = "") {
  std::string line = event + " " + std::to_string(ThreadId());
  if (!details.empty()) line += " " + details;
  line += "\n";
  CZuFile file;
  CZuError result = file.Open(PlatformSite::Root() + "/" + hosttest::kEventsFile,
                              O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!result.IsError()) result = file.Write(line.data(), line.size(), nullptr);
  if (result.IsError())
    fprintf(stderr, "test plugin: cannot record: %s", result.AsString().c_str());
}

class TestPluginService : public IOnDemandSvcInterface {
 public:
  CZuError Initialize(int, char**, std::string& idleEventName, int& inactivityTimeoutSecs,
                      IOnDemandSvcApp* app) override {
    app_ = app;
    semaphoreName_ = idleEventName;
    TXPlatformInfo registry;
    int fail = 0;
    registry.getRegInt("TestPlugin", "FailInitialize", &fail);
    registry.getRegInt("TestPlugin", "InactivityTimeoutSecs", &inactivityTimeoutSecs);
    Record("initialize",
           idleEventName + " " + std::to_string(inactivityTimeoutSecs) + " " + app->serviceName);
    if (fail != 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, fail, "%s", hosttest::kInitializeFailureText);
    return CZuError::Success();
  }

  CZuError SubmitJob(std::string& jobText, WQSession::OnDemandServiceStatusType& status,
                     WQSession::OnDemandServiceMode mode) override {
    Record("submit", std::to_string(static_cast<int>(mode)) + " " + jobText);
    status = jobText == "refuse" ? WQSession::kOnDemandServiceRefused
                                 : WQSession::kOnDemandServiceStarted;
    return CZuError::Success();
  }

  CZuError IncomingMsgXMLCallback(int kind, CTxNetworkServer* server, int64_t handle,
                                  WQMessageBase* message) override {
    struct Inside {
      std::atomic<int>& count;
      explicit Inside(std::atomic<int>& c) : count(c) {
        if (++count > 1) Record("overlap");
      }
      ~Inside() { --count; }
    } inside(callbacksInside_);
    if (message == nullptr) return CZuError::Success();
    int64_t code = 0;
    if (message->getTagID() == Common::Ack::kTag)
      code = message->getint64(1, Common::Ack::kTag, hosttest::kErrorCodeHash);
    Record("message",
           message->getTagName() + " " + std::to_string(code) + " kind " + std::to_string(kind));
    uint32_t tag = message->getTagID();
    server->CleanXmlBuffer(message);
    if (tag == WQSession::CloseNotice::kTag) return AnswerClose(server, handle).Push(FX_HERE);
    if (tag != Common::Ack::kTag) return CZuError::Success();

    if (stopIdleOnNext_.exchange(false)) {
      app_->stopIdle();
      Record("stopidle");
    }
    if (code == hosttest::kReleaseIdleCode) {
      CZuError released = ReleaseIdle();
      if (released.IsError()) return released.Push(FX_HERE);
      stopIdleOnNext_ = true;
    }
    if (code == hosttest::kPeerNameCode) return ReplyPeerName(server, handle).Push(FX_HERE);
    return Reply(server, handle, code).Push(FX_HERE);
  }

  CZuError IncomingMsgXDRCallback(int, CTxNetworkServer*, int64_t, uint64_t,
                                  txsDatabuf_v2*) override {
    Record("xdr");
    return CZuError::Success();
  }

  CZuError KillAllJobs() override {
    Record("kill");
    return CZuError::Success();
  }

  void CleanUp() override { Record("cleanup"); }

 private:
  CZuError ReleaseIdle() {
    try {
      TxNamedSemaphore semaphore(semaphoreName_, 0, nullptr, true);
      semaphore.release(1);
    } catch (const TxException& e) {
      Record("error", e.getMessage());
      return FXErrorUtil::ErrorInt(FX_HERE, 1, "Failed to release semaphore");
    }
    Record("released");
    return CZuError::Success();
  }

  // A peer's Disconnect waits for this answer.
  CZuError AnswerClose(CTxNetworkServer* server, int64_t handle) {
    CTxNetwork* session = nullptr;
    CZuError result = server->AcquireSession(handle, &session);
    if (result.IsError()) return result.Push(FX_HERE);
    bool timedOut = false;
    result = session->ReplyDisconnect(30, timedOut);
    CZuError released = server->ReleaseSession(handle);
    if (result.IsError()) return result.Push(FX_HERE);
    return released;
  }

  CZuError Reply(CTxNetworkServer* server, int64_t handle, int64_t code) {
    CTxNetwork* session = nullptr;
    CZuError result = server->AcquireSession(handle, &session);
    if (result.IsError()) return result.Push(FX_HERE);
    Common::Ack ack;
    ack.setint64(1, 1, code, Common::Ack::kTag, hosttest::kErrorCodeHash);
    bool timedOut = false;
    result = session->SendXMLMessage(&ack, 0, 120, timedOut);
    CZuError released = server->ReleaseSession(handle);
    if (result.IsError()) return result.Push(FX_HERE);
    return released;
  }

  CZuError ReplyPeerName(CTxNetworkServer* server, int64_t handle) {
    CTxNetwork* session = nullptr;
    CZuError result = server->AcquireSession(handle, &session);
    if (result.IsError()) return result.Push(FX_HERE);
    CZuString name;
    result = session->GetRemoteClientName(name);
    Common::Ack ack;
    ack.setint64(1, 1, hosttest::kPeerNameCode, Common::Ack::kTag, hosttest::kErrorCodeHash);
    ack.setstring(2, 2, result.IsError() ? std::string("?") : name.str(),
                  Common::Ack::kTag, hosttest::kErrorMessageHash);
    bool timedOut = false;
    result = session->SendXMLMessage(&ack, 0, 120, timedOut);
    CZuError released = server->ReleaseSession(handle);
    if (result.IsError()) return result.Push(FX_HERE);
    return released;
  }

  IOnDemandSvcApp* app_ = nullptr;
  std::string semaphoreName_;
  // Set by a release; read and cleared by the next message. Only the
  // server's callbacks, one at a time, touch it.
  std::atomic<bool> stopIdleOnNext_{false};
  std::atomic<int> callbacksInside_{0};
};

}  // namespace

extern "C" IOnDemandSvcInterface* GetOnDemandSvcLibInstance() {
  static TestPluginService service;
  return &service;
}
