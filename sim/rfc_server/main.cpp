// lm-sim-rfc-server --site DIR --client NAME --service RemoteFileCacheServer_<n>
//                   [--idle-secs N]
//
// The simulated remote-file-cache server of machine NAME, as the launcher
// starts it ([OnDemand] RemoteFileCacheServerProgram). It listens as the
// service named before the last "_" of --service, publishes its endpoint
// like lm-host, prints "lm-sim-rfc-server ready <client> <service> port
// <port>" once serving, serves opens and backup orders of the machine's
// remote file cache (rfc_service.h), and ends on SIGTERM or SIGINT, or once
// nothing has arrived and nothing is served for N seconds (default 600).
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appmgr/platform_settings.h"
#include "foundation/site.h"
#include "indexutils/index_dir_manager.h"
#include "network/tx_network_server.h"
#include "rfc_service.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: lm-sim-rfc-server --site DIR --client NAME --service NAME[_N] "
               "[--idle-secs N]\n");
  return 2;
}

int64_t NowSecs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string site, client, service;
  long long idleSecs = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--site") site = argv[i + 1];
    else if (arg == "--client") client = argv[i + 1];
    else if (arg == "--service") service = argv[i + 1];
    else if (arg == "--idle-secs") idleSecs = std::atoll(argv[i + 1]);
    else return Usage();
  }
  if (argc % 2 == 0 || site.empty() || client.empty() || service.empty() || idleSecs <= 0)
    return Usage();
  const size_t cut = service.rfind('_');
  if (cut != std::string::npos) service.resize(cut);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread inherits the mask

  PlatformSite::Set(site, client);
  ApplyPlatformSettings("RemoteFileCacheServer");
  CZuError err = I2::IndexDirManager::Instance()->Initialize(client, 1);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-rfc-server: %s\n", err.AsString().c_str());
    return 1;
  }

  std::atomic<int64_t> lastMessage{NowSecs()};
  CTxNetworkServer* serverRef = nullptr;
  simrfc::RfcService service_(client, serverRef);
  CTxNetworkServer server([&](int kind, CTxNetworkServer*, int64_t handle, WQMessageBase* message) {
    if (kind != CTxNetworkServer::kXmlMessage) return;
    lastMessage.store(NowSecs());
    service_.Enqueue(handle, message);
  });
  serverRef = &server;
  err = server.Start(client, service);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-rfc-server: %s\n", err.AsString().c_str());
    return 1;
  }
  std::printf("lm-sim-rfc-server ready %s %s port %d\n", client.c_str(), service.c_str(),
              server.Port());
  std::fflush(stdout);

  const timespec slice{1, 0};
  for (;;) {
    if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) break;
    if (service_.Busy()) lastMessage.store(NowSecs());
    else if (NowSecs() - lastMessage.load() >= idleSecs) break;
  }
  server.Stop();
  service_.Stop();
  return 0;
}
