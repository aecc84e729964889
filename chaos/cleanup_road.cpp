/*
 * Drives repeated cache cleanups on one machine and records what each removed. Run draws a pause
 * and a number of days, MoveCalendar sets the clock forward and restarts the host, and Cleanup
 * then sends the request. Cleanup works by comparison: it notes the log size, the running jobs and
 * the job log files beforehand, looks again afterwards, and hands the difference to BlameVanished.
 * Problems met on the way are collected in the run's unread list instead of stopping the road.
 */
#include "cleanup_road.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_peer.h"
#include "site_db.h"
#include "testsupport/child_process.h"
#include "testsupport/index_requests.h"
#include "testsupport/job_commit_file.h"
#include "verdict_support.h"

namespace chaos {

namespace fs = std::filesystem;

namespace {

// How long a requester may take to exit once it has been sent SIGTERM.
constexpr std::chrono::milliseconds kCleanupRequestLimit{120000};
// Real time a cleanup may take before the road counts it cut.
constexpr std::chrono::seconds kCleanupLimit{90};
// The pause between two looks, both at the stop flag and at the cleanup's end.
constexpr std::chrono::milliseconds kCleanupLook{200};
constexpr int64_t kDay = 86400;
// The cleanup's passes, as the site's central server asks for them.
constexpr int64_t kCleanupPasses = 0x98;
// CleanupsEnded counts the lines holding this text; they appear only at the debug level
// MoveCalendar sets.
constexpr char kEnded[] = "Cleanup thread exiting.";
constexpr char kJobCommit[] = "JobCommit.xml";
constexpr char kActionLog[] = "ActionLog_";

}  // namespace

CleanupRoad::CleanupRoad(ChaosSite& site, int machine, uint64_t seed)
    : site_(site), index_(machine), machine_(ChaosSite::LogManager(machine)), random_(seed) {}

std::string CleanupRoad::CacheDir() const {
  return site_.Root() + "/machines/" + machine_ + "/IndexCache";
}

std::string CleanupRoad::CleanupLogPath() const {
  return site_.Root() + "/machines/" + machine_ + "/logs/IndexCacheCleanup.log";
}

uintmax_t CleanupRoad::CleanupLogSize() const {
  std::error_code err;
  const uintmax_t size = fs::file_size(CleanupLogPath(), err);
  return err ? 0 : size;
}

std::vector<std::string> CleanupRoad::CleanupLog(uintmax_t from) const {
  const uintmax_t size = CleanupLogSize();
  std::ifstream log(CleanupLogPath());
  // With from equal to the size nothing new is read; with from beyond it the seek is skipped, so
  // the log is read from its start.
  if (from <= size) log.seekg(static_cast<std::streamoff>(from));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// Counts over the whole log, so one result says little by itself; Cleanup compares it with the
// count it took before its request.
size_t CleanupRoad::CleanupsEnded() const {
  size_t ended = 0;
  for (const std::string& line : CleanupLog(0)) ended += line.find(kEnded) != std::string::npos;
  return ended;
}

bool CleanupRoad::CheckpointAllows(const std::string& dbFolder, std::optional<int64_t> jobTime,
                                   CleanupRun& run) const {
  // JobLogs/<hubgroup>/<backup set>/<job>/<database>
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(dbFolder)) parts.push_back(part.string());
  // Without a job time there is nothing to compare a checkpoint with, so the rule does not excuse
  // the removal.
  if (parts.size() != 5 || !jobTime) return false;
  bool found = false;
  int64_t checkpoint = 0;
  std::string error;
  // A failed read also answers false, and the error is kept so that the refusal can be told from a
  // missing checkpoint.
  if (!ReadCheckpointTime(site_.SiteDb(), parts[2], parts[4], found, checkpoint, error)) {
    run.unread.push_back(error);
    return false;
  }
  // Equal times are enough: a checkpoint at 1000 covers a job at 1000 but not one at 1001.
  return found && checkpoint >= *jobTime;
}

std::vector<std::string> CleanupRoad::ServiceLines(CleanupRun& run) const {
  std::vector<std::string> lines;
  const std::string dir = site_.Root() + "/machines/" + machine_ + "/logs";
  std::error_code err;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, err)) {
    const std::string name = entry.path().filename().string();
    // Looking for ".log" anywhere in the name lets rotated files such as "X.log.1" in, while the
    // prefix test keeps out the cleanup's own log and its rotated copies, which are read as
    // decisions instead.
    if (name.find(".log") == std::string::npos || name.rfind("IndexCacheCleanup.log", 0) == 0)
      continue;
    std::ifstream in(entry.path());
    if (!in) {
      run.unread.push_back("cannot read " + entry.path().string());
      continue;
    }
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  if (err) run.unread.push_back("cannot list " + dir + ": " + err.message());
  return lines;
}

