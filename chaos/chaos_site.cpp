#include "chaos_site.h"

#include <signal.h>

#include <chrono>

#include "bench_peer.h"
#include "foundation/site.h"

namespace chaos {

namespace {

constexpr std::chrono::milliseconds kReadyLimit{60000};

}  // namespace

std::string PeerName(int machine, Role role) {
  return ChaosSite::LogManager(machine) + (role == Role::kHost ? " host" : " index server");
}

std::string BackupSet(int machine) {
  return "cccccccc-2222-4000-8000-00000000000" + std::to_string(machine + 1);
}

ChaosSite::ChaosSite() : folder_("lm-chaos") {}

ChaosSite::~ChaosSite() {
  std::string ignored;
  StopAll(ignored);
}

std::string ChaosSite::LogManager(int machine) { return "lm" + std::to_string(machine + 1); }

bool ChaosSite::Make(std::string& error) {
  const std::string& root = Root();
  if (root.empty()) {
    error = "no temporary folder for the site";
    return false;
  }
  const std::string site = LM_SITE_PROGRAM;
  std::vector<std::vector<std::string>> commands = {
      {site, "init", root, "--time-scale", "0.1"},
      {site, "set", root, "OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY},
      {site, "set", root, "OnDemand", "HostProgram", LM_HOST_PROGRAM},
      {site, "set", root, "Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000"},
      {site, "archive-group", root, "--number", "5", "--installation", "2", "--data-type", "2"},
      {site, "add-machine", root, kStorageServer},
  };
  for (int m = 0; m < kLogManagers; ++m) commands.push_back({site, "add-machine", root, LogManager(m)});
  for (const std::vector<std::string>& argv : commands) {
    const int status = benchsupport::RunQuiet(argv);
    if (status != 0) {
      error = "lm-site " + argv[1] + " " + (argv.size() > 3 ? argv[3] : "") + " exited " +
              std::to_string(status);
      return false;
    }
  }
  if (!media_.Mount(root + "/media", mediaNote_)) mediaNote_ += "; media is never made full";
  PlatformSite::Set(root, "chaos");
  return true;
}

std::vector<std::string> ChaosSite::Argv(int machine, Role role) const {
  const std::string client = LogManager(machine);
  if (role == Role::kHost)
    return {LM_HOST_PROGRAM, "--site", Root(), "--client", client, "--service", "LogManager_1"};
  return {LM_SIM_INDEX_SERVER, "--site", Root(), "--client", client, "--serve",
          BackupSet(machine) + ":*"};
}

bool ChaosSite::Start(int machine, Role role, std::string& error) {
  std::lock_guard<std::mutex> hold(peersLock_);
  std::unique_ptr<testsupport::ChildProcess>& peer = peers_[Slot(machine, role)];
  if (peer != nullptr) return true;
  const std::string errFile = Root() + "/" + LogManager(machine) +
                              (role == Role::kHost ? "-host." : "-index-server.") +
                              std::to_string(++starts_) + ".err";
  auto child = std::make_unique<testsupport::ChildProcess>();
  if (!child->Start(Argv(machine, role), errFile, error)) {
    error = PeerName(machine, role) + ": " + error;
    return false;
  }
  if (role == Role::kHost) everPids_.emplace_back(LogManager(machine), child->Pid());
  const std::string ready = role == Role::kHost ? "lm-host ready" : "lm-sim-index-server ready";
  std::string line;
  if (!child->WaitForLine(ready, line, kReadyLimit)) {
    error = PeerName(machine, role) + " did not say it was ready; see " + errFile;
    return false;
  }
  peer = std::move(child);
  return true;
}

void ChaosSite::Kill(int machine, Role role) {
  std::lock_guard<std::mutex> hold(peersLock_);
  std::unique_ptr<testsupport::ChildProcess>& peer = peers_[Slot(machine, role)];
  if (peer == nullptr) return;
  ::kill(peer->Pid(), SIGKILL);
  int status = 0;
  static_cast<void>(peer->WaitForExit(status, kReadyLimit));
  peer.reset();
}

bool ChaosSite::Running(int machine, Role role) {
  std::lock_guard<std::mutex> hold(peersLock_);
  return peers_[Slot(machine, role)] != nullptr;
}

bool ChaosSite::StopAll(std::string& error) {
  std::lock_guard<std::mutex> hold(peersLock_);
  for (const std::unique_ptr<testsupport::ChildProcess>& peer : peers_) {
    if (peer != nullptr) ::kill(peer->Pid(), SIGTERM);
  }
  bool orderly = true;
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i] == nullptr) continue;
    int status = 0;
    const Role role = i % 2 == 0 ? Role::kHost : Role::kIndexServer;
    const std::string name = PeerName(static_cast<int>(i / 2), role);
    if (!peers_[i]->WaitForExit(status, kReadyLimit)) {
      error += name + " still ran a minute after SIGTERM; ";
      orderly = false;
    } else if (status != 0) {
      error += name + " exited " + std::to_string(status) + " after SIGTERM; ";
      orderly = false;
    }
    peers_[i].reset();
  }
  return orderly;
}

std::vector<std::pair<std::string, pid_t>> ChaosSite::HostPids() {
  std::lock_guard<std::mutex> hold(peersLock_);
  return everPids_;
}

}  // namespace chaos
