// The contract between the on-demand service host (lm-host) and a service
// library it loads. The library exports one plain function,
// GetOnDemandSvcLibInstance, that hands out its single service object; the
// host then drives that object through IOnDemandSvcInterface.
//
// Ownership: the service object belongs to the library and is never deleted
// by the host. The IOnDemandSvcApp record belongs to the host and outlives
// every call the service makes through it. Messages and buffers passed to
// the two callbacks become the callee's.
// Threads: Initialize, SubmitJob, KillAllJobs and CleanUp run on the host's
// main thread; the callbacks run on the session server's reader threads,
// one at a time, in the order the messages were read. The app record's stop-idle function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/error.h"

class CTxNetworkServer;
class WQMessageBase;
struct txsDatabuf_v2;

namespace WQSession {

// What SubmitJob reports back about the job it was handed.
enum OnDemandServiceStatusType : int32_t {
  kOnDemandServiceStarted = 0,  // accepted, or nothing to do
  kOnDemandServiceFailed = 1,   // nothing was done (e.g. an empty notice)
  kOnDemandServiceRefused = 2,  // not decodable, or already running
};

// How SubmitJob's text is to be read.
enum OnDemandServiceMode : int32_t {
  kOnDemandServiceSubmitJob = 1,      // a job to run
  kOnDemandServiceConfigChanged = 2,  // a notice that the configuration changed
};

}  // namespace WQSession

// The host's application record.
struct IOnDemandSvcApp {
  // The service name the host was started for (e.g. "LogManager_1").
  std::string serviceName;
  // Tells the host the service is busy again after it signalled idleness;
  // the host then waits for the next idle signal before it counts down its
  // inactivity time-out. Safe from any thread; may be empty only in tests.
  std::function<void()> stopIdle;
};

class IOnDemandSvcInterface {
 public:
  IOnDemandSvcInterface() = default;
  IOnDemandSvcInterface(const IOnDemandSvcInterface&) = delete;
  IOnDemandSvcInterface& operator=(const IOnDemandSvcInterface&) = delete;

  // Called once, before anything else. idleEventName names the host's idle
  // semaphore; inactivityTimeoutSecs holds the host's default and may be
  // changed by the service. An error makes the host exit.
  virtual CZuError Initialize(int argc, char** argv, std::string& idleEventName,
                              int& inactivityTimeoutSecs, IOnDemandSvcApp* app) = 0;
  // Hands the service a job's text; status tells what became of it.
  virtual CZuError SubmitJob(std::string& jobText, WQSession::OnDemandServiceStatusType& status,
                             WQSession::OnDemandServiceMode mode) = 0;
  // A session server's XML callback (kind 3 is a received message).
  virtual CZuError IncomingMsgXMLCallback(int kind, CTxNetworkServer* server, int64_t handle,
                                          WQMessageBase* message) = 0;
  // A session server's raw-buffer callback.
  virtual CZuError IncomingMsgXDRCallback(int kind, CTxNetworkServer* server, int64_t handle,
                                          uint64_t messageId, txsDatabuf_v2* buffer) = 0;
  // Stops the service's work; the host calls CleanUp next.
  virtual CZuError KillAllJobs() = 0;
  // Releases what the service holds for the process's life.
  virtual void CleanUp() = 0;
  virtual ~IOnDemandSvcInterface() = default;

  // Releases the host's idle semaphore (semaphoreName) once: how a service
  // tells its host that it has become idle. Defined by the service library.
  CZuError StartIdleTimer(const std::string& semaphoreName);
};

// The one plain export of a service library, looked up by this name.
extern "C" IOnDemandSvcInterface* GetOnDemandSvcLibInstance();

// The export's type, for dlsym.
using GetOnDemandSvcLibInstanceFn = IOnDemandSvcInterface* (*)();