std::map<std::string, CachedFile> CleanupRoad::JobLogFiles(
    CleanupRun& run, std::map<std::string, std::optional<int64_t>>& committed) const {
  std::map<std::string, CachedFile> files;
  const std::string root = CacheDir() + "/JobLogs";
  std::error_code err;
  // A cache without the folder has no files to lose, so this is not reported as unread.
  if (!fs::exists(root, err)) return files;
  Offenders unlisted;
  Walk(root, unlisted, [&](const fs::directory_entry& entry) {
    std::error_code statErr;
    if (!entry.is_regular_file(statErr)) return;
    const std::string name = entry.path().filename().string();
    // What an archive takes of a job: its action logs and job-commit files
    // (a stream's own records beside them are not archived).
    const bool log = name.rfind(kActionLog, 0) == 0 && EndsWith(name, ".al");
    if (!log && name != kJobCommit) return;
    // JobLogs/<hubgroup>/<backup set>/<job>/...: a job's own folder.
    const fs::path relative = entry.path().lexically_relative(root);
    // The count includes the file name: "2/5/77/JobCommit.xml" has four parts and just passes,
    // while a file directly in a backup set's folder does not.
    if (std::distance(relative.begin(), relative.end()) < 4) return;
    // A hidden folder is a restore or copy under way, renamed into place
    // when whole: its files leave it without being deleted.
    for (const fs::path& part : relative) {
      if (part.string()[0] == '.') return;
    }
    // Entered before the size and CRC-32 are taken, so a job-commit file that cannot be read
    // through still marks its folder as committed.
    if (name == kJobCommit)
      committed[DbFolder(CacheRelative(entry.path().string()))] =
          testsupport::ReadJobCommitTime(entry.path().string());
    CachedFile file;
    // A file gone before it could be read was not this cleanup's.
    if (SizeAndCrc(entry.path().string(), file.size, file.crc32))
      files[CacheRelative(entry.path().string())] = file;
  });
  if (!unlisted.Breach().empty()) run.unread.push_back(unlisted.Breach());
  return files;
}

bool CleanupRoad::MoveCalendar(int days, CleanupRun& run) {
  // The offset is a running total, not a step: moves of 3 and then 5 days set 8 * 86400 = 691200
  // seconds. It is kept even when the restart fails, so the next move goes on from there.
  daysAhead_ += days;
  run.daysAhead = daysAhead_;
  // Level 1 logs the end of each cleanup.
  const int status = benchsupport::RunQuiet(
      {LM_SITE_PROGRAM, "set", site_.Root(), "Platform", "WallClockOffsetSecs",
       std::to_string(daysAhead_ * kDay), "--machine", machine_}) |
                     benchsupport::RunQuiet({LM_SITE_PROGRAM, "set", site_.Root(), "Platform",
                                             "DebugLevel", "1", "--machine", machine_});
  std::string error;
  // The two results are joined with | and not ||, so both settings are attempted even if one
  // fails. The host restarts only after both succeeded, as it takes the offset when it starts.
  return status == 0 && site_.Restart(index_, Role::kHost, {}, error);
}

