/*
 * Feeds a run of log sweep jobs with fresh log backups and disturbs them while they work. Prepare
 * has the agent initialise the first sweep path and must succeed before Run, which adds logs with
 * rows there and locks its loginfo.db. Each round of Run draws its plan, pauses, lays logs through
 * AddLog, lets the ledger record both paths and then runs one job, whose polls trigger one more
 * log and one lock. The agent is a separate process started anew for each action, and its failures
 * are counted without stopping the road.
 */
#include "sweep_road.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "site_db.h"
#include "testsupport/child_process.h"

namespace chaos {

namespace {

// An agent run ends in seconds (or a minute waiting for its lock); this
// limit only ends one that hangs.
constexpr std::chrono::milliseconds kSweepAgentLimit{120000};

// A log backup the agent laid: a ".bak" directly in a sweep path (the
// job's own copies under "meta" are not).
bool IsLog(const std::string& path) {
  // Handed to the ledger to tell logs from other files. ".../SQL1/HR_log_backup_3.bak" is a log;
  // the same name under ".../SQL1/meta" is not, because its parent folder is "meta". A file named
  // just ".bak" is no log either.
  const std::filesystem::path file(path);
  const std::string name = file.filename().string();
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") == 0 &&
         file.parent_path().filename() == kSqlInstance;
}

// Runs the agent on dir with args to its end; true when it exited 0.
bool RunAgent(const std::string& dir, const std::vector<std::string>& args,
              const std::string& errFile) {
  // The agent takes the folder first, then the command and its options.
  std::vector<std::string> argv = {LM_SIM_SQLAGENT, dir};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess agent;
  std::string error;
  int status = -1;
  if (!agent.Start(argv, errFile, error)) return false;
  if (!agent.WaitForExit(status, kSweepAgentLimit)) {
    ::kill(agent.Pid(), SIGKILL);
    // The second wait lets the killed agent be collected. The run still counts as failed, whatever
    // status comes back.
    agent.WaitForExit(status, kSweepAgentLimit);
    return false;
  }
  return status == 0;
}

}  // namespace

SweepRoad::SweepRoad(ChaosSite& site, uint64_t firstJob, uint64_t seed)
    : site_(site), nextJob_(firstJob), random_(seed), ledger_(IsLog) {}

// The last folder has to stay kSqlInstance, since IsLog recognises a log by that parent folder.
std::string SweepRoad::SweepPath(const std::string& mount) const {
  return site_.Root() + "/" + mount + "/TX_APP_DUMPS/" + kSqlInstance;
}

std::vector<std::string> SweepRoad::SweepPaths() const {
  std::vector<std::string> paths;
  for (const char* mount : kSweepMounts) paths.push_back(SweepPath(mount));
  return paths;
}

bool SweepRoad::Prepare(std::string& why) {
  // Only the first mount is initialised; the second is meant to have no loginfo.db, which is why
  // its logs are laid without rows.
  if (RunAgent(SweepPath(kSweepMounts[0]), {"init"}, site_.Root() + "/sweep-agent-init.err"))
    return true;
  why = "lm-sim-sqlagent init failed; see " + site_.Root() + "/sweep-agent-init.err";
  return false;
}

void SweepRoad::AddLog(const std::string& mount, bool withRow) {
  std::uniform_int_distribution<int> kib(1, 64);
  std::bernoulli_distribution sales(0.5);
  // The number is taken before the agent runs, so a failed run uses it up and no file name comes
  // twice.
  const int n = ++logs_;
  const std::string db = sales(random_) ? "Sales" : "HR";
  const std::string file = db + "_log_backup_" + std::to_string(n) + ".bak";
  // Each log covers 100 numbers, following straight on from the log before, whichever database or
  // mount that was for: the first log gets 1000100 to 1000199, the second 1000200 to 1000299.
  const uint64_t first = (lsn_ += 100);
  std::vector<std::string> args = {"add-log", kSqlInstance, db, file, std::to_string(first),
                                   std::to_string(first + 99), std::to_string(1700000000 + n),
                                   std::to_string(1700000060 + n), "--size",
                                   std::to_string(kib(random_) * 1024)};
  if (!withRow) args.push_back("--files-only");
  const std::string dir = SweepPath(mount);
  if (!RunAgent(dir, args, site_.Root() + "/sweep-agent-" + std::to_string(n) + ".err"))
    ++agentFailures_;
  ledger_.RecordFile(dir + "/" + file);
}

void SweepRoad::Lock(bool byAgent, std::chrono::milliseconds hold) {
  std::string error;
  if (!byAgent) {
    // HoldLocked returns only after the hold is over, so like the agent's way below it blocks the
    // caller for the whole time.
    if (HoldLocked(LogInfoDb(), hold, error)) ++locks_;
    else ++agentFailures_;
    return;
  }
  testsupport::ChildProcess agent;
  const std::string errFile = site_.Root() + "/sweep-lock-" + std::to_string(locks_ + 1) + ".err";
  if (!agent.Start({LM_SIM_SQLAGENT, SweepPath(kSweepMounts[0]), "hold-lock"}, errFile, error)) {
    ++agentFailures_;
    return;
  }
  std::string line;
  // The hold is timed from the agent's "locked" line, not from its start, so the time it needs to
  // get the lock does not shorten the hold.
  if (agent.WaitForLine("locked", line, kSweepAgentLimit)) {
    ++locks_;
    std::this_thread::sleep_for(hold);
  } else {
    ++agentFailures_;
  }
  ::kill(agent.Pid(), SIGTERM);
  int status = -1;
  // The agent is waited for so that its lock does not reach into later work; one that does not end
  // on SIGTERM is killed.
  if (!agent.WaitForExit(status, kSweepAgentLimit)) ::kill(agent.Pid(), SIGKILL);
}

void SweepRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> pauseMs(0, 3000);
  // Zero is a possible draw for either mount, so some jobs find no new log there.
  std::uniform_int_distribution<int> laid(0, 6);
  // The polls of the job's wait at which a log is added and loginfo.db is
  // locked beside it (past the job's end for some jobs).
  std::uniform_int_distribution<int> besideAt(1, 15);
  std::bernoulli_distribution byAgent(0.5);
  std::uniform_int_distribution<int> holdMs(100, 3000);
  const std::vector<std::string> words = {"--kind", "1", "--app-type", "81", "--app-id",
                                          std::to_string(kSweepApp), "--db", kSqlInstance};
  while (!stop) {
    // Every draw is made before the pause, so a seed picks the same work.
    const int pause = pauseMs(random_);
    const int withRows = laid(random_);
    const int filesOnly = laid(random_);
    const int addAt = besideAt(random_);
    const int lockAt = besideAt(random_);
    const bool agentLock = byAgent(random_);
    const std::chrono::milliseconds hold(holdMs(random_));
    // The pause is slept in slices of 100 ms, so a stop is noticed soon even in a pause of 3000
    // ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
    while (!stop && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Checked again before anything is laid, so that no logs are added for a job that will not be
    // started.
    if (stop) break;
    for (int i = 0; i < withRows; ++i) AddLog(kSweepMounts[0], true);
    for (int i = 0; i < filesOnly; ++i) AddLog(kSweepMounts[1], false);
    // Has to come after the logs are laid and before the job starts, so that the ledger knows the
    // files as they were before the sweep.
    for (const char* mount : kSweepMounts) ledger_.Record(SweepPath(mount));
    FileJobRun run;
    run.jobId = nextJob_++;
    int polls = 0;
    // Polls count from 1 and are compared for equality, so each disturbance happens at most once
    // per job. With addAt 9, a job that ends after 4 polls gets no extra log. If both fall on the
    // same poll, the log is finished before the lock is taken, so the two do not block each other.
    RunFileJob(site_, kSweepMachine, words, run, [&] {
      ++polls;
      if (polls == addAt) AddLog(kSweepMounts[0], true);
      if (polls == lockAt) Lock(agentLock, hold);
    });
    // Stored after the run has been filled in, and in the order run; LeftByLastJob reads such a
    // list from its end.
    jobs_.push_back(run);
  }
}

}  // namespace chaos
