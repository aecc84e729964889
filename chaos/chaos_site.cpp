#include "chaos_site.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_peer.h"
#include "foundation/site.h"
#include "network/endpoints.h"

namespace chaos {

namespace {

constexpr std::chrono::milliseconds kReadyLimit{60000};

// True once pid has ended (no process, or one that is only waiting to be
// reaped by a parent of its own).
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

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
  for (int m = 0; m < kLogManagers; ++m) {
    commands.push_back({site, "add-machine", root, LogManager(m)});
    commands.push_back({site, "client-id", root, LogManager(m), std::to_string(5 + m)});
  }
  // The file backups' and sweeps' archive group, data mover and mount paths.
  commands.push_back({site, "archive-group", root, "--number", "6", "--installation", "2",
                      "--data-type", "4"});
  commands.push_back({site, "add-machine", root, "dm1"});
  commands.push_back({site, "client-id", root, "dm1", "9"});
  const auto addMounts = [&](const auto& folders, int app, const std::string& mover) {
    for (const char* folder : folders) {
      std::error_code made;
      std::filesystem::create_directories(root + "/" + folder, made);
      commands.push_back({site, "mount-path", root, "--app-id", std::to_string(app), "--mover",
                          mover, "--path", root + "/" + folder});
    }
  };
  addMounts(kDumpMounts, kDumpApp, "dm1");
  addMounts(kFileMounts, kFileApp, "dm1");
  addMounts(kSweepMounts, kSweepApp, LogManager(kSweepMachine));
  for (const char* folder : kSweepMounts) {
    std::error_code made;
    std::filesystem::create_directories(root + "/" + folder + "/TX_APP_DUMPS/" + kSqlInstance, made);
  }
  commands.push_back({site, "sql-instance", root, "--installation", "2", "--app-id",
                      std::to_string(kSweepApp), "--instance", "11", "--name", kSqlInstance});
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

bool ChaosSite::AdoptLocked(int machine) {
  NetEndpoints::Endpoint endpoint;
  if (NetEndpoints::Lookup(LogManager(machine), "LogManager", endpoint).IsError() ||
      !NetEndpoints::IsAlive(endpoint) || endpoint.pid <= 0 || Gone(endpoint.pid)) {
    return false;
  }
  adopted_[Slot(machine, Role::kHost)] = endpoint.pid;
  everPids_.emplace_back(LogManager(machine), endpoint.pid);
  return true;
}

bool ChaosSite::Start(int machine, Role role, std::string& error) {
  std::lock_guard<std::mutex> hold(peersLock_);
  const size_t slot = Slot(machine, role);
  if (peers_[slot] != nullptr || adopted_[slot] != 0) return true;
  if (role == Role::kHost && AdoptLocked(machine)) return true;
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
    ::kill(child->Pid(), SIGKILL);
    int status = 0;
    static_cast<void>(child->WaitForExit(status, kReadyLimit));
    // A launcher may have started the machine's host meanwhile.
    if (role == Role::kHost && AdoptLocked(machine)) return true;
    error = PeerName(machine, role) + " did not say it was ready; see " + errFile;
    return false;
  }
  peers_[slot] = std::move(child);
  return true;
}

bool ChaosSite::EndLocked(size_t slot, int signal, int& status) {
  status = -1;
  if (adopted_[slot] != 0) {
    const pid_t pid = adopted_[slot];
    adopted_[slot] = 0;
    ::kill(pid, signal);
    const auto until = std::chrono::steady_clock::now() + kReadyLimit;
    while (!Gone(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::unique_ptr<testsupport::ChildProcess>& peer = peers_[slot];
  if (peer == nullptr) return true;
  ::kill(peer->Pid(), signal);
  const bool ended = peer->WaitForExit(status, kReadyLimit);
  peer.reset();
  return ended;
}

void ChaosSite::Kill(int machine, Role role) {
  std::lock_guard<std::mutex> hold(peersLock_);
  int status = 0;
  static_cast<void>(EndLocked(Slot(machine, role), SIGKILL, status));
}

bool ChaosSite::Running(int machine, Role role) {
  std::lock_guard<std::mutex> hold(peersLock_);
  const size_t slot = Slot(machine, role);
  return peers_[slot] != nullptr || adopted_[slot] != 0;
}

bool ChaosSite::StopAll(std::string& error) {
  std::lock_guard<std::mutex> hold(peersLock_);
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i] != nullptr) ::kill(peers_[i]->Pid(), SIGTERM);
    if (adopted_[i] != 0) ::kill(adopted_[i], SIGTERM);
  }
  bool orderly = true;
  for (size_t i = 0; i < peers_.size(); ++i) {
    const Role role = i % 2 == 0 ? Role::kHost : Role::kIndexServer;
    const std::string name = PeerName(static_cast<int>(i / 2), role);
    if (peers_[i] == nullptr && adopted_[i] == 0) continue;
    int status = 0;
    if (!EndLocked(i, SIGTERM, status)) {
      error += name + " still ran a minute after SIGTERM; ";
      orderly = false;
    } else if (status > 0) {
      error += name + " exited " + std::to_string(status) + " after SIGTERM; ";
      orderly = false;
    }
  }
  return orderly;
}

pid_t ChaosSite::HostPid(int machine) {
  std::lock_guard<std::mutex> hold(peersLock_);
  const size_t slot = Slot(machine, Role::kHost);
  if (adopted_[slot] != 0) return adopted_[slot];
  return peers_[slot] != nullptr ? peers_[slot]->Pid() : 0;
}

std::vector<std::pair<std::string, pid_t>> ChaosSite::HostPids() {
  std::lock_guard<std::mutex> hold(peersLock_);
  return everPids_;
}

}  // namespace chaos