// An early return leaves run.ended false and the cause in run.unread; Run keeps the run either
// way.
void CleanupRoad::Cleanup(CleanupRun& run) {
  // Run adds each finished run to cleanups_, so the number differs for each request of this
  // machine.
  const std::string name = "cleanup-" + machine_ + "-" + std::to_string(cleanups_.size() + 1);
  const std::string requestFile = site_.Root() + "/" + name + ".xml";
  {
    std::ofstream out(requestFile);
    out << testsupport::CleanupRequestXml(kCleanupPasses);
    if (!out) {
      run.unread.push_back("cannot write " + requestFile);
      return;
    }
  }
  // All the "before" readings must come ahead of the request. Taken later, they could miss files
  // already removed or count this cleanup's own end as an earlier one.
  const size_t endedBefore = CleanupsEnded();
  const uintmax_t logBefore = CleanupLogSize();
  CleanupWindow window;
  std::string error;
  if (!ReadRunningJobs(site_.SiteDb(), machine_, window.runningBefore, error))
    run.unread.push_back(error);
  window.before = JobLogFiles(run, window.committed);
  // Nothing is answered. The requester keeps its session open until the
  // cleanup has ended (the cleanup takes that session before any pass
  // runs), then it is ended.
  testsupport::ChildProcess requester;
  if (!requester.Start({LM_SIM_REQUESTER, "--site", site_.Root(), "--client", machine_, "--to",
                        machine_, "--request", requestFile, "--wait", "1000000"},
                       site_.Root() + "/" + name + ".err", error)) {
    run.unread.push_back("cannot start the cleanup's requester: " + error);
    return;
  }
  int status = -1;
  bool requesterEnded = false;
  const auto until = std::chrono::steady_clock::now() + kCleanupLimit;
  // The log is looked at first in each round, so an end logged just before the requester exited or
  // the time ran out is still seen.
  while (!(run.ended = CleanupsEnded() > endedBefore) && !requesterEnded &&
         std::chrono::steady_clock::now() < until) {
    // A zero wait only asks whether the requester has exited, so the loop keeps watching the log.
    requesterEnded = requester.WaitForExit(status, std::chrono::milliseconds(0));
    if (!requesterEnded) std::this_thread::sleep_for(kCleanupLook);
  }
  if (!requesterEnded && requester.Pid() > 0) {
    ::kill(requester.Pid(), SIGTERM);
    (void)requester.WaitForExit(status, kCleanupRequestLimit);
  }
  if (!ReadRunningJobs(site_.SiteDb(), machine_, window.runningAfter, error))
    run.unread.push_back(error);
  std::set<std::string> vanished;
  for (const auto& [path, file] : window.before) {
    std::error_code err;
    // A missing file is no error to exists, so err means the look itself failed; such a file is
    // reported as unread and not counted as vanished.
    const bool there = fs::exists(CacheDir() + "/" + path, err);
    if (err) run.unread.push_back("cannot look at " + path + ": " + err.message());
    else if (!there) vanished.insert(path);
  }
  // Both callbacks write to run.unread of the same run that BlameVanished is filling, so they are
  // valid only during this call.
  BlameVanished(
      window, vanished, CleanupLog(logBefore), [&] { return ServiceLines(run); },
      [&](const std::string& folder, std::optional<int64_t> jobTime) {
        return CheckpointAllows(folder, jobTime, run);
      },
      run);
}

void CleanupRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> pauseMs(15000, 35000);
  std::uniform_int_distribution<int> days(2, 10);
  // The flag is looked at during the pause but not during a cleanup, so one already begun is
  // finished and recorded before Run returns.
  while (!stop) {
    // Every draw is made before the pause, so a seed gives one sequence.
    const int pause = pauseMs(random_);
    const int ahead = days(random_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
    while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kCleanupLook);
    if (stop) break;
    CleanupRun run;
    run.machine = machine_;
    // A failed move skips the request, yet the run is still recorded below as not ended.
    if (MoveCalendar(ahead, run)) Cleanup(run);
    cleanups_.push_back(run);
  }
}

}  // namespace chaos
