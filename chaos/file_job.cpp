#include "file_job.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "backup_road.h"
#include "bench_peer.h"
#include "job_end.h"
#include "site_db.h"
#include "testsupport/child_process.h"

namespace chaos {

namespace {

constexpr int kSubmissions = 3;
constexpr std::chrono::milliseconds kPoll{200};
// Real-time limits that only end a wait that would hang: for the job
// manager's program, for a host to run again, and for one submission's end.
constexpr std::chrono::milliseconds kFileJobProgramLimit{120000};
constexpr std::chrono::seconds kHostLimit{90};
constexpr std::chrono::seconds kFileJobLimit{240};

// The job's journal; empty when site.db could not be read now (held
// locked), which only delays the next look.
std::vector<std::string> Journal(const ChaosSite& site, uint64_t jobId, bool& read) {
  std::vector<std::string> lines;
  std::string error;
  read = ReadJobJournal(site.SiteDb(), jobId, lines, error);
  return lines;
}

// How many lines the job's journal has, read within the host limit.
bool JournalLength(const ChaosSite& site, uint64_t jobId, size_t& length, std::string& error) {
  const auto until = std::chrono::steady_clock::now() + kHostLimit;
  std::vector<std::string> lines;
  while (!ReadJobJournal(site.SiteDb(), jobId, lines, error)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  length = lines.size();
  return true;
}

// The machine's host once one runs; 0 when none came within the limit.
pid_t RunningHost(ChaosSite& site, int machine) {
  const auto until = std::chrono::steady_clock::now() + kHostLimit;
  pid_t pid = 0;
  while ((pid = site.Pid(machine, Role::kHost)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kPoll);
  return pid;
}

// Submits the job once: true when the host took it.
bool Submit(const ChaosSite& site, int machine, const std::vector<std::string>& words,
            FileJobRun& run) {
  std::vector<std::string> argv = {LM_SIM_JOBMGR, "archive", site.Root(), "--id",
                                   std::to_string(run.jobId), "--token", JobToken(run.jobId),
                                   "--lm", ChaosSite::LogManager(machine)};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string errFile = site.Root() + "/filejob-" + std::to_string(run.jobId) + "." +
                              std::to_string(run.submissions) + ".err";
  testsupport::ChildProcess jobmgr;
  std::string error;
  int status = -1;
  if (!jobmgr.Start(argv, errFile, error)) {
    run.lastAnswer = error;
    return false;
  }
  if (!jobmgr.WaitForExit(status, kFileJobProgramLimit)) {
    ::kill(jobmgr.Pid(), SIGKILL);
    jobmgr.WaitForExit(status, kFileJobProgramLimit);
    run.lastAnswer = "lm-sim-jobmgr archive did not end";
    return false;
  }
  bool taken = false;
  for (const std::string& line : jobmgr.Lines()) taken = taken || line == "archive submit status 0";
  run.lastAnswer = jobmgr.Lines().empty() ? "no answer, exit " + std::to_string(status)
                                          : jobmgr.Lines().back();
  return status == 0 && taken;
}

// Submits the job until it ends or its submissions are spent; true when its
// journal shows the whole end (the job finished its work at the job manager).
bool SubmitUntilEnded(ChaosSite& site, int machine, const std::vector<std::string>& words,
                      FileJobRun& run, const std::function<void()>& alongside) {
  bool whole = false;
  while (run.submissions < kSubmissions) {
    size_t from = 0;
    std::string error;
    if (!JournalLength(site, run.jobId, from, error)) {
      run.lastAnswer = "cannot read the job's journal: " + error;
      return false;
    }
    ++run.submissions;
    if (!Submit(site, machine, words, run)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    ++run.taken;
    run.lastCut = false;
    // The host that runs the job (one the launcher started is taken over
    // by the site once it is seen).
    const pid_t host = RunningHost(site, machine);
    const auto until = std::chrono::steady_clock::now() + kFileJobLimit;
    bool cut = false;
    bool read = false;
    for (;;) {
      const JobEnd end = JobEndIn(Journal(site, run.jobId, read), from);
      // Once the host is gone nothing more comes: an end it reported
      // before the kill counts even without its "finished".
      if (end.whole || (cut && end.seen)) {
        run.completed = end.completed;
        run.failed = !end.completed;
        whole = end.whole;
        break;
      }
      if (cut && read) break;
      if (std::chrono::steady_clock::now() > until) {
        run.lastAnswer = "no end within " + std::to_string(kFileJobLimit.count()) + " s";
        return false;
      }
      cut = cut || host == 0 || site.Pid(machine, Role::kHost) != host;
      if (!cut) alongside();
      std::this_thread::sleep_for(kPoll);
    }
    if (run.completed || run.failed) return whole;
    ++run.cut;
    run.lastCut = true;
    run.lastAnswer = "host killed while the job ran";
    if (RunningHost(site, machine) == 0) return false;
  }
  return false;
}

}  // namespace

void RunFileJob(ChaosSite& site, int machine, const std::vector<std::string>& words,
                FileJobRun& run, const std::function<void()>& alongside) {
  const int made = benchsupport::RunQuiet(
      {LM_SIM_JOBMGR, "create", site.Root(), "--id", std::to_string(run.jobId), "--token",
       JobToken(run.jobId), "--client", ChaosSite::LogManager(machine), "--backupset",
       BackupSet(machine)});
  if (made != 0) {
    run.lastAnswer = "lm-sim-jobmgr create exited " + std::to_string(made);
    return;
  }
  if (SubmitUntilEnded(site, machine, words, run, alongside)) return;
  // A job whose host was cut before it finished its work, or that never
  // ended within its submissions, is ended by the job manager.
  const int ended = benchsupport::RunQuiet(
      {LM_SIM_JOBMGR, "end", site.Root(), "--id", std::to_string(run.jobId)});
  if (ended != 0) run.lastAnswer += "; lm-sim-jobmgr end exited " + std::to_string(ended);
}

}  // namespace chaos
