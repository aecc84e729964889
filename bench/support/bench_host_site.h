// The site of a benchmark that runs the real host: made with lm-site, its
// machine's simulated index server and lm-host started as peers, and backup
// jobs created at the job manager and streamed by lm-sim-backup (this
// build's programs).
//
// Threads: the benchmark's main thread. A command that fails returns false;
// the caller says what failed under its own name.
#pragma once

#include <string>
#include <vector>

#include "bench_peer.h"
#include "bench_site.h"

namespace benchsupport {

// lm-site verb root words...
std::vector<std::string> SiteCommand(const std::string& verb, const std::string& root,
                                     const std::vector<std::string>& words = {});

// The lm-site commands of a site whose machine runs the real host: init
// (the clock at timeScale, at its own pace when empty), add-machine, an
// archive group (5) for the job logs of installation 2, no idle end of a
// host, and the service library and host program a launcher starts.
std::vector<std::vector<std::string>> HostSiteCommands(const std::string& root,
                                                       const std::string& machine,
                                                       const std::string& timeScale);

// The benchmark's site in a temporary folder and the peers of its machine;
// the peers end (the host first) on Stop or when it goes, then the folder.
class HostSite {
 public:
  // prefix: the folder's name before its random part ("lmbench-archive").
  HostSite(const std::string& bench, const std::string& prefix, const std::string& machine);

  // Empty when the folder could not be made.
  const std::string& Root() const { return site_.Root(); }
  // Runs HostSiteCommands (the clock at timeScale) and then more; false,
  // said on stderr, at the first that fails.
  bool Make(const std::string& timeScale, const std::vector<std::vector<std::string>>& more = {});
  // Makes the folder the site of this process as the machine, then starts
  // its index server (serving each of serves, extra words after) and its
  // host.
  bool Start(const std::vector<std::string>& serves,
             const std::vector<std::string>& indexExtra = {});
  Peer& Host() { return host_; }
  void Stop();

 private:
  std::string bench_;
  std::string machine_;
  TempSite site_;
  Peer indexServer_;
  Peer host_;
};

// lm-sim-jobmgr create: job of client's backupSet with token.
bool CreateJob(const std::string& root, const std::string& job, const std::string& token,
               const std::string& client, const std::string& backupSet);

// lm-sim-backup as machine: job of backupSet, then the words (databases,
// streams, logs).
bool StreamJob(const std::string& root, const std::string& machine, const std::string& job,
               const std::string& backupSet, const std::vector<std::string>& words);

}  // namespace benchsupport
