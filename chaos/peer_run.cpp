/*
 * Waits for a child up to the limit, then kills it; what it printed is handed back either way.
 */
#include "peer_run.h"

#include <signal.h>

#include "testsupport/child_process.h"

namespace chaos {

bool RunPeer(const std::vector<std::string>& argv, const std::string& errFile,
             std::chrono::milliseconds limit, std::vector<std::string>& lines, int& status) {
  status = -1;
  testsupport::ChildProcess child;
  std::string error;
  if (!child.Start(argv, errFile, error)) {
    // With no child there is no output, so lines carries the reason.
    lines = {error};
    return false;
  }
  const bool ended = child.WaitForExit(status, limit);
  if (!ended) ::kill(child.Pid(), SIGKILL);
  lines = child.Lines();
  return ended;
}

}  // namespace chaos
