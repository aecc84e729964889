// ServiceFixture: a log manager service in the test process on a test
// site: the service object (its work held by a RecordingWorkQueue, or on
// its own pools), initialised as the host would, a session server on
// loopback that hands it every message, and one client session to it.
// Verbs send messages, collect what comes back, and count the host's
// stop-idle calls. Tests run one at a time (the site is process-wide).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/names.h"
#include "messages/wq_message_base.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ondemand/ondemand_svc.h"
#include "recording_work_queue.h"
#include "service/log_manager_svc_interface.h"
#include "testsupport/site_fixture.h"

namespace svctest {

// The service name the host gives the service.
inline constexpr const char* kServiceName = "LogManager_1";

class ServiceFixture : public testsupport::SiteFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes and initialises the service: its work goes to queue_ when
  // recording (the resumption start-up queues is run at once), else to its
  // own pools (and it returns once the resumption has ended). ASSERTs
  // success.
  void StartService(bool recording);
  // Starts the session server and connects client_ to it.
  void StartServer();

  // Verbs on client_.
  void Send(WQMessageBase& message);
  std::unique_ptr<WQMessageBase> Receive();
  // Sends a probe that the service answers on its callback thread, and
  // returns what the session received before the probe's answer: all that
  // the messages sent before it made the service send.
  std::vector<std::unique_ptr<WQMessageBase>> Drain();

  int StopIdleCalls() const { return stopIdleCalls_.load(); }
  // The short form of what each callback returned to the host ("" for
  // success), in order.
  std::vector<std::string> CallbackResults();
  // The session handle of the last message the server delivered.
  int64_t LastHandle() const { return lastHandle_.load(); }
  // The semaphore's count, taken away.
  int TakeIdleSignals();

  RecordingWorkQueue queue_;
  std::unique_ptr<I2::LogManagerSvcInterface> service_;
  IOnDemandSvcApp app_;
  std::string semaphore_;  // the idle semaphore given to Initialize
  int inactivityTimeoutSecs_ = 0;
  std::unique_ptr<CTxNetworkServer> server_;
  std::unique_ptr<CTxNetwork> client_;

 private:
  std::atomic<int> stopIdleCalls_{0};
  std::atomic<int64_t> lastHandle_{0};
  std::mutex resultLock_;
  std::vector<std::string> results_;  // guards: resultLock_
};

}  // namespace svctest
