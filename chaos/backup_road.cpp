/*
 * Plays backup jobs one after another against a single log manager and remembers what each
 * producer reported as taken. Run waits a drawn pause, has RunJob create the job and then start
 * its producer, and appends the result to jobs_. RunJob passes the producer's output lines through
 * TakenLogs. EndedJobs copies ids out under the lock Run appends with, so another thread can
 * follow the jobs while new ones still arrive.
 */
#include "backup_road.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_peer.h"
#include "testsupport/child_process.h"

namespace chaos {

namespace {

// A producer's job ends in seconds; this limit only ends one that hangs.
constexpr std::chrono::milliseconds kJobLimit{300000};
constexpr char kTook[] = "lm-sim-backup took ";

}  // namespace

std::string JobToken(uint64_t jobId) { return "chaos-token-" + std::to_string(jobId); }

std::vector<TakenLog> TakenLogs(const std::vector<std::string>& lines) {
  std::vector<TakenLog> taken;
  const size_t prefix = sizeof kTook - 1;
  for (const std::string& line : lines) {
    // Splits at the first space after the prefix only: "lm-sim-backup took s1 /a/b c" gives stream
    // "s1" and path "/a/b c". A line with no second space is skipped.
    if (line.compare(0, prefix, kTook) != 0) continue;
    const size_t space = line.find(' ', prefix);
    if (space == std::string::npos) continue;
    taken.push_back(TakenLog{line.substr(prefix, space - prefix), line.substr(space + 1)});
  }
  return taken;
}

BackupRoad::BackupRoad(const ChaosSite& site, int machine, uint64_t firstJob, uint64_t seed)
    : site_(site), machine_(machine), nextJob_(firstJob), random_(seed) {}

// True means the producer ended by itself, whatever its exit status; Failed counts the nonzero
// ones later.
bool BackupRoad::RunJob(BackupJobRun& run) {
  std::uniform_int_distribution<int> streams(1, 4);
  std::uniform_int_distribution<int> logs(10, 60);
  const std::string client = ChaosSite::LogManager(machine_);
  run.machine = client;
  // The id is used up even when the job cannot be run, so no later job meets a half-made one.
  run.jobId = nextJob_++;
  // A braced list is evaluated left to right, so the stream count is drawn before the log count
  // and a seed repeats both.
  const std::vector<std::string> argv = {
      LM_SIM_BACKUP, "--site", site_.Root(), "--client", client, "--job",
      std::to_string(run.jobId), "--backupset", BackupSet(machine_), "--db", "db1", "--db", "db2",
      "--streams", std::to_string(streams(random_)), "--logs", std::to_string(logs(random_)),
      "--log-kib", "8", "--items", "20", "--print-taken"};
  const std::string errFile = site_.Root() + "/backup-" + std::to_string(run.jobId) + ".err";
  const int made = benchsupport::RunQuiet({LM_SIM_JOBMGR, "create", site_.Root(), "--id",
                                           std::to_string(run.jobId), "--token",
                                           JobToken(run.jobId), "--client", client,
                                           "--backupset", BackupSet(machine_)});
  if (made != 0) {
    std::fprintf(stderr, "lm-chaos: job %llu: lm-sim-jobmgr create exited %d\n",
                 static_cast<unsigned long long>(run.jobId), made);
    return false;
  }
  testsupport::ChildProcess producer;
  std::string error;
  if (!producer.Start(argv, errFile, error)) {
    std::fprintf(stderr, "lm-chaos: job %llu: %s\n", static_cast<unsigned long long>(run.jobId),
                 error.c_str());
    return false;
  }
  if (!producer.WaitForExit(run.exitStatus, kJobLimit)) {
    ::kill(producer.Pid(), SIGKILL);
    std::fprintf(stderr, "lm-chaos: job %llu: lm-sim-backup did not end; see %s\n",
                 static_cast<unsigned long long>(run.jobId), errFile.c_str());
    return false;
  }
  run.taken = TakenLogs(producer.Lines());
  return true;
}

// Takes no lock, so call it only once Run has returned.
int BackupRoad::Failed() const {
  int failed = 0;
  for (const BackupJobRun& job : jobs_) failed += job.exitStatus != 0 ? 1 : 0;
  return failed;
}

void BackupRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> pauseMs(0, 3000);
  while (!stop) {
    // Jobs come now and then, as a job manager starts them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs(random_));
    // Sleeps in short slices so that a stop is noticed within about 100 ms, not after the whole
    // pause.
    while (!stop && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stop) break;
    BackupJobRun run;
    if (!RunJob(run)) {
      ++unrun_;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    std::lock_guard<std::mutex> hold(jobsLock_);
    jobs_.push_back(std::move(run));
  }
  // Set under the lock, so a reader that sees ended_ also sees the last job.
  std::lock_guard<std::mutex> hold(jobsLock_);
  ended_ = true;
}

std::vector<uint64_t> BackupRoad::EndedJobs(size_t from, bool& ended) const {
  std::lock_guard<std::mutex> hold(jobsLock_);
  std::vector<uint64_t> ids;
  for (size_t i = from; i < jobs_.size(); ++i) ids.push_back(jobs_[i].jobId);
  ended = ended_;
  return ids;
}

}  // namespace chaos
