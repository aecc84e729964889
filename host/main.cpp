// lm-host: the on-demand service host. Loads a service library, serves the
// service's sessions, hands it a job (from --submit at start, or a job
// message on a session while it runs), and ends once the service has stayed
// idle for its inactivity time-out, or on SIGTERM/SIGINT.
//
// Prints "lm-host ready <client> <service> port <port>" once serving and
// "lm-host stopping <inactive|signal>" when it begins to stop. Exit status:
// 0 after an orderly stop, 1 when the service cannot be started, 2 for a
// command-line error, kExitInstanceRunning (3) when another instance of the
// service on this machine holds its lock (the launcher then starts it again:
// that one may be ending).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/file.h"
#include "foundation/site.h"
#include "host_options.h"
#include "host_settings.h"
#include "idle_monitor.h"
#include "job_handoff.h"
#include "network/ondemand_client.h"
#include "network/tx_network_server.h"
#include "ondemand/ondemand_svc.h"
#include "runtime/ev_debug.h"
#include "service_library.h"
#include "signal_watch.h"
#include "stale_idle_semaphores.h"

namespace {

using lmhost::HostIdleMonitor;

// The inactivity time-out handed to the service, which may change it.
constexpr int kDefaultInactivityTimeoutSecs = 1200;

// Ends the process. The service's own threads (pools it does not wait for
// at shutdown) may still run, so static destructors they might still be
// using are skipped.
[[noreturn]] void Finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void PrintError(const char* what, const CZuError& error) {
  std::fprintf(stderr, "lm-host: %s: %s\n", what, error.AsString().c_str());
}

void SubmitJobFile(IOnDemandSvcInterface* service, const std::string& path) {
  CZuFile file;
  std::string text;
  CZuError read = file.Open(path, "r");
  if (!read.IsError()) read = file.ReadWholeFile(text);
  if (read.IsError()) {
    PrintError("cannot read the job file", read.Push(FX_HERE, "Job file [%s]", path.c_str()));
    return;
  }
  WQSession::OnDemandServiceStatusType status = WQSession::kOnDemandServiceStarted;
  CZuError submitted = service->SubmitJob(text, status, WQSession::kOnDemandServiceSubmitJob);
  if (submitted.IsError()) PrintError("SubmitJob failed", submitted);
  std::printf("lm-host submit status %d\n", static_cast<int>(status));
}

// KillAllJobs, then CleanUp.
void StopService(IOnDemandSvcInterface* service) {
  CZuError killed = service->KillAllJobs();
  if (killed.IsError()) PrintError("KillAllJobs failed", killed);
  service->CleanUp();
}

}  // namespace

int main(int argc, char** argv) {
  lmhost::HostOptions options;
  CZuError parsed = lmhost::ParseHostOptions(argc, argv, options);
  if (parsed.IsError()) {
    std::fprintf(stderr, "lm-host: %s\n%s\n", parsed.AsString(kErrorFormatMessages).c_str(),
                 lmhost::HostUsage());
    return 2;
  }
  // Peers that vanish mid-write must not end the host.
  signal(SIGPIPE, SIG_IGN);
  PlatformSite::Set(options.site, options.client);
  lmhost::ApplyPlatformSettings(options.service);
  EvDebug log;
  for (const std::string& stale : lmhost::RemoveStaleIdleSemaphores(options.client, options.service))
    log.debug(0, "Removed the idle semaphore [%s] of a host that is gone", stale.c_str());

  std::string semaphoreName =
      options.idleSemaphore.empty()
          ? lmhost::DefaultIdleSemaphoreName(options.client, options.service, getpid())
          : options.idleSemaphore;
  std::unique_ptr<HostIdleMonitor> monitor;
  CZuError made = HostIdleMonitor::Create(semaphoreName, monitor);
  if (made.IsError()) {
    PrintError("cannot make the idle semaphore", made);
    Finish(1);
  }
  // Before any other thread exists, so that every thread inherits the mask.
  lmhost::SignalWatch signals;
  HostIdleMonitor* idle = monitor.get();
  CZuError watching = signals.Start([idle](int signal) {
    EvDebug().debug(0, "Signal %d received; stopping", signal);
    idle->RequestStop();
  });
  if (watching.IsError()) {
    PrintError("cannot watch for signals", watching);
    Finish(1);
  }
  // Leaves nothing of this host behind: its semaphore name and its threads.
  auto releaseHost = [&signals, &monitor] {
    signals.Stop();
    monitor.reset();
  };

  std::string library =
      options.library.empty() ? lmhost::ConfiguredServiceLibrary() : options.library;
  IOnDemandSvcInterface* service = nullptr;
  CZuError loaded = lmhost::LoadServiceLibrary(library, service);
  if (loaded.IsError()) {
    PrintError("cannot load the service", loaded);
    releaseHost();
    Finish(1);
  }

  IOnDemandSvcApp app;
  app.serviceName = options.service;
  app.stopIdle = [idle] { idle->StopIdle(); };
  monitor->Start();
  int inactivityTimeoutSecs = kDefaultInactivityTimeoutSecs;
  std::string eventName = semaphoreName;
  CZuError initialized = service->Initialize(argc, argv, eventName, inactivityTimeoutSecs, &app);
  if (initialized.IsError()) {
    PrintError("Initialize failed", initialized);
    releaseHost();
    Finish(FXErrorUtil::GetErrNo(initialized) == 1001 ? kExitInstanceRunning : 1);
  }
  if (inactivityTimeoutSecs <= 0) inactivityTimeoutSecs = kDefaultInactivityTimeoutSecs;
  log.debug(0, "Service [%s] initialised from [%s]; inactivity time-out %d s",
            options.service.c_str(), library.c_str(), inactivityTimeoutSecs);

  CTxNetworkServer server(
      [service](int kind, CTxNetworkServer* from, int64_t handle, WQMessageBase* message) {
        if (kind == CTxNetworkServer::kXmlMessage &&
            lmhost::HandOffJob(service, from, handle, message))
          return;
        CZuError handled = service->IncomingMsgXMLCallback(kind, from, handle, message);
        if (handled.IsError())
          EvDebug().error("Message callback failed: %s", handled.AsString().c_str());
      });
  CZuError serving = server.Start(options.client, lmhost::BaseServiceName(options.service));
  if (serving.IsError()) {
    PrintError("cannot serve", serving);
    StopService(service);
    releaseHost();
    Finish(1);
  }

  if (!options.submitFile.empty()) SubmitJobFile(service, options.submitFile);
  std::printf("lm-host ready %s %s port %d\n", options.client.c_str(), options.service.c_str(),
              server.Port());
  std::fflush(stdout);

  HostIdleMonitor::StopReason reason = monitor->Wait(std::chrono::seconds(inactivityTimeoutSecs));
  bool inactive = reason == HostIdleMonitor::StopReason::kInactive;
  std::printf("lm-host stopping %s\n", inactive ? "inactive" : "signal");
  std::fflush(stdout);
  if (inactive) log.debug(0, "Idle for %d s: stopping", inactivityTimeoutSecs);

  StopService(service);
  server.Stop();
  releaseHost();
  log.debug(0, "Stopped");
  Finish(0);
}
