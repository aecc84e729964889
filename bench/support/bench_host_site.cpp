/*
 * Builds a temporary site by running command-line tools, then runs an index server and the host on
 * it as peers. Make comes first, then Start; Stop ends the peers and the folder goes with the
 * object. CreateJob and StreamJob are free functions that reach the site only through its root
 * path, and they wait for their command to finish.
 */
#include "bench_host_site.h"

#include <cstdio>

#include "foundation/site.h"

namespace benchsupport {

std::vector<std::string> SiteCommand(const std::string& verb, const std::string& root,
                                     const std::vector<std::string>& words) {
  std::vector<std::string> argv{LM_SITE, verb, root};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

std::vector<std::vector<std::string>> HostSiteCommands(const std::string& root,
                                                       const std::string& machine,
                                                       const std::string& timeScale) {
  // Stays first in the returned list: the other commands work on the site it makes, and
  // RunAllQuiet runs them in order.
  std::vector<std::string> init = SiteCommand("init", root);
  if (!timeScale.empty()) init.insert(init.end(), {"--time-scale", timeScale});
  return {init,
          SiteCommand("add-machine", root, {machine}),
          SiteCommand("archive-group", root,
                      {"--number", "5", "--installation", "2", "--data-type", "2"}),
          SiteCommand("set", root, {"Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000"}),
          SiteCommand("set", root, {"OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY}),
          SiteCommand("set", root, {"OnDemand", "HostProgram", LM_HOST_PROGRAM})};
}

HostSite::HostSite(const std::string& bench, const std::string& prefix,
                   const std::string& machine)
    : bench_(bench), machine_(machine), site_(prefix) {}

bool HostSite::Make(const std::string& timeScale,
                    const std::vector<std::vector<std::string>>& more) {
  // Checked before anything runs, since each command takes the root as an argument.
  if (Root().empty()) {
    std::fprintf(stderr, "%s: no temporary site folder\n", bench_.c_str());
    return false;
  }
  std::vector<std::vector<std::string>> commands = HostSiteCommands(Root(), machine_, timeScale);
  // The caller's commands run last, on a site that already has its machine and settings.
  commands.insert(commands.end(), more.begin(), more.end());
  return RunAllQuiet(bench_, commands);
}

bool HostSite::Start(const std::vector<std::string>& serves,
                     const std::vector<std::string>& indexExtra) {
  // Peer::Start looks endpoints up from this process without passing a root, so the site is set
  // before either peer starts.
  PlatformSite::Set(Root(), machine_);
  std::vector<std::string> index{LM_SIM_INDEX_SERVER, "--site", Root(), "--client", machine_};
  // The option is repeated for each entry: {"a", "b"} becomes --serve a --serve b.
  for (const std::string& serve : serves) index.insert(index.end(), {"--serve", serve});
  index.insert(index.end(), indexExtra.begin(), indexExtra.end());
  // The host is started only once the index server is serving. If the host then fails, the index
  // server runs on until Stop or destruction.
  return indexServer_.Start(index, machine_, "IndexServer-1") &&
         host_.Start({LM_HOST_PROGRAM, "--site", Root(), "--client", machine_, "--service",
                      "LogManager_1"},
                     machine_, "LogManager");
}

void HostSite::Stop() {
  host_.Stop();
  indexServer_.Stop();
}

bool CreateJob(const std::string& root, const std::string& job, const std::string& token,
               const std::string& client, const std::string& backupSet) {
  // Anything but a normal exit with 0 is false, including a program that could not be started or
  // was killed by a signal.
  return RunQuiet({LM_SIM_JOBMGR, "create", root, "--id", job, "--token", token, "--client",
                   client, "--backupset", backupSet}) == 0;
}

bool StreamJob(const std::string& root, const std::string& machine, const std::string& job,
               const std::string& backupSet, const std::vector<std::string>& words) {
  std::vector<std::string> argv{LM_SIM_BACKUP, "--site", root,       "--client",
                                machine,       "--job",  job,        "--backupset",
                                backupSet};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunQuiet(argv) == 0;
}

}  // namespace benchsupport
