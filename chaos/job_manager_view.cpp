#include "job_manager_view.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "testsupport/child_process.h"

namespace chaos {

namespace {

constexpr std::chrono::milliseconds kShowLimit{120000};
constexpr char kJob[] = "job ";
constexpr char kControlRegistration[] = " register job-control client ";

}  // namespace

bool ReadJobManagerView(const std::string& root, JobManagerView& view, std::string& error) {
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
  // "job N client=C backupset=B quit=Q finished=F ...", then its journal
  // lines "  N kind detail"; at the end the reservations.
  uint64_t job = 0;
  bool unfinished = false, registered = false;
  const auto close = [&] {
    if (job != 0 && unfinished && registered) view.registeredUnfinished.push_back(job);
  };
  for (const std::string& line : show.Lines()) {
    if (line.rfind(kJob, 0) == 0) {
      close();
      job = std::strtoull(line.c_str() + sizeof kJob - 1, nullptr, 10);
      unfinished = line.find(" finished=0 ") != std::string::npos;
      registered = false;
    } else if (line.rfind("reservation ", 0) == 0) {
      if (line.find(" released=0") != std::string::npos) view.heldReservations.push_back(line);
    } else if (line.find(kControlRegistration) != std::string::npos) {
      registered = true;
    }
  }
  close();
  return true;
}

}  // namespace chaos
