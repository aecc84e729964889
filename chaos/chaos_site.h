// ChaosSite: the site a chaos run drives, in a temporary folder: machines
// "lm1" and "lm2", each with a log manager (lm-host with the service
// library) and a simulated index server serving the machine's backup set
// and its virtual machines' groups, and the storage server "ma1", which is
// also the virtual machines' proxy. A batch archive has the launcher start
// the remote-file-cache server (lm-sim-rfc-server) of a log manager's
// machine, which holds the machines' caches. The site's clock runs ten
// times fast, so the service's retry intervals (and its idle checks) pass
// in seconds.
//
// When strace is installed, the host of kTracedMachine runs under it for
// the whole run (started under it again after each kill), with every file
// system call of it and of the processes it starts that can write, create,
// rename, link or remove a file written to a trace file in the site
// ("lm1-host.<n>.strace"); its signals go to the host itself, not to
// strace.
//
// A host the on-demand launcher started (a job manager's request while the
// machine's host was down) is adopted: it stands for the machine's host,
// and is killed and stopped by its process id like the site's own.
//
// Ownership and threads: the site owns every peer process it starts or
// adopts and ends them when it goes; peers_, adopted_, everPids_, traced_
// and traces_ are guarded by peersLock_ (the only lock of this file; held
// for a start, a restart or a kill, never across a wait on another
// thread). Failures come back as false with the reason.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_site.h"
#include "media_mount.h"
#include "testsupport/child_process.h"

namespace chaos {

inline constexpr int kLogManagers = 2;

// The backup set of the jobs of a log manager's machine, which its index
// server serves (a GUID: the cleanup takes only those for its own).
std::string BackupSet(int machine);

// The database groups (GUIDs) of the virtual machines whose child jobs
// stream into a log manager's machine, which its index server also serves.
inline constexpr int kVmGroups = 3;
std::string VmGroup(int machine, int vm);

enum class Role { kHost, kIndexServer };

// "lm1 host", "lm2 index server".
std::string PeerName(int machine, Role role);

// The storage mount paths the site's applications write to (folders of the
// site's root, made with it): MySQL dumps (application 12) and plain files
// (application 13) that the data mover "dm1" moves for lm1's jobs, and the
// log sweep of SQL instance "SQL1" (application 7) that lm2 moves.
inline constexpr const char* kDumpMounts[] = {"m1", "m2"};
inline constexpr const char* kFileMounts[] = {"f1"};
inline constexpr const char* kSweepMounts[] = {"sql1", "sql2"};
inline constexpr int kDumpApp = 12;
inline constexpr int kFileApp = 13;
inline constexpr int kSweepApp = 7;
inline constexpr int kFileBackupMachine = 0;
inline constexpr int kSweepMachine = 1;
inline constexpr char kSqlInstance[] = "SQL1";

class ChaosSite {
 public:
  ChaosSite();
  ~ChaosSite();
  ChaosSite(const ChaosSite&) = delete;
  ChaosSite& operator=(const ChaosSite&) = delete;

  // Makes the site (lm-site init, machines, registry values) and makes it
  // this process's site as machine "chaos".
  bool Make(std::string& error);
  // Keeps the folder when the site goes (to look at after a breach), with
  // a copy of media in "media.kept".
  void Keep() {
    folder_.Keep();
    media_.KeepCopy();
  }
  // The media folder's own file system; not mounted when Make could not
  // (MediaNote says why).
  MediaMount& Media() { return media_; }
  const std::string& MediaNote() const { return mediaNote_; }
  std::string SiteDb() const { return Root() + "/site.db"; }

  const std::string& Root() const { return folder_.Root(); }
  // "lm1" or "lm2"; the storage server is kStorageServer.
  static std::string LogManager(int machine);
  static constexpr const char* kStorageServer = "ma1";

  // Starts the peer and waits (a minute at most) for its ready line.
  bool Start(int machine, Role role, std::string& error);
  // Ends the peer (SIGTERM, a minute at most) and starts it again with
  // extra words after its own, as one step no other start comes between;
  // ended, when given, runs once the peer is gone and before the start (a
  // look at what it left that nothing writes meanwhile).
  bool Restart(int machine, Role role, const std::vector<std::string>& extra, std::string& error,
               const std::function<void()>& ended = {});
  // SIGKILL, then reaps it; nothing when it is not running.
  void Kill(int machine, Role role);
  // False once the peer has ended, by a kill or on its own (it is reaped).
  bool Running(int machine, Role role);
  // The peer's process id; 0 when it is not running.
  pid_t Pid(int machine, Role role);
  // SIGTERM to every peer, each reaped (a minute at most each), and to the
  // remote-file-cache servers a launcher started; false names those that
  // did not end in order.
  bool StopAll(std::string& error);
  // Every process id a host of the site ever had, by machine name.
  std::vector<std::pair<std::string, pid_t>> HostPids();

  static constexpr int kTracedMachine = 0;
  // Whether the traced host runs under strace (installed); its trace files.
  bool Tracing() const { return !strace_.empty(); }
  std::vector<std::string> Traces();

 private:
  static size_t Slot(int machine, Role role) {
    return static_cast<size_t>(machine) * 2 + (role == Role::kHost ? 0 : 1);
  }
  std::vector<std::string> Argv(int machine, Role role) const;
  bool StartLocked(int machine, Role role, const std::vector<std::string>& extra,
                   std::string& error);
  // Takes over the host a launcher started for machine, when one serves
  // (peersLock_ held).
  bool AdoptLocked(int machine);
  // Sends signal to the peer of slot and waits until it is gone (a minute
  // at most); its exit status, or -1 when it is not known (peersLock_ held).
  bool EndLocked(size_t slot, int signal, int& status);
  // The process a signal for slot goes to: the host under strace, or the
  // peer itself (peersLock_ held).
  pid_t TargetLocked(size_t slot) const;

  benchsupport::TempSite folder_;
  MediaMount media_;  // unmounted before folder_ goes
  std::string mediaNote_;
  std::mutex peersLock_;
  std::array<std::unique_ptr<testsupport::ChildProcess>, kLogManagers * 2> peers_;
  std::array<pid_t, kLogManagers * 2> adopted_{};  // 0: none
  std::vector<std::pair<std::string, pid_t>> everPids_;  // hosts only
  std::string strace_;  // the program; empty: no tracing
  std::array<pid_t, kLogManagers * 2> traced_{};  // the host under strace; 0: none
  std::vector<std::string> traces_;
  int starts_ = 0;  // names each peer's stderr file
};

}  // namespace chaos
