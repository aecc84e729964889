#include "archive_road.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "bench_peer.h"
#include "testsupport/child_process.h"

namespace chaos {

namespace {

constexpr int kAttempts = 3;
// The request's own wait, in seconds of the site's clock (a tenth of them
// pass in real time), and the real-time limit that only ends a hung one.
constexpr char kWaitSecs[] = "900";
constexpr std::chrono::milliseconds kAttemptLimit{300000};

}  // namespace

ArchiveRoad::ArchiveRoad(const ChaosSite& site, int machine, const BackupRoad& backups,
                         uint64_t seed)
    : site_(site), machine_(machine), backups_(backups), random_(seed) {}

void ArchiveRoad::Archive(ArchiveRun& run) {
  const std::string client = ChaosSite::LogManager(machine_);
  run.machine = client;
  while (!run.completed && run.attempts < kAttempts) {
    std::vector<std::string> argv = {LM_SIM_JOBMGR, "archive", site_.Root(), "--id",
                                     std::to_string(run.jobId), "--token", JobToken(run.jobId),
                                     "--lm", client, "--wait", kWaitSecs};
    // Run again as the job manager does: a restart once the logs are on
    // media, else the whole job.
    if (run.attempts > 0) argv.push_back("--again");
    ++run.attempts;
    const std::string errFile = site_.Root() + "/archive-" + std::to_string(run.jobId) + "." +
                                std::to_string(run.attempts) + ".err";
    testsupport::ChildProcess jobmgr;
    std::string error;
    int status = -1;
    if (!jobmgr.Start(argv, errFile, error)) {
      run.lastAnswer = error;
      continue;
    }
    if (!jobmgr.WaitForExit(status, kAttemptLimit)) {
      ::kill(jobmgr.Pid(), SIGKILL);
      run.lastAnswer = "lm-sim-jobmgr archive did not end";
      continue;
    }
    bool released = false, ended = false;
    for (const std::string& line : jobmgr.Lines()) {
      released = released || line == "archive completed";
      ended = ended || line.rfind("archive not run: ", 0) == 0;
    }
    run.lastAnswer = jobmgr.Lines().empty() ? "no answer" : jobmgr.Lines().back();
    run.completed = status == 0 && released;
    // The job, or its registration, has ended: nothing runs again.
    if (ended) break;
  }
}

void ArchiveRoad::Checkpoint() {
  const std::string at = std::to_string(static_cast<long long>(std::time(nullptr)));
  for (const char* db : {"db1", "db2"}) {
    const int status = benchsupport::RunQuiet(
        {LM_SIM_INDEX_SERVER, "--site", site_.Root(), "--client", ChaosSite::LogManager(machine_),
         "--checkpoint", BackupSet(machine_) + ":" + db, "--at", at});
    if (status == 0) ++checkpoints_;
  }
}

void ArchiveRoad::Run(const std::atomic<bool>& stop) {
  std::bernoulli_distribution archive(0.6);
  std::bernoulli_distribution checkpoint(0.3);
  size_t seen = 0;
  for (;;) {
    bool ended = false;
    const std::vector<uint64_t> jobs = backups_.EndedJobs(seen, ended);
    seen += jobs.size();
    for (uint64_t job : jobs) {
      // Every draw is made whether or not stop was set, so that a seed
      // picks the same jobs; once stop is set no new archive begins.
      const bool take = archive(random_);
      const bool point = checkpoint(random_);
      if (!take || stop) continue;
      ArchiveRun run;
      run.jobId = job;
      Archive(run);
      archives_.push_back(run);
      if (point) Checkpoint();
    }
    if (jobs.empty() && ended && stop) break;
    if (jobs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace chaos
