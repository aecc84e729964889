#include "file_backup_road.h"

#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "testsupport/child_process.h"

namespace chaos {

namespace {

// An agent run ends in seconds; this limit only ends one that hangs.
constexpr std::chrono::milliseconds kAgentLimit{120000};
constexpr char kFolder[] = "folder ";
// The folder a job's checked removal moves a file into before it unlinks it
// (or a cut-off job's, until the next job settles it): what lies
// there is the job's, not a dump the agent left.
constexpr char kHoldingFolder[] = "/.collecttot_held_";

bool IsDump(DumpKind kind, const std::string& path) {
  if (path.find(kHoldingFolder) != std::string::npos) return false;
  const std::string name = std::filesystem::path(path).filename().string();
  const auto endsWith = [&](const std::string& tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (kind == DumpKind::kPlainFiles) return name.rfind("db.", 0) == 0 && endsWith(".log");
  if (endsWith(".sql")) return true;
  const std::string binlog = "binlog.";
  return name.rfind(binlog, 0) == 0 && name.size() > binlog.size() &&
         name.find_first_not_of("0123456789", binlog.size()) == std::string::npos;
}

}  // namespace

FileBackupRoad::FileBackupRoad(ChaosSite& site, DumpKind kind, uint64_t firstJob, uint64_t seed)
    : site_(site),
      kind_(kind),
      nextJob_(firstJob),
      random_(seed),
      ledger_([kind](const std::string& path) { return IsDump(kind, path); }),
      firstNow_(static_cast<long long>(std::time(nullptr))) {
  const auto add = [this](const auto& mounts) {
    for (const std::string mount : mounts) mounts_.push_back(mount);
  };
  if (kind == DumpKind::kMySql) add(kDumpMounts);
  else add(kFileMounts);
}

std::string FileBackupRoad::Name() const {
  return kind_ == DumpKind::kMySql ? "filebackup-mysql" : "filebackup-files";
}

std::vector<std::string> FileBackupRoad::SweepPaths() const {
  std::vector<std::string> paths;
  for (const std::string& mount : mounts_) paths.push_back(DumpFolder(mount));
  return paths;
}

std::string FileBackupRoad::DumpFolder(const std::string& mount) const {
  return site_.Root() + "/" + mount + "/TX_APP_DUMPS/" + BackupSet(kFileBackupMachine);
}

bool FileBackupRoad::Prepare(std::string& why) {
  if (kind_ != DumpKind::kMySql) return true;
  server_ = std::make_unique<testsupport::MariaDbServer>();
  const bool ready =
      server_->Start(why) &&
      server_->Execute(
          "CREATE DATABASE shop; CREATE TABLE shop.items(id INT PRIMARY KEY, name TEXT);"
          "CREATE DATABASE crm; CREATE TABLE crm.people(id INT PRIMARY KEY, name TEXT);",
          why);
  // The reason is said on one line.
  for (char& c : why) c = c == '\n' ? ' ' : c;
  return ready;
}

void FileBackupRoad::Agent() {
  std::uniform_int_distribution<size_t> mount(0, mounts_.size() - 1);
  std::uniform_int_distribution<int> ages(0, 2);
  std::uniform_int_distribution<int> rows(1, 200);
  std::uniform_int_distribution<int> files(1, 8);
  const std::string where = site_.Root() + "/" + mounts_[mount(random_)];
  const int count = files(random_);
  // Old, middle-aged and young timestamp folders, as the agent leaves them.
  static constexpr long long kFolderAges[] = {18000, 10800, 600};
  const long long age = kind_ == DumpKind::kMySql ? kFolderAges[ages(random_)] : 100000;
  const int added = rows(random_);
  // Every folder and file name the agent is given is new: a name it wrote
  // before is never written again.
  const long long width = kind_ == DumpKind::kMySql ? 1 : count;
  long long now = 0;
  for (;;) {
    now = firstNow_ + step_;
    step_ += width;
    bool fresh = true;
    for (long long i = 0; i < width; ++i) fresh = fresh && usedEpochs_.count(now - age - i) == 0;
    if (fresh) break;
  }
  for (long long i = 0; i < width; ++i) usedEpochs_.insert(now - age - i);

  std::vector<std::string> argv;
  if (kind_ == DumpKind::kMySql) {
    std::string values;
    for (int i = 0; i < added; ++i) {
      const std::string id = std::to_string(++rows_);
      values += (i == 0 ? "(" : ",(") + id + ",'n" + id + "')";
    }
    std::string error;
    if (!server_->Execute("INSERT INTO shop.items VALUES " + values +
                              "; INSERT INTO crm.people VALUES " + values + ";",
                          error)) {
      ++agentFailures_;
      return;
    }
    argv = {LM_SIM_DBAGENT, "mysql", "--mount", where, "--guid", BackupSet(kFileBackupMachine),
            "--socket", server_->Socket(), "--now", std::to_string(now), "--age",
            std::to_string(age)};
  } else {
    argv = {LM_SIM_DBAGENT, "files", "--mount", where, "--guid", BackupSet(kFileBackupMachine),
            "--type", "3", "--count", std::to_string(count), "--now", std::to_string(now),
            "--age", std::to_string(age)};
  }
  ++agentRuns_;
  const std::string errFile =
      site_.Root() + "/" + Name() + "-agent-" + std::to_string(agentRuns_) + ".err";
  testsupport::ChildProcess agent;
  std::string error;
  int status = -1;
  if (!agent.Start(argv, errFile, error)) {
    ++agentFailures_;
    return;
  }
  if (!agent.WaitForExit(status, kAgentLimit)) {
    ::kill(agent.Pid(), SIGKILL);
    agent.WaitForExit(status, kAgentLimit);
  }
  if (status != 0) ++agentFailures_;
  for (const std::string& line : agent.Lines())
    if (line.rfind(kFolder, 0) == 0) ledger_.Record(line.substr(sizeof kFolder - 1));
}

void FileBackupRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> pauseMs(0, 3000);
  std::uniform_int_distribution<int> agents(1, 2);
  // The poll of the job's wait at which the agent writes beside it; past
  // the job's end for some jobs.
  std::uniform_int_distribution<int> besideAt(1, 15);
  const std::vector<std::string> words = {
      "--kind", "1", "--app-type", kind_ == DumpKind::kMySql ? "104" : "3", "--app-id",
      std::to_string(kind_ == DumpKind::kMySql ? kDumpApp : kFileApp)};
  while (!stop) {
    // Every draw is made before the pause, so a seed picks the same work.
    const int pause = pauseMs(random_);
    const int runs = agents(random_);
    const int beside = besideAt(random_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
    while (!stop && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stop) break;
    for (int i = 0; i < runs; ++i) Agent();
    for (const std::string& mount : mounts_) ledger_.Record(DumpFolder(mount));
    FileJobRun run;
    run.jobId = nextJob_++;
    int polls = 0;
    RunFileJob(site_, kFileBackupMachine, words, run, [&] {
      if (++polls == beside) Agent();
    });
    jobs_.push_back(run);
  }
}

}  // namespace chaos
