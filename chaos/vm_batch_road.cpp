/*
 * Produces virtual-machine backups and batch archives as load until told to stop, and keeps the
 * results. Run draws a machine and a number of children, has BackUpChild create and stream each
 * child, and gives those that succeeded to Batch. Batch asks for their archiving, repeating cut
 * attempts, and writes the printed statuses back into the children. Child programs go through
 * RunProgram or RunQuiet, so the outcome is read from exit statuses and output lines. The draws
 * share one generator, so adding or moving one changes those after it.
 */
#include "vm_batch_road.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench_peer.h"
#include "testsupport/child_process.h"

namespace chaos {

namespace {

constexpr int kVmBatchAttempts = 3;
// A producer's job or a batch ends in seconds; these limits only end one
// that hangs. The batch's own wait is in seconds of the site's clock.
constexpr std::chrono::milliseconds kProgramLimit{300000};
constexpr char kVmBatchWaitSecs[] = "900";
constexpr char kDatabase[] = "db1";
constexpr char kVmAnswer[] = "batch vm ";
constexpr char kAck[] = "batch ack ";

// Runs argv to its end; its stdout lines, or false when it could not be
// started or hung (then killed).
bool RunProgram(const std::vector<std::string>& argv, const std::string& errFile, int& status,
                std::vector<std::string>& lines) {
  testsupport::ChildProcess child;
  std::string error;
  // Set before the start, so a program that never ran does not look like one that exited with 0.
  status = -1;
  if (!child.Start(argv, errFile, error)) {
    // The failure text stands in for the output, which lets Batch show it as the last answer.
    lines = {error};
    return false;
  }
  if (!child.WaitForExit(status, kProgramLimit)) {
    ::kill(child.Pid(), SIGKILL);
    // What was printed before the kill is kept: Batch still counts an acknowledgement or answers
    // found there.
    lines = child.Lines();
    return false;
  }
  lines = child.Lines();
  return true;
}

}  // namespace

VmBatchRoad::VmBatchRoad(const ChaosSite& site, uint64_t firstJob, uint64_t seed)
    : site_(site), nextParent_(firstJob), random_(seed) {}

std::string VmBatchRoad::Summary() const {
  int acknowledged = 0, children = 0, archived = 0;
  for (const VmBatchRun& run : batches_) {
    acknowledged += run.acknowledged ? 1 : 0;
    for (const VmChild& child : run.children) {
      ++children;
      archived += child.answer == 0 ? 1 : 0;
    }
  }
  return std::to_string(batches_.size()) + " batches (" + std::to_string(acknowledged) +
         " acknowledged), " + std::to_string(children) + " children, " +
         std::to_string(archived) + " answered as archived";
}

bool VmBatchRoad::BackUpChild(int machine, VmChild& child) {
  std::uniform_int_distribution<int> logs(2, 12);
  const uint64_t jobId = child.backup.jobId;
  const std::string lm = ChaosSite::LogManager(machine);
  child.backup.machine = lm;
  // The job is registered with the same token that Batch later sends for this id in its --child
  // argument.
  if (benchsupport::RunQuiet({LM_SIM_JOBMGR, "create", site_.Root(), "--id", std::to_string(jobId),
                              "--token", JobToken(jobId), "--client", ChaosSite::kStorageServer,
                              "--backupset", child.group}) != 0) {
    return false;
  }
  std::vector<std::string> lines;
  const bool ended = RunProgram(
      {LM_SIM_BACKUP, "--site", site_.Root(), "--client", lm, "--job", std::to_string(jobId),
       "--backupset", child.group, "--db", kDatabase, "--streams", "1", "--logs",
       std::to_string(logs(random_)), "--log-kib", "8", "--backed-up-client",
       ChaosSite::kStorageServer, "--rfc-files", "4", "--print-taken"},
      site_.Root() + "/vm-backup-" + std::to_string(jobId) + ".err", child.backup.exitStatus,
      lines);
  // Taken logs are read even after a failed run, but Run drops such a child, so they reach no
  // batch.
  child.backup.taken = TakenLogs(lines);
  return ended && child.backup.exitStatus == 0;
}

void VmBatchRoad::Batch(VmBatchRun& run, int machine) {
  run.machine = ChaosSite::LogManager(machine);
  if (benchsupport::RunQuiet({LM_SIM_JOBMGR, "create", site_.Root(), "--id",
                              std::to_string(run.parentId), "--token", JobToken(run.parentId),
                              "--client", ChaosSite::kStorageServer, "--backupset", "vms"}) != 0) {
    // Run still records this batch. Its children stay at -1 with no attempts made, so they count
    // in the summary but not as archived.
    run.lastAnswer = "lm-sim-jobmgr create failed";
    return;
  }
  // A batch cut before its acknowledgement (its host down or killed
  // meanwhile) is run again, as the job manager runs a cut phase again,
  // for the children it has not answered yet.
  while (!run.acknowledged && run.attempts < kVmBatchAttempts) {
    std::vector<std::string> argv = {LM_SIM_JOBMGR, "batch", site_.Root(), "--id",
                                     std::to_string(run.parentId), "--token",
                                     JobToken(run.parentId), "--lm", run.machine, "--db",
                                     kDatabase, "--wait", kVmBatchWaitSecs};
    size_t unanswered = 0;
    for (const VmChild& child : run.children) {
      // Any status, also a failing one, counts as an answer; just the children still at -1 are
      // asked for again.
      if (child.answer != -1) continue;
      ++unanswered;
      argv.push_back("--child");
      argv.push_back(std::to_string(child.backup.jobId) + ":" + JobToken(child.backup.jobId) +
                     ":" + child.guid);
    }
    // An earlier attempt may have answered every child and been cut before its acknowledgement.
    // Asking again would then send a batch without children, so the loop ends with acknowledged
    // still false.
    if (run.attempts > 0 && unanswered == 0) break;
    ++run.attempts;
    int status = -1;
    std::vector<std::string> lines;
    // The result is ignored on purpose: the attempt is judged by the lines it printed, whether or
    // not it ended well.
    static_cast<void>(RunProgram(argv,
                                 site_.Root() + "/vm-batch-" + std::to_string(run.parentId) + "." +
                                     std::to_string(run.attempts) + ".err",
                                 status, lines));
    for (const std::string& line : lines) {
      if (line.rfind(kAck, 0) == 0) run.acknowledged = true;
      if (line.rfind(kVmAnswer, 0) != 0) continue;
      // "batch vm <group> <guid> <status>"
      const size_t last = line.rfind(' ');
      // Cutting from the right keeps a group name with spaces from shifting the fields. In "batch
      // vm g1 vm-guid-12 0" last is 22 and guidAt 12, so the guid is the 10 characters between and
      // the status follows position 22.
      const size_t guidAt = line.rfind(' ', last - 1) + 1;
      const std::string guid = line.substr(guidAt, last - guidAt);
      for (VmChild& child : run.children)
        if (child.guid == guid) child.answer = std::atoi(line.c_str() + last + 1);
    }
    run.lastAnswer = lines.empty() ? "no answer" : lines.back();
    // Gives a host that went down some time to return before the next attempt.
    if (!run.acknowledged) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

void VmBatchRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> pauseMs(2000, 12000);
  std::uniform_int_distribution<int> machines(0, kLogManagers - 1);
  std::uniform_int_distribution<int> children(1, kVmGroups);
  while (!stop) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs(random_));
    // The pause of 2 to 12 seconds is slept in slices of 100 ms so that stop is noticed quickly.
    while (!stop && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stop) break;
    const int machine = machines(random_);
    VmBatchRun run;
    run.parentId = nextParent_;
    // Leaves room for the largest batch: if kVmGroups were 3, parent 100 would own children 101 to
    // 103 and the next parent would be 104. The ids are used up even when the batch is dropped
    // below.
    nextParent_ += kVmGroups + 1;
    const int count = children(random_);
    for (int vm = 0; vm < count; ++vm) {
      VmChild child;
      child.backup.jobId = run.parentId + 1 + static_cast<uint64_t>(vm);
      child.group = VmGroup(machine, vm);
      // Built from the job id, so it differs for each child; Batch relies on that when it matches
      // answers by guid.
      child.guid = "vm-guid-" + std::to_string(child.backup.jobId);
      // Only the children that backed up go into the batch, as the job
      // manager archives only those.
      if (BackUpChild(machine, child)) run.children.push_back(child);
    }
    // Backing up can take long, so stop is looked at again before the batch begins. A batch
    // dropped here is not recorded in batches_.
    if (run.children.empty() || stop) continue;
    Batch(run, machine);
    batches_.push_back(run);
  }
}

}  // namespace chaos
