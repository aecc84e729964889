// lm-test-remote-lm --site DIR --client NAME --store DIR --journal FILE
//                   [--refuse N] [--drop N] [--hang] [--by-component]
//
// The scripted receiving log manager (scripted_remote_lm.h) as a process of
// its own, for the tests that run log managers on several machines. It
// applies the site's [Platform] settings, listens as (NAME, "LogManager"),
// prints "lm-test-remote-lm ready NAME" and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "appmgr/platform_info.h"
#include "foundation/site.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "scripted_remote_lm.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: lm-test-remote-lm --site DIR --client NAME --store DIR --journal FILE "
               "[--refuse N] [--drop N] [--hang] [--by-component]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string site, client, journal;
  shippingtest::ScriptedRemoteLm::Script script;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hang") {
      script.hang = true;
      continue;
    }
    if (arg == "--by-component") {
      script.byComponent = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--site") site = value;
    else if (arg == "--client") client = value;
    else if (arg == "--store") script.storeDir = value;
    else if (arg == "--journal") journal = value;
    else if (arg == "--refuse") script.refuseFirst = std::atoi(value);
    else if (arg == "--drop") script.dropFirst = std::atoi(value);
    else return Usage();
  }
  if (site.empty() || client.empty() || script.storeDir.empty() || journal.empty()) return Usage();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread inherits the mask

  PlatformSite::Set(site, client);
  TXPlatformInfo registry;
  std::string scale;
  if (registry.getString("Platform", "TimeScale", &scale) && !scale.empty())
    runtime::SetTimeScale(std::strtod(scale.c_str(), nullptr));
  EvDebug::SetProcessLogName("RemoteLogManager");

  shippingtest::ScriptedRemoteLm receiver(script, journal);
  CZuError err = receiver.Start(client);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-test-remote-lm: %s\n", err.AsString().c_str());
    return 1;
  }
  std::printf("lm-test-remote-lm ready %s\n", client.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  receiver.Stop();
  return 0;
}
