/*
 * Builds the command lines that start a site's host and index server, and reads a service's
 * process id from its endpoint file. The program paths are LM_ macros fixed at compile time, so
 * PATH plays no part.
 */
#include "testsupport/site_programs.h"

#include <sstream>

#include "testsupport/file_text.h"

namespace testsupport {

std::string HostProgram() { return LM_HOST_PROGRAM; }

std::string ServiceLibrary() { return LM_SERVICE_LIBRARY; }

std::vector<std::string> HostCommand(const std::string& root, const std::string& client,
                                     const std::vector<std::string>& extra) {
  // "--site" and root must stay two neighbouring arguments: RunsForSite looks for exactly this
  // pair in a process's command line before that process is signalled.
  std::vector<std::string> argv{LM_HOST_PROGRAM, "--site",    root,          "--client",
                                client,          "--service", "LogManager_1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> IndexServerCommand(const std::string& root, const std::string& client,
                                            const std::vector<std::string>& serves,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> argv{LM_SIM_INDEX_SERVER, "--site", root, "--client", client};
  // The option is repeated for each value: "a" and "b" give --serve a --serve b.
  for (const std::string& serve : serves) argv.insert(argv.end(), {"--serve", serve});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

pid_t EndpointPid(const std::string& root, const std::string& client, const std::string& service) {
  std::istringstream endpoint(ReadFile(root + "/endpoints/" + client + "/" + service));
  std::string address, port;
  pid_t pid = 0;
  endpoint >> address >> port >> pid;
  return pid;
}

}  // namespace testsupport
