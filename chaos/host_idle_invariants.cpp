#include "host_idle_invariants.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "host_idle_line.h"
#include "job_manager_view.h"
#include "live_road.h"
#include "verdict_support.h"

namespace chaos {

namespace {

// The service's idle checks come every "LM_IDLE_CHECK_INTVL_SECS" of the
// site's clock (ten seconds of real time in the chaos site); a host gets
// several of them.
constexpr std::chrono::seconds kIdleLimit{90};

std::string ServiceLog(const ChaosSite& site, int machine) {
  return site.Root() + "/machines/" + ChaosSite::LogManager(machine) + "/logs/LogManager.log";
}

// The size of path; 0 when it does not exist yet.
size_t SizeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
}

// The text of path from offset (from its start when it is shorter, as
// after a rotation).
std::string TextFrom(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return offset <= text.size() ? text.substr(offset) : text;
}

// What the host's log said last since offset (at most three lines, each
// cut short), for a breach that keeps no site to read.
std::string LastLines(const std::string& path, size_t offset) {
  const std::string text = TextFrom(path, offset);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, std::min<size_t>(end - start, 200)));
    start = end + 1;
  }
  std::string last;
  for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
    last += " | " + lines[i];
  return std::to_string(lines.size()) + " lines since the query" + last;
}

// What the host's (pid) last "not idle" line names as busy; empty when it
// wrote none. The service says its reason once per change, so the line may
// come before the query.
std::string LastBusyReason(const std::string& path, pid_t pid) {
  static const std::string marker = "LogManager is not idle: ";
  const std::string text = TextFrom(path, 0);
  const std::string host = std::to_string(pid);
  for (size_t at = text.rfind(marker); at != std::string::npos;
       at = at == 0 ? std::string::npos : text.rfind(marker, at - 1)) {
    const size_t newline = text.rfind('\n', at);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    // "<date> <time> <pid> <thread> ...": the process is the third field.
    std::istringstream fields(text.substr(start, at - start));
    std::string date, time, process;
    if (!(fields >> date >> time >> process) || process != host) continue;
    const size_t from = at + marker.size();
    return text.substr(from, text.find('\n', from) - from);
  }
  return "";
}

pid_t CurrentHost(ChaosSite& site, int machine) {
  pid_t pid = 0;
  for (const auto& [client, hostPid] : site.HostPids())
    if (client == ChaosSite::LogManager(machine)) pid = hostPid;
  return pid;
}

// Uses the host once, so that its service leaves the idle state it may be
// in and signals again once nothing runs.
bool UseOnce(const ChaosSite& site, int machine) {
  return benchsupport::RunQuiet({LM_SIM_LIVE_CLIENT, "--site", site.Root(), "--client",
                                 ChaosSite::kStorageServer, "--lm", ChaosSite::LogManager(machine),
                                 "latest", BackupSet(machine), kLiveDb}) == 0;
}

// "1013 (registered by pid 31546)".
std::string Named(const UnfinishedJob& job) {
  return std::to_string(job.job) + (job.registrant == 0 ? " (registered by no named process)"
                                                        : " (registered by pid " +
                                                              std::to_string(job.registrant) + ")");
}

}  // namespace

Verdict NoJobHeldByIdleHost(ChaosSite& site) {
  const std::string name = "no-job-held-by-idle-host";
  Offenders offenders;
  JobManagerView view;
  std::string error;
  bool allIdle = true;
  std::vector<pid_t> idleHosts;
  for (int m = 0; m < kLogManagers; ++m) {
    const std::string client = ChaosSite::LogManager(m);
    if (!site.Start(m, Role::kHost, error)) {
      offenders.Add(client + " host cannot be started: " + error);
      allIdle = false;
      continue;
    }
    const pid_t pid = CurrentHost(site, m);
    const std::string log = ServiceLog(site, m);
    const size_t offset = SizeOf(log);
    if (!UseOnce(site, m)) {
      offenders.Add(client + " host (pid " + std::to_string(pid) + ") did not answer a query");
      allIdle = false;
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + kIdleLimit;
    bool idle = false;
    while (!(idle = SaysIdle(TextFrom(log, offset), client, pid)) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (idle) {
      idleHosts.push_back(pid);
      continue;
    }
    allIdle = false;
    const std::string reason = LastBusyReason(log, pid);
    // Only the jobs this host registered: another host's (a killed one's)
    // say nothing of why this one stays busy.
    std::string unfinished;
    if (!ReadJobManagerView(site.Root(), view, error)) unfinished = error;
    for (const UnfinishedJob& job : view.registeredUnfinished)
      if (job.registrant == pid) unfinished += (unfinished.empty() ? "" : ", ") + Named(job);
    offenders.Add(client + " host (pid " + std::to_string(pid) + ") did not go idle within " +
                  std::to_string(kIdleLimit.count()) +
                  " s; its jobs unfinished at the job manager: " +
                  (unfinished.empty() ? "none" : unfinished) + "; busy as: " +
                  (reason.empty() ? "not said" : reason) + "; its log: " +
                  LastLines(log, offset));
  }
  if (allIdle) {
    if (!ReadJobManagerView(site.Root(), view, error)) offenders.Add(error);
    for (const UnfinishedJob& job : HeldBy(view, idleHosts))
      offenders.Add("job " + Named(job) +
                    " is registered and not finished while every host is idle");
  }
  return {name, offenders.Breach()};
}

}  // namespace chaos
