#include "testsupport/launched_service.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "runtime/md_process.h"
#include "testsupport/shm_names.h"
#include "testsupport/site_programs.h"

namespace testsupport {
namespace {

// A service of the site at root is started with "--site <root>": a process
// whose command line does not name root has taken over the id of one gone.
bool RunsForSite(pid_t pid, const std::string& root) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return cmdline.find(std::string("--site") + '\0' + root + '\0') != std::string::npos;
}

}  // namespace

pid_t EndLaunchedService(const std::string& root, const std::string& client,
                         const std::string& service, int signal,
                         std::chrono::milliseconds limit) {
  const pid_t pid = EndpointPid(root, client, service);
  if (pid <= 0) return 0;
  if (MDProcess(pid).isAlive()) {
    if (!RunsForSite(pid, root)) return 0;
    ::kill(pid, signal);
    // Gone, or ended and not yet reaped by its parent (a launcher of this
    // process or of another): either way it makes nothing more.
    if (!WaitUntil([&] { return !MDProcess(pid).isAlive(); }, limit,
                   client + "'s " + service + " (process " + std::to_string(pid) + ") to end",
                   std::chrono::milliseconds(10)))
      return pid;
  }
  RemoveShmLeftBy(pid);
  std::error_code ignored;
  if (EndpointPid(root, client, service) == pid)
    std::filesystem::remove(root + "/endpoints/" + client + "/" + service, ignored);
  // A launcher of this process started it: its exit status is ours to take.
  ::waitpid(pid, nullptr, WNOHANG);
  return pid;
}

}  // namespace testsupport
