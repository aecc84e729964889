/*
 * Makes sure that a service is running for a client, starting its program if need be, and connects
 * to it. SubmitTask first looks for a live endpoint; failing that, it starts the configured
 * program and polls until an endpoint appears, the program ends or time runs out. Attach then
 * takes the names from the details that SubmitTask filled in. Started processes and the
 * per-service locks are shared by the whole process through one Launches object.
 */
#include "network/ondemand_client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "appmgr/platform_info.h"
#include "foundation/site.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/host_names.h"
#include "network/tx_network.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "runtime/process.h"

namespace {

// Field hashes of the launch request and details.
constexpr uint32_t kHostHash = 0x681ef1;     // mangledHostName
constexpr uint32_t kServiceHash = 0xaa704c;  // serviceName
constexpr uint32_t kClientHash = 0xb304f6;   // clientName
constexpr uint32_t kPortHash = WQFieldNameHash("servicePort");
constexpr uint32_t kPidHash = WQFieldNameHash("processId");

constexpr char kLogManagerService[] = "LogManager";
constexpr int kLaunchWaitSec = 60;
// A program starting costs real time (loading, a loaded machine, a
// sanitizer), which a sped-up clock must not squeeze below this.
constexpr auto kLaunchRealFloor = std::chrono::seconds(30);
// At this interval the 60 second wait comes to at most about 1200 rounds on an ordinary clock.
constexpr auto kLaunchPoll = std::chrono::milliseconds(50);
// Real time between a program that met an earlier instance and its next start.
constexpr auto kRelaunchPause = std::chrono::milliseconds(250);
constexpr int kAttachTimeoutSec = 60;

// Launches of one (client, service) in this process run one at a time, and
// the hosts started are kept until they end, so none is left a zombie.
struct Launches {
  std::mutex mu;  // guards locks, hosts
  std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::vector<std::unique_ptr<TxProcess>> hosts;
  std::atomic<uint64_t> counter{0};

  // Holds mu only for the lookup. The caller locks the returned mutex afterwards, so a long launch
  // of one service does not block launches of others. Entries are never removed, so a key maps to
  // the same mutex for the life of the process.
  std::shared_ptr<std::mutex> LockFor(const std::string& key) {
    std::lock_guard<std::mutex> guard(mu);
    std::shared_ptr<std::mutex>& lock = locks[key];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
  }
  // Forgets the hosts that have ended.
  void Reap() {
    std::lock_guard<std::mutex> guard(mu);
    for (auto it = hosts.begin(); it != hosts.end();) {
      int exitCode = 0;
      std::string error;
      // A wait of 0 only polls: hosts still running stay in the list.
      it = (*it)->WaitForProcessToEnd(exitCode, error, 0) ? hosts.erase(it) : std::next(it);
    }
  }
  void Keep(std::unique_ptr<TxProcess> host) {
    std::lock_guard<std::mutex> guard(mu);
    hosts.push_back(std::move(host));
  }
};

// Created on first use and never deleted, so the locks and kept hosts remain valid even while
// static objects are being destroyed at exit.
Launches& TheLaunches() {
  static Launches* launches = new Launches();
  return *launches;
}

// Attach reads the client and service back by the same positions and hashes, so the two must
// change together. The host is stored as the caller gave it, mangled or plain.
void FillDetails(WQSession::LaunchOnDemandServiceDetails& details, const std::string& host,
                 const std::string& client, const std::string& service,
                 const NetEndpoints::Endpoint& endpoint) {
  const uint32_t tag = details.getTagID();
  details.setstring(1, 1, host, tag, kHostHash);
  details.setstring(2, 2, client, tag, kClientHash);
  details.setstring(3, 3, service, tag, kServiceHash);
  details.setint64(4, 4, endpoint.port, tag, kPortHash);
  details.setint64(5, 5, endpoint.pid, tag, kPidHash);
}

bool AliveEndpoint(const std::string& client, const std::string& service,
                   NetEndpoints::Endpoint& endpoint) {
  // A recorded endpoint is not enough, since it may outlast its process; it must also pass
  // IsAlive.
  return !NetEndpoints::Lookup(client, service, endpoint).IsError() &&
         NetEndpoints::IsAlive(endpoint);
}

}  // namespace

void TXOnDemandSvcClient::SetMangledHostName(const std::string& host) { host_ = host; }

