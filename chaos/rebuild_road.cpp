#include "rebuild_road.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "peer_run.h"
#include "testsupport/live_journal.h"
#include "testsupport/rebuild_record.h"

namespace chaos {

namespace {

constexpr std::chrono::milliseconds kRebuildClientLimit{300000};
// Real time a rebuild (every archived job of the database) and its replay
// may take before the road counts it cut; the site's clock runs ten times
// faster.
constexpr std::chrono::seconds kRebuildLimit{90};
constexpr std::chrono::seconds kReplayLimit{60};
constexpr std::chrono::milliseconds kLook{200};
constexpr int kRebuildStored = 5;

// The size of a file; 0 when it does not exist yet.
size_t FileSizeOf(const std::string& path) {
  std::error_code err;
  const uintmax_t size = std::filesystem::file_size(path, err);
  return err ? 0 : static_cast<size_t>(size);
}

// The lines of a file from byte from on.
std::vector<std::string> LinesFrom(const std::string& path, size_t from) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  if (!in || !in.seekg(static_cast<std::streamoff>(from))) return lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

RebuildRoad::RebuildRoad(ChaosSite& site, int machine, uint64_t seed)
    : site_(site), index_(machine), machine_(ChaosSite::LogManager(machine)), random_(seed) {}

std::string RebuildRoad::IndexServerDir() const {
  return site_.Root() + "/machines/" + machine_ + "/IndexServer";
}

void RebuildRoad::Update(int count) {
  const std::vector<std::string> argv = {
      LM_SIM_LIVE_CLIENT, "--site", site_.Root(), "--client", ChaosSite::kStorageServer, "--lm",
      machine_, "update", BackupSet(index_), kRebuiltDb, "--count", std::to_string(count)};
  const std::string errFile =
      site_.Root() + "/rebuild-live-" + machine_ + "-" + std::to_string(++runs_) + ".err";
  std::vector<std::string> lines;
  int status = -1;
  RunPeer(argv, errFile, kRebuildClientLimit, lines, status);
  // "update <status> <id>": the ids printed count whatever the exit.
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word;
    int answer = 0;
    long long id = 0;
    if (in >> word >> answer >> id && word == "update" && answer == kRebuildStored) stored_.push_back(id);
  }
}

void RebuildRoad::Rebuild(RebuildRun& run) {
  const std::string dir = IndexServerDir();
  const std::string dbKey = BackupSet(index_) + ":" + kRebuiltDb;
  run.machine = machine_;
  run.stored = stored_;
  const size_t rebuildFrom = FileSizeOf(dir + "/rebuild.log");
  const pid_t host = site_.Pid(index_, Role::kHost);
  run.host = host;
  std::string error;
  // The journals are measured once the index server before is gone: what
  // it took of an earlier rebuild's pushes until its end is not this run's.
  bool liveRead = false;
  const auto measure = [&] {
    run.playbackFrom = FileSizeOf(dir + "/playback.log");
    std::vector<testsupport::LiveJournalEntry> before;
    liveRead = testsupport::ReadLiveJournal(dir + "/live.log", before, run.unread);
    run.liveFrom = before.size();
  };
  if (!site_.Restart(index_, Role::kIndexServer,
                     {"--log-manager", machine_, "--rebuild-db", dbKey}, error, measure) ||
      !liveRead) {
    return;
  }
  const pid_t server = site_.Pid(index_, Role::kIndexServer);
  run.server = server;
  const auto until = std::chrono::steady_clock::now() + kRebuildLimit;
  // The rebuild's task lives in the host: a host started again since has
  // none, and the index server's later "complete" lines answer other jobs.
  while (std::chrono::steady_clock::now() < until &&
         site_.Pid(index_, Role::kIndexServer) == server && site_.Pid(index_, Role::kHost) == host) {
    const testsupport::RebuildAnswer answer =
        testsupport::ReadRebuildAnswer(LinesFrom(dir + "/rebuild.log", rebuildFrom), dbKey, server);
    run.requested = answer.seenAsked;
    run.asked = answer.asked;
    run.complete = answer.complete;
    run.failureNoticed = answer.failureNoticed;
    // A request of no jobs only asks for a replay from id 0: none comes.
    if (run.complete || (answer.seenAsked && run.asked.empty())) break;
    std::this_thread::sleep_for(kLook);
  }
  run.livedThrough =
      site_.Pid(index_, Role::kIndexServer) == server && site_.Pid(index_, Role::kHost) == host;
  run.playbackTo = FileSizeOf(dir + "/playback.log");
  if (run.complete) AwaitReplay(run, host);
}

void RebuildRoad::AwaitReplay(RebuildRun& run, pid_t host) const {
  const auto until = std::chrono::steady_clock::now() + kReplayLimit;
  for (;;) {
    const bool hostKept = site_.Pid(index_, Role::kHost) == host;
    std::vector<testsupport::LiveJournalEntry> entries;
    if (!testsupport::ReadLiveJournal(IndexServerDir() + "/live.log", entries, run.unread)) return;
    std::set<long long> arrived;
    for (size_t i = run.liveFrom; i < entries.size(); ++i) {
      if (entries[i].kind == "update" && entries[i].db == kRebuiltDb) arrived.insert(entries[i].id);
    }
    bool all = true;
    for (long long id : run.stored) all = all && arrived.count(id) != 0;
    run.replayed = all;
    run.replayCut = !all && !hostKept;
    if (all || run.replayCut || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kLook);
  }
}

void RebuildRoad::Run(const std::atomic<bool>& stop) {
  std::uniform_int_distribution<int> pauseMs(10000, 30000);
  std::uniform_int_distribution<int> updates(1, 10);
  while (!stop) {
    // Every draw is made before the pause, so a seed gives one sequence.
    const int pause = pauseMs(random_);
    const int count = updates(random_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause);
    while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kLook);
    if (stop) break;
    Update(count);
    RebuildRun run;
    Rebuild(run);
    if (!run.complete) ++cut_;
    rebuilds_.push_back(run);
    // The index server goes on serving after its rebuild; one that ended
    // (its request could not be sent) is started as usual.
    std::string error;
    if (!site_.Running(index_, Role::kIndexServer))
      static_cast<void>(site_.Start(index_, Role::kIndexServer, error));
  }
}

}  // namespace chaos
