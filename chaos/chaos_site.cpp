/*
 * Sets up a throwaway site by running a list of lm-site commands, then starts, signals and reaps
 * its peers, one slot for each machine and role. A slot is filled either by a child process
 * started here or by the process id of a host found through its registered endpoint. Make has to
 * succeed before a peer is started, since it lays out the folder, finds strace and sets the
 * process's site. Public calls take peersLock_ and hand over to the Locked methods, which expect
 * it held; the mutex is not recursive, so a Locked method must not call back into the public ones.
 */
#include "chaos_site.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_peer.h"
#include "foundation/site.h"
#include "network/endpoints.h"
#include "runtime/md_process.h"
#include "verdict_support.h"

namespace chaos {

namespace {

// Bounds the wait for a ready line and also each wait for a process to end. The error texts spell
// it out as "a minute", so they have to change with it.
constexpr std::chrono::milliseconds kReadyLimit{60000};
// The file system calls of the traced host that can write, create, rename,
// link or remove a file (strace_invariants.h reads them), and chdir.
constexpr char kTracedCalls[] =
    "trace=open,openat,openat2,creat,rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,"
    "mkdirat,mknod,mknodat,link,linkat,symlink,symlinkat,truncate,chdir";

// True once pid has ended (no process, or one that is only waiting to be
// reaped by a parent of its own). A killed host whose main thread ended
// first has not: its other threads still hold its instance lock, and a
// host started then finds it taken.
bool Gone(pid_t pid) { return !MDProcess(pid).isAlive(); }

// The first child of pid (the program strace runs); 0 while there is none.
pid_t FirstChild(pid_t pid) {
  // The kernel lists the children as ids separated by spaces, so one extraction yields the first.
  // A missing or empty file makes the extraction fail, which gives 0.
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  long child = 0;
  return children >> child ? static_cast<pid_t>(child) : 0;
}

// Waits (a minute at most) until pid has ended.
bool AwaitGone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kReadyLimit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::string PeerName(int machine, Role role) {
  return ChaosSite::LogManager(machine) + (role == Role::kHost ? " host" : " index server");
}

// Eleven zeros and one digit make up the last GUID group of twelve: machine 0 ends in
// 000000000001. The form holds only while machine + 1 is a single digit.
std::string BackupSet(int machine) {
  return "cccccccc-2222-4000-8000-00000000000" + std::to_string(machine + 1);
}

// Ten zeros, then one digit for the machine and one for the virtual machine: VmGroup(1, 2) ends in
// 23. Both numbers must stay single digits to keep the GUID's length and to keep groups distinct.
std::string VmGroup(int machine, int vm) {
  return "cccccccc-3333-4000-8000-0000000000" + std::to_string(machine + 1) + std::to_string(vm + 1);
}

ChaosSite::ChaosSite() : folder_("lm-chaos") {}

// Runs before the members are destroyed, so the peers are told to end while the media mount and
// the folder still exist. A destructor has no way to report the reason, so it is dropped.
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
  // Only collected here and run in this order further down; init comes first because the others
  // work on the site it makes.
  std::vector<std::vector<std::string>> commands = {
      {site, "init", root, "--time-scale", "0.1"},
      {site, "set", root, "OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY},
      {site, "set", root, "OnDemand", "HostProgram", LM_HOST_PROGRAM},
      {site, "set", root, "OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER},
      {site, "set", root, "Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000"},
      {site, "set", root, "Indexing", "LM_IDLE_CHECK_INTVL_SECS", "100"},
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
  // Generic over the folder list because the arrays differ in length (two dump mounts, one file
  // mount). Each folder is created at once while its command is only queued, so it is there before
  // lm-site is given its path. kDumpMounts yields root/m1 and root/m2 for application 12, moved by
  // dm1.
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
  // The first command that does not exit 0 ends Make, and the error names its subcommand and
  // fourth word, as in "lm-site add-machine lm1 exited 1".
  for (const std::vector<std::string>& argv : commands) {
    const int status = benchsupport::RunQuiet(argv);
    if (status != 0) {
      error = "lm-site " + argv[1] + " " + (argv.size() > 3 ? argv[3] : "") + " exited " +
              std::to_string(status);
      return false;
    }
  }
  // A failed mount does not fail Make: the reason stays in mediaNote_ and the run goes on without
  // a media file system of its own.
  if (!media_.Mount(root + "/media", mediaNote_)) mediaNote_ += "; media is never made full";
  strace_ = FindProgram("strace");
  PlatformSite::Set(root, "chaos");
  return true;
}

std::vector<std::string> ChaosSite::Argv(int machine, Role role) const {
  const std::string client = LogManager(machine);
  if (role == Role::kHost)
    return {LM_HOST_PROGRAM, "--site", Root(), "--client", client, "--service", "LogManager_1"};
  // Each served group gets its own --serve, so an index server is given four: the machine's backup
  // set and its kVmGroups groups.
  std::vector<std::string> argv = {LM_SIM_INDEX_SERVER, "--site", Root(), "--client", client,
                                   "--serve", BackupSet(machine) + ":*"};
  for (int vm = 0; vm < kVmGroups; ++vm)
    argv.insert(argv.end(), {"--serve", VmGroup(machine, vm) + ":*"});
  return argv;
}

// Takes a host only when its endpoint is found, answers as alive and names a process that still
// runs. The id must be above 0, since 0 marks an empty slot and kill would treat 0 or a negative
// id as a process group.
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
  return StartLocked(machine, role, {}, error);
}

bool ChaosSite::Restart(int machine, Role role, const std::vector<std::string>& extra,
                        std::string& error, const std::function<void()>& ended) {
  std::lock_guard<std::mutex> hold(peersLock_);
  int status = 0;
  // EndLocked leaves the slot empty, which StartLocked needs: with a filled slot it would return
  // at once and drop the extra words.
  if (!EndLocked(Slot(machine, role), SIGTERM, status)) {
    error = PeerName(machine, role) + " still ran a minute after SIGTERM";
    return false;
  }
  // Called with peersLock_ held, so the callback must not call Start, Kill, Running, Pid or
  // another method that takes the lock; it would deadlock.
  if (ended) ended();
  return StartLocked(machine, role, extra, error);
}

bool ChaosSite::StartLocked(int machine, Role role, const std::vector<std::string>& extra,
                            std::string& error) {
  const size_t slot = Slot(machine, role);
  // A filled slot counts as started without a look at the process. Running or EndLocked is what
  // empties the slot of a peer that has ended.
  if (peers_[slot] != nullptr || adopted_[slot] != 0) return true;
  if (role == Role::kHost && AdoptLocked(machine)) return true;
  // starts_ is shared by all machines and roles, so no two starts write the same file:
  // lm1-host.1.err may be followed by lm1-index-server.2.err. A traced host's .strace file carries
  // the same number as its .err file.
  const std::string errFile = Root() + "/" + LogManager(machine) +
                              (role == Role::kHost ? "-host." : "-index-server.") +
                              std::to_string(++starts_) + ".err";
  std::vector<std::string> argv = Argv(machine, role);
  argv.insert(argv.end(), extra.begin(), extra.end());
  const bool traced = role == Role::kHost && machine == kTracedMachine && !strace_.empty();
  // strace becomes the program and the host its child, so child->Pid() is strace's id from here
  // on. -f follows the processes the host starts, and --seccomp-bpf has effect only together with
  // it; -y adds the paths behind file descriptors.
  if (traced) {
    const std::string trace = Root() + "/" + LogManager(machine) + "-host." +
                              std::to_string(starts_) + ".strace";
    // Noted before the start, so the trace of a host that never got ready is listed too.
    traces_.push_back(trace);
    // Through a seccomp filter only the traced calls stop the host.
    argv.insert(argv.begin(), {strace_, "--seccomp-bpf", "-f", "-qq", "-y", "-s", "4096", "-e",
                               kTracedCalls, "-o", trace});
  }
  auto child = std::make_unique<testsupport::ChildProcess>();
  if (!child->Start(argv, errFile, error)) {
    error = PeerName(machine, role) + ": " + error;
    return false;
  }
  const std::string ready = role == Role::kHost ? "lm-host ready" : "lm-sim-index-server ready";
  std::string line;
  const bool readied = child->WaitForLine(ready, line, kReadyLimit);
  // Looked up only after the wait for the ready line, because strace has no child yet right after
  // its own start.
  const pid_t pid = traced ? FirstChild(child->Pid()) : child->Pid();
  // Recorded before the outcome is checked, so a host that started but never said it was ready is
  // in the list as well.
  if (role == Role::kHost && pid != 0) everPids_.emplace_back(LogManager(machine), pid);
  if (!readied || pid == 0) {
    ::kill(pid != 0 ? pid : child->Pid(), SIGKILL);
    int status = 0;
    static_cast<void>(child->WaitForExit(status, kReadyLimit));
    // A launcher may have started the machine's host meanwhile.
    if (role == Role::kHost && AdoptLocked(machine)) return true;
    error = PeerName(machine, role) + " did not say it was ready; see " + errFile;
    return false;
  }
  peers_[slot] = std::move(child);
  traced_[slot] = traced ? pid : 0;
  return true;
}

pid_t ChaosSite::TargetLocked(size_t slot) const {
  if (adopted_[slot] != 0) return adopted_[slot];
  if (traced_[slot] != 0) return traced_[slot];
  return peers_[slot] != nullptr ? peers_[slot]->Pid() : 0;
}

// Empties the slot whether or not the process ended in time, so a false return means the site no
// longer tracks it. An empty slot counts as ended. status stays -1 for an adopted host, whose exit
// status only its own parent can collect.
bool ChaosSite::EndLocked(size_t slot, int signal, int& status) {
  status = -1;
  if (adopted_[slot] != 0) {
    const pid_t pid = adopted_[slot];
    adopted_[slot] = 0;
    ::kill(pid, signal);
    return AwaitGone(pid);
  }
  std::unique_ptr<testsupport::ChildProcess>& peer = peers_[slot];
  if (peer == nullptr) return true;
  const pid_t traced = traced_[slot];
  traced_[slot] = 0;
  ::kill(traced != 0 ? traced : peer->Pid(), signal);
  bool ended = true;
  if (traced != 0) {
    // strace ends with the host's status once every process it traces has
    // ended; one the host started (a remote-file-cache server) may still
    // run, and is then let go by ending strace. strace is reaped only once
    // it has ended: its output may close before.
    ended = AwaitGone(traced);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Gone(peer->Pid()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool letGo = !Gone(peer->Pid());
    if (letGo) ::kill(peer->Pid(), SIGKILL);
    int straceStatus = -1;
    ended = peer->WaitForExit(straceStatus, kReadyLimit) && ended;
    // Once strace had to be killed, its exit status tells nothing about the host, so it is
    // reported as unknown.
    status = letGo ? -1 : straceStatus;
  } else {
    ended = peer->WaitForExit(status, kReadyLimit);
  }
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
  // An adopted host is only forgotten here, since this process is not its parent and cannot reap
  // it.
  if (adopted_[slot] != 0 && Gone(adopted_[slot])) adopted_[slot] = 0;
  // Gone is also true for a child that has exited but is not yet reaped, so WaitForExit finds it
  // already ended and collects it.
  if (peers_[slot] != nullptr && Gone(peers_[slot]->Pid())) {
    int status = 0;
    static_cast<void>(peers_[slot]->WaitForExit(status, kReadyLimit));
    peers_[slot].reset();
  }
  return peers_[slot] != nullptr || adopted_[slot] != 0;
}

bool ChaosSite::StopAll(std::string& error) {
  std::lock_guard<std::mutex> hold(peersLock_);
  bool orderly = true;
  // First the servers a launcher started, so that nothing the traced host
  // started keeps strace running once the host has ended.
  for (int m = 0; m < kLogManagers; ++m) {
    NetEndpoints::Endpoint endpoint;
    if (NetEndpoints::Lookup(LogManager(m), "RemoteFileCacheServer", endpoint).IsError() ||
        endpoint.pid <= 0 || Gone(endpoint.pid)) {
      continue;
    }
    ::kill(endpoint.pid, SIGTERM);
    if (!AwaitGone(endpoint.pid)) {
      error += LogManager(m) + " remote-file-cache server still ran a minute after SIGTERM; ";
      orderly = false;
    }
  }
  // Signals every peer before waiting for one, so that they shut down side by side and the waits
  // below overlap.
  for (size_t i = 0; i < peers_.size(); ++i) {
    const pid_t target = TargetLocked(i);
    if (target != 0) ::kill(target, SIGTERM);
  }
  for (size_t i = 0; i < peers_.size(); ++i) {
    // Reverses Slot: an even index is a host, an odd one an index server, and half the index is
    // the machine. Slot 3 is "lm2 index server".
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

pid_t ChaosSite::Pid(int machine, Role role) {
  // Running takes peersLock_ itself, so it has to be called before the lock is taken here. The
  // peer may be ended by another thread in between, hence the second look at the slot, which can
  // still give 0.
  if (!Running(machine, role)) return 0;
  std::lock_guard<std::mutex> hold(peersLock_);
  const size_t slot = Slot(machine, role);
  if (adopted_[slot] != 0) return adopted_[slot];
  return peers_[slot] != nullptr ? peers_[slot]->Pid() : 0;
}

// Returns a copy, so the caller can walk it while later starts add to the list. Adopted hosts are
// included.
std::vector<std::pair<std::string, pid_t>> ChaosSite::HostPids() {
  std::lock_guard<std::mutex> hold(peersLock_);
  return everPids_;
}

std::vector<std::string> ChaosSite::Traces() {
  std::lock_guard<std::mutex> hold(peersLock_);
  return traces_;
}

}  // namespace chaos
