/*
 * Asks a log manager for collections of three kinds at random moments and notes the archives that
 * arrive. Run makes the draws, Request turns them into XML or an empty string when there is
 * nothing to ask for, and Collect sends the XML through a requester process and reads its output.
 * Every request sent leaves an entry in collections_, with an empty archive if nothing arrived.
 */
#include "collect_road.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "live_road.h"
#include "peer_run.h"
#include "site_db.h"
#include "testsupport/index_requests.h"

namespace chaos {

namespace {

// The limit given to RunPeer for the whole requester process, apart from the wait passed on its
// command line.
constexpr std::chrono::milliseconds kRequestLimit{300000};
constexpr std::chrono::milliseconds kCollectLook{200};
// The requester's wait for each answer, in seconds of the site's clock.
constexpr char kCollectWaitSecs[] = "600";
// How many jobs one action-log collection names at most.
constexpr size_t kJobsPerCollection = 3;
constexpr char kIndexLogs[] = "IdxLogs";
// Indexed by the drawn kind, so the order must follow the branches of Request: 0, 1, then the
// action logs.
const char* const kKinds[] = {"live logs", "index database", "action logs"};

}  // namespace

CollectRoad::CollectRoad(const ChaosSite& site, int machine, const BackupRoad& backups,
                         uint64_t seed)
    : site_(site),
      index_(machine),
      machine_(ChaosSite::LogManager(machine)),
      backups_(backups),
      random_(seed) {}

// The draws apply only where a kind uses them: lock to the index database, jobPick to the action
// logs, and secondDb to both of these.
std::string CollectRoad::Request(int kind, bool secondDb, bool lock, size_t jobPick) {
  const std::string db = secondDb ? "db2" : "db1";
  if (kind == 0) return testsupport::DatabaseCollectionXml(1, BackupSet(index_), kLiveDb, 0, machine_);
  if (kind == 1) return testsupport::DatabaseCollectionXml(0, BackupSet(index_), db, lock ? 1 : 0, machine_);
  bool ended = false;
  const std::vector<uint64_t> jobs = backups_.EndedJobs(0, ended);
  if (jobs.empty()) return "";
  std::vector<ArchiveFileRecord> files;
  std::string error;
  if (!ReadArchiveFiles(site_.Root() + "/site.db", files, error)) return "";
  testsupport::SendLogsOrder order;
  order.db = db;
  order.group = BackupSet(index_);
  order.client = machine_;
  // The pick is folded into the list and the loop does not wrap round: with 5 jobs a pick of 1003
  // starts at index 3, so only the last two jobs are considered.
  const size_t first = jobPick % jobs.size();
  for (size_t i = first; i < jobs.size() && order.jobs.size() < kJobsPerCollection; ++i) {
    testsupport::SendLogsJob job;
    job.id = jobs[i];
    // A placeholder: a job is sent only once an archive file was found for it, and that file's
    // hubgroup replaces this value.
    job.hubgroup = 2;
    for (const ArchiveFileRecord& file : files) {
      // Only the job's index-log archive files (not its backup data's).
      if (file.jobId != job.id || file.state != "closed" || file.name.rfind(kIndexLogs, 0) != 0)
        continue;
      // Zero means not filled yet. The first matching file gives the number, name and hubgroup,
      // the second only its number, and further ones are ignored.
      if (job.afile == 0) {
        job.afile = static_cast<uint32_t>(file.afileId);
        job.afileName = file.name;
        job.hubgroup = file.hubgroupId;
      } else if (job.secondAfile == 0) {
        job.secondAfile = static_cast<uint32_t>(file.afileId);
      }
    }
    // A job never archived has nothing on media to be restored from.
    if (job.afile != 0) order.jobs.push_back(job);
  }
  if (order.jobs.empty()) return "";
  return testsupport::SendLogsXml(order);
}

void CollectRoad::Collect(CollectRun& run, const std::string& xml) {
  // The size grows after each Collect, so request, error file and target folder get names of their
  // own.
  const std::string name = "collect-" + machine_ + "-" + std::to_string(collections_.size() + 1);
  const std::string requestFile = site_.Root() + "/" + name + ".xml";
  const std::string into = site_.Root() + "/collected/" + name;
  {
    std::ofstream out(requestFile);
    out << xml;
    if (!out) return;
  }
  std::error_code err;
  std::filesystem::create_directories(into, err);
  if (err) return;
  const std::vector<std::string> argv = {
      LM_SIM_REQUESTER, "--site", site_.Root(), "--client", machine_, "--to", machine_,
      "--request", requestFile, "--wait", kCollectWaitSecs, "--into", into};
  std::vector<std::string> lines;
  int status = -1;
  // The exit status is not consulted; only a "file" line in the output marks the archive as
  // received.
  RunPeer(argv, site_.Root() + "/" + name + ".err", kRequestLimit, lines, status);
  // "file <name> <bytes>": the archive was received whole.
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word, file;
    // "file logs.7z 1234" sets the path to logs.7z inside the target folder; the byte count is not
    // read.
    if (in >> word >> file && word == "file") run.archive = into + "/" + file;
  }
}

void CollectRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> pauseMs(2000, 8000);
  std::uniform_int_distribution<int> kind(0, 2);
  std::bernoulli_distribution coin(0.5);
  std::uniform_int_distribution<size_t> jobPick(0, 1000);
  while (!stop) {
    // Every draw is made before the pause, so a seed gives one sequence.
    const int pause = pauseMs(random_);
    const int what = kind(random_);
    const bool secondDb = coin(random_);
    const bool lock = coin(random_);
    const size_t pick = jobPick(random_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
    while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kCollectLook);
    if (stop) break;
    const std::string xml = Request(what, secondDb, lock, pick);
    // Nothing to collect yet, so no entry is made and the next round draws afresh.
    if (xml.empty()) continue;
    CollectRun run;
    run.machine = machine_;
    run.kind = kKinds[what];
    Collect(run, xml);
    collections_.push_back(run);
  }
}

}  // namespace chaos
