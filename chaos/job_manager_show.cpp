/*
 * Turns the printed job list into a view in one pass, then filters it by process. Journal lines do
 * not name their job, so the parser remembers the latest job header and credits registrations to
 * it. Only jobs both unfinished and registered reach the view.
 */
#include "job_manager_show.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace chaos {

namespace {

constexpr char kJob[] = "job ";
constexpr char kControlRegistration[] = " register job-control client ";
constexpr char kPid[] = " pid=";

struct Shown {
  bool unfinished = false;
  bool registered = false;
  pid_t registrant = 0;
};

}  // namespace

JobManagerView JobManagerViewOf(const std::vector<std::string>& lines) {
  JobManagerView view;
  std::vector<uint64_t> order;
  std::map<uint64_t, Shown> jobs;
  Shown* current = nullptr;
  for (const std::string& line : lines) {
    if (line.rfind(kJob, 0) == 0) {
      const uint64_t job = std::strtoull(line.c_str() + sizeof kJob - 1, nullptr, 10);
      // A header may come again for the same job; it keeps its first place in the order.
      if (jobs.count(job) == 0) order.push_back(job);
      // The pointer stays valid because inserting into a std::map does not move its elements.
      current = &jobs[job];
      current->unfinished = line.find(" finished=0 ") != std::string::npos;
    } else if (line.rfind("reservation ", 0) == 0) {
      current = nullptr;
      if (line.find(" released=0") != std::string::npos) view.heldReservations.push_back(line);
    } else if (current != nullptr && line.find(kControlRegistration) != std::string::npos) {
      // Later registrations overwrite earlier ones, so the last decides, even when it names no pid
      // and gives 0.
      current->registered = true;
      const size_t pid = line.rfind(kPid);
      current->registrant =
          pid == std::string::npos
              ? 0
              : static_cast<pid_t>(std::strtol(line.c_str() + pid + sizeof kPid - 1, nullptr, 10));
    }
  }
  for (uint64_t job : order) {
    const Shown& shown = jobs[job];
    if (shown.unfinished && shown.registered)
      view.registeredUnfinished.push_back({job, shown.registrant});
  }
  return view;
}

// A registrant of 0 cannot be ruled out, so such a job counts as held whatever processes holds.
std::vector<UnfinishedJob> HeldBy(const JobManagerView& view, const std::vector<pid_t>& processes) {
  std::vector<UnfinishedJob> held;
  for (const UnfinishedJob& job : view.registeredUnfinished)
    if (job.registrant == 0 ||
        std::find(processes.begin(), processes.end(), job.registrant) != processes.end())
      held.push_back(job);
  return held;
}

}  // namespace chaos
