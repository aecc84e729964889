/*
 * Runs the job manager's show command as a child process and parses its output only after a clean
 * exit.
 */
#include "job_manager_view.h"

#include <signal.h>

#include <chrono>

#include "testsupport/child_process.h"

namespace chaos {

namespace {

constexpr std::chrono::milliseconds kShowLimit{120000};

}  // namespace

bool ReadJobManagerView(const std::string& root, JobManagerView& view, std::string& error) {
  // Cleared first, so a failed read leaves an empty view and not the previous call's jobs.
  view = JobManagerView();
  testsupport::ChildProcess show;
  if (!show.Start({LM_SIM_JOBMGR, "show", root}, root + "/jobmgr-show.err", error)) return false;
  int status = -1;
  if (!show.WaitForExit(status, kShowLimit)) {
    ::kill(show.Pid(), SIGKILL);
    error = "lm-sim-jobmgr show did not end";
    return false;
  }
  if (status != 0) {
    error = "lm-sim-jobmgr show exited " + std::to_string(status);
    return false;
  }
  view = JobManagerViewOf(show.Lines());
  return true;
}

}  // namespace chaos
