// Fuzz target: the service's incoming-message dispatcher and the request
// processors behind it, fed with whatever message the input's XML text
// decodes to (every accepted tag reachable), as the session server's
// callback thread would hand it over. The service runs in this process on a
// temporary site; its work items are held and run on this thread right
// after each message, so every processor a message reaches runs before the
// next input. Requests come on one real session over loopback (the
// processors acquire the session by handle and reply on it); what they send
// back is read and dropped, and a session the service ended is made anew.
// The site's clock runs a thousand times fast, so that the waits of a
// processor for its peer cost milliseconds.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appmgr/registry_files.h"
#include "authority/site_authority.h"
#include "common/names.h"
#include "foundation/site.h"
#include "fuzz_target.h"
#include "messages/message_classes.h"
#include "messages/xml_decoder.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ondemand/ondemand_svc.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "runtime/named_semaphore.h"
#include "service/log_manager_svc_interface.h"
#include "service/service_work_queue.h"

namespace {

constexpr const char* kClient = "client1";
// Thirty seconds of real time on the fast clock.
constexpr int kConnectSecs = 30000;
constexpr int kConnectAttempts = 5;

// Holds the service's work items until Run takes them on this thread.
class HeldWork : public I2::ServiceWorkQueue {
 public:
  CZuError Queue(I2::SvcPool pool, std::optional<uint64_t> key, TxThreadPool::WorkBody body,
                 void* arg) override {
    std::lock_guard<std::mutex> guard(mu_);
    items_.push_back({pool, key, body, arg});
    return CZuError::Success();
  }
  size_t PendingCount(I2::SvcPool pool, uint64_t key) const override {
    std::lock_guard<std::mutex> guard(mu_);
    size_t n = 0;
    for (const Item& item : items_)
      if (item.pool == pool && item.key == key) ++n;
    return n;
  }
  // Runs every item, including those the items queue.
  void Run() {
    for (;;) {
      Item item;
      {
        std::lock_guard<std::mutex> guard(mu_);
        if (items_.empty()) return;
        item = items_.front();
        items_.pop_front();
      }
      item.body(item.arg);
    }
  }

 private:
  struct Item {
    I2::SvcPool pool = I2::SvcPool::kGeneral;
    std::optional<uint64_t> key;
    TxThreadPool::WorkBody body = nullptr;
    void* arg = nullptr;
  };
  mutable std::mutex mu_;  // guards items_
  std::deque<Item> items_;
};

class ServiceUnderFuzz {
 public:
  ServiceUnderFuzz() {
    std::string base = (std::filesystem::temp_directory_path() / "lm-fuzz-site-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) lmfuzz::Broken("no temporary site");
    root_ = base;
    std::filesystem::create_directories(root_ + "/machines/" + kClient);
    std::ofstream(root_ + "/registry.ini").close();
    std::ofstream(root_ + "/machines/" + kClient + "/registry.ini").close();
    PlatformSite::Set(root_, kClient);
    if (SiteAuthority::Create(root_).IsError() ||
        SiteAuthority::IssueMachine(root_, kClient, SiteAuthority::kDefaultDays).IsError())
      lmfuzz::Broken("cannot make the site's credentials");
    runtime::SetTimeScale(0.001);
    EvDebug::SetDebugLevel(-1);

    semaphore_ = "/lmfuzz-" + std::to_string(getpid());
    app_.serviceName = "LogManager_1";
    app_.stopIdle = [] {};
    service_ = std::make_unique<I2::LogManagerSvcInterface>(&work_);
    char program[] = "lm-host";
    char* argv[] = {program, nullptr};
    std::string eventName = semaphore_;
    int inactivity = 0;
    CZuError started = service_->Initialize(1, argv, eventName, inactivity, &app_);
    if (started.IsError()) lmfuzz::Broken(("the service does not start: " + started.AsString()).c_str());
    work_.Run();

    server_ = std::make_unique<CTxNetworkServer>(
        [this](int, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          handle_.store(handle);
          server->CleanXmlBuffer(message);
        });
    if (server_->Start(kClient, I2::LM_SVC_NAME).IsError()) lmfuzz::Broken("no session server");
    Connect();
  }

  ~ServiceUnderFuzz() {
    if (client_ != nullptr) (void)client_->Disconnect();
    client_.reset();
    server_->Stop();
    work_.Run();
    (void)service_->KillAllJobs();
    service_->CleanUp();
    TxNamedSemaphore::Remove(semaphore_);
    PlatformSite::Set("", "");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void Feed(WQMessageBase* message) {
    (void)service_->IncomingMsgXMLCallback(CTxNetworkServer::kXmlMessage, server_.get(),
                                           handle_.load(), message);
    work_.Run();
    Drain();
    if (!client_->IsConnectionGood()) Connect();
  }

 private:
  // A new client session; its first message tells the handle the server
  // gave it.
  void Connect() {
    if (client_ != nullptr) (void)client_->Disconnect();
    // The server gives a handshake 30 s of the fast clock: on a busy machine
    // one may run out, which is the machine's doing, not a finding.
    CZuError connected;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      client_ = std::make_unique<CTxNetwork>();
      connected = client_->Connect(kClient, I2::LM_SVC_NAME, kConnectSecs);
      if (!connected.IsError()) break;
    }
    if (connected.IsError())
      lmfuzz::Broken(("cannot connect to the session server: " + connected.AsString()).c_str());
    handle_.store(0);
    Common::Ack hello;
    bool timedOut = false;
    if (client_->SendXMLMessage(&hello, 0, kConnectSecs, timedOut).IsError())
      lmfuzz::Broken("cannot send on a new session");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handle_.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) lmfuzz::Broken("no handle for the session");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Reads and drops what the service sent back.
  void Drain() {
    for (;;) {
      WQMessageBase* reply = nullptr;
      bool timedOut = false;
      CZuError got = client_->ReceiveXMLMessage(nullptr, reply, nullptr, 0, 1, timedOut);
      delete reply;
      if (got.IsError()) return;
    }
  }

  std::string root_;
  std::string semaphore_;
  IOnDemandSvcApp app_;
  HeldWork work_;
  std::unique_ptr<I2::LogManagerSvcInterface> service_;
  std::unique_ptr<CTxNetworkServer> server_;
  std::unique_ptr<CTxNetwork> client_;
  std::atomic<int64_t> handle_{0};
};

ServiceUnderFuzz* g_service = nullptr;

// Made on the first input. It ends at exit before the process-wide objects
// it made on its way: those were constructed before the handler below was
// registered, so they are destroyed after it runs.
ServiceUnderFuzz& Service() {
  if (g_service == nullptr) {
    g_service = new ServiceUnderFuzz();
    std::atexit([] {
      delete g_service;
      g_service = nullptr;
    });
  }
  return *g_service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServiceUnderFuzz& service = Service();
  const std::string text(reinterpret_cast<const char*>(data), size);
  WQMessageBase* message = XMLDecoder::unSerialize(text);
  if (message == nullptr) return 0;
  service.Feed(message);
  return 0;
}