CZuError TXOnDemandSvcClient::SubmitTask(WQSession::LaunchOnDemandServiceReq& request,
                                         WQSession::LaunchOnDemandServiceDetails& details) {
  const uint32_t tag = request.getTagID();
  std::string host = request.getstring(1, 1, tag, kHostHash);
  // The host in the request wins; the one from SetMangledHostName is only the fallback.
  if (host.empty()) host = host_;
  const std::string service = request.getstring(2, 5, tag, kServiceHash);
  std::string hostPart;
  std::string client;
  int first = 0;
  int second = 0;
  // The order matters: DemangleHostName fills client, which IsValidName then tests. The names go
  // on to form the lock key, the registry key and the program's arguments.
  if (host.empty() || DemangleHostName(host, hostPart, client, first, second).IsError() ||
      !NetEndpoints::IsValidName(client) || !NetEndpoints::IsValidName(service)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Bad launch request: host [%s] service [%s]",
                                   host.c_str(), service.c_str());
  }

  Launches& launches = TheLaunches();
  launches.Reap();
  std::shared_ptr<std::mutex> keyLock = launches.LockFor(client + "/" + service);
  // Held until the method returns, through the whole wait. A second caller for the same service
  // then finds the endpoint just below and starts nothing.
  std::lock_guard<std::mutex> serialised(*keyLock);

  NetEndpoints::Endpoint endpoint;
  if (AliveEndpoint(client, service, endpoint)) {
    FillDetails(details, host, client, service, endpoint);
    return CZuError::Success();
  }

  // The log manager runs in the host program; every other service names a
  // program of its own.
  const std::string programKey =
      service == kLogManagerService ? std::string("HostProgram") : service + "Program";
  TXPlatformInfo registry;
  std::string program;
  if (registry.getString("OnDemand", programKey.c_str(), &program) == 0 || program.empty()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Cannot start [%s] on [%s]: [OnDemand] %s is not set",
                                   service.c_str(), client.c_str(), programKey.c_str());
  }
  const std::string root = PlatformSite::Root();
  if (root.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No site is set");
  EvDebug log;
  std::unique_ptr<TxProcess> process;
  auto start = [&]() -> CZuError {
    // The counter gives each start in this process its own instance name, such as Foo_1 and then
    // Foo_2, also when the same service is started again.
    const std::string instance = service + "_" + std::to_string(++launches.counter);
    std::vector<std::string> argv = {program, "--site", root, "--client", client,
                                     "--service", instance};
    // Replaces the previous process object. On a restart this happens only after that process has
    // been seen to end.
    process = std::make_unique<TxProcess>();
    std::string message;
    if (process->StartProcess(argv, message, TxProcess::kQuiet) == 0) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Cannot start [%s] for [%s/%s]: %s",
                                     program.c_str(), client.c_str(), service.c_str(),
                                     message.c_str());
    }
    log.DebugLvl("", 1, "Started [%s] for [%s/%s], process %d", program.c_str(), client.c_str(),
                 service.c_str(), process->GetProcessId());
    return CZuError::Success();
  };
  CZuError result = start();
  if (result.IsError()) return result;

  // Set once for the whole launch: restarts in the loop below do not extend it.
  const runtime::TimePoint deadline =
      runtime::DeadlineAfterAtLeastReal(std::chrono::seconds(kLaunchWaitSec), kLaunchRealFloor);
  for (;;) {
    // Looked at before the process itself, and by name only, so an endpoint published by another
    // instance of the service also ends the wait successfully.
    if (AliveEndpoint(client, service, endpoint)) {
      FillDetails(details, host, client, service, endpoint);
      break;
    }
    int exitCode = 0;
    std::string error;
    if (process->WaitForProcessToEnd(exitCode, error, 0)) {
      // This exit code means that an earlier instance still holds its lock although no live
      // endpoint was found, so a new start may succeed once it is gone. After the deadline the
      // same code is reported as a failure.
      if (exitCode == kExitInstanceRunning && runtime::GetClock().Now() < deadline) {
        log.DebugLvl("", 1, "An earlier [%s/%s] still holds its lock; starting again",
                     client.c_str(), service.c_str());
        runtime::SleepFor(runtime::AtLeastReal(kRelaunchPause, kRelaunchPause));
        result = start();
        if (result.IsError()) return result;
        continue;
      }
      result = FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                       "[%s] for [%s/%s] ended with code %d before listening",
                                       program.c_str(), client.c_str(), service.c_str(),
                                       exitCode);
      break;
    }
    // Tested last in each round, so an endpoint is looked for at least once however late the round
    // begins.
    if (runtime::GetClock().Now() >= deadline) {
      result = FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                       "[%s/%s] did not start listening within %d seconds",
                                       client.c_str(), service.c_str(), kLaunchWaitSec);
      break;
    }
    runtime::SleepFor(kLaunchPoll);
  }
  // Reached after a timeout as well. The slow program is not stopped, so a later SubmitTask may
  // still find it listening, and Reap collects it when it ends.
  if (process->GetProcessId() > 0) launches.Keep(std::move(process));
  return result;
}

CZuError TXOnDemandSvcClient::Attach(const WQSession::LaunchOnDemandServiceDetails& details,
                                     CTxNetwork& session) {
  const uint32_t tag = details.getTagID();
  const std::string client = details.getstring(2, 2, tag, kClientHash);
  const std::string service = details.getstring(3, 3, tag, kServiceHash);
  if (client.empty() || service.empty()) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Launch details name no service");
  }
  // Connects by name; the port and process id in the details are not used here.
  CZuError err = session.Connect(client, service, kAttachTimeoutSec);
  if (err.IsError()) return err.Push(FX_HERE);
  return err;
}
