// lm-chaos: every road of a site at once, under faults, for a given time;
// then the faults stop, the roads finish and the invariants are checked.
//
//   lm-chaos MINUTES [SEED] [--keep]
//
// Prints "seed <n>" first (a random one when none is given), one line per
// road and the faults made, how long the roads took to settle, then one
// line per invariant: "invariant
// <name>: held" or "invariant <name>: BREACHED <detail>". The site is kept
// (and its folder named) after a breach or with --keep. Exit status: 0
// every invariant held; 1 a breach; 2 a bad command line, a site that
// could not be made or a road that could not run at all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_road.h"
#include "backup_road.h"
#include "chaos_site.h"
#include "cleanup_invariants.h"
#include "cleanup_road.h"
#include "collect_invariants.h"
#include "collect_road.h"
#include "dump_invariants.h"
#include "fault_injector.h"
#include "file_backup_road.h"
#include "host_idle_invariants.h"
#include "invariants.h"
#include "live_road.h"
#include "rebuild_invariants.h"
#include "rebuild_road.h"
#include "strace_invariants.h"
#include "sweep_road.h"
#include "temporaries_invariants.h"
#include "vm_batch_invariants.h"
#include "vm_batch_road.h"

namespace {

using chaos::ChaosSite;
using chaos::Role;

// The roads settle once the faults stopped: the wait goes on while the
// index servers still take logs or updates, and ends when they took nothing
// for kSettleQuiet (a sanitizer build plays slowly, not wrongly), or at
// kSettleCap whatever they do.
constexpr std::chrono::seconds kSettleQuiet{120};
constexpr std::chrono::seconds kSettleCap{1800};

struct Options {
  double minutes = 0;
  uint64_t seed = 0;
  bool keep = false;
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "lm-chaos: %s\nusage: lm-chaos MINUTES [SEED] [--keep]\n", why.c_str());
  return 2;
}

// Takes --keep in any position; every other word counts as positional, so a misspelled option ends
// up refused as a bad number or as one word too many.
bool Parse(int argc, char** argv, Options& o, std::string& why) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") o.keep = true;
    else words.push_back(arg);
  }
  if (words.empty() || words.size() > 2) {
    why = "MINUTES is required, SEED may follow";
    return false;
  }
  char* end = nullptr;
  o.minutes = std::strtod(words[0].c_str(), &end);
  // strtod leaves end at the start when it read nothing and at the first character it could not
  // use otherwise: "5m" stops at the "m" and is refused, while "0.5" is read whole.
  if (end == words[0].c_str() || *end != '\0' || o.minutes <= 0) {
    why = "MINUTES must be a positive number, got " + words[0];
    return false;
  }
  if (words.size() == 2) {
    o.seed = std::strtoull(words[1].c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so "-1" would pass as the largest 64-bit
    // seed without the check of the first character.
    if (end == words[1].c_str() || *end != '\0' || words[1][0] == '-') {
      why = "SEED must be a whole number, got " + words[1];
      return false;
    }
  } else {
    // random_device yields 32 bits a call, so two calls fill the upper and lower half of the seed.
    o.seed = (static_cast<uint64_t>(std::random_device()()) << 32) | std::random_device()();
  }
  return true;
}

// The seed of one part of the run (the injector, each road), drawn from
// the run's seed so each part's draws do not depend on the others'.
uint64_t PartSeed(uint64_t seed, uint64_t part) {
  // seed_seq works on 32-bit values, so the seed goes in as two halves, lower first: 0x100000002
  // with part 4 gives the sequence 2, 1, 4. The same seed and part lead to the same result on
  // every run.
  std::seed_seq sequence{seed & 0xffffffffu, seed >> 32, part};
  uint32_t words[2];
  sequence.generate(std::begin(words), std::end(words));
  return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

// "n jobs (c completed, f failed, u without an end), k submissions cut by
// a host's kill" of a road's file jobs.
std::string FileJobCounts(const std::vector<chaos::FileJobRun>& jobs) {
  int completed = 0, failed = 0, cut = 0;
  for (const chaos::FileJobRun& run : jobs) {
    completed += run.completed ? 1 : 0;
    failed += run.failed ? 1 : 0;
    // Added up rather than counted as one per job, because one job can have several submissions
    // cut.
    cut += run.cut;
  }
  // Whatever is neither completed nor failed: 10 jobs with 6 completed and 1 failed leave 3
  // without an end. The sum relies on no run being marked both.
  const int unended = static_cast<int>(jobs.size()) - completed - failed;
  return std::to_string(jobs.size()) + " jobs (" + std::to_string(completed) + " completed, " +
         std::to_string(failed) + " failed, " + std::to_string(unended) + " without an end), " +
         std::to_string(cut) + " submissions cut by a host's kill";
}

// Each machine's index server is started before its host. The first failure returns at once with
// its reason in error, and peers already started are left to the caller.
bool StartPeers(ChaosSite& site, std::string& error) {
  for (int m = 0; m < chaos::kLogManagers; ++m) {
    if (!site.Start(m, Role::kIndexServer, error) || !site.Start(m, Role::kHost, error)) return false;
  }
  return true;
}

// How much the index servers of the site have recorded (their playback and
// live-update journals): it grows while they take work.
uintmax_t JournalBytes(const std::string& root) {
  uintmax_t bytes = 0;
  for (int m = 0; m < chaos::kLogManagers; ++m) {
    const std::string dir = root + "/machines/" + ChaosSite::LogManager(m) + "/IndexServer/";
    for (const char* journal : {"playback.log", "live.log"}) {
      std::error_code err;
      // The overload with an error code does not throw; a journal that does not exist yet simply
      // adds nothing to the sum.
      const uintmax_t size = std::filesystem::file_size(dir + journal, err);
      if (!err) bytes += size;
    }
  }
  return bytes;
}

// Sleeps the run's time in real time.
void RunFor(double minutes) {
  // The duration is in fractional seconds, so 0.5 minutes sleeps 30 s.
  std::this_thread::sleep_for(std::chrono::duration<double>(minutes * 60));
}

}  // namespace

// Goes through fixed phases: make the site, start the roads and the faults, stop the faults and
// then the roads, report, settle, check, and end what is left. Two results are kept apart on the
// way: roadsRan tells whether the roads did any work, and held whether the invariants stood.
int main(int argc, char** argv) {
  Options o;
  std::string why;
  if (!Parse(argc, argv, o, why)) return Usage(why);
  std::printf("seed %llu\n", static_cast<unsigned long long>(o.seed));
  // Flushed at once, so the seed needed to repeat the run is out even if the run later hangs or
  // dies.
  std::fflush(stdout);

  ChaosSite site;
  std::string error;
  if (!site.Make(error) || !StartPeers(site, error)) {
    std::fprintf(stderr, "lm-chaos: %s\n", error.c_str());
    // Kept here too, so that whatever the peers wrote before the failed start can be read.
    site.Keep();
    std::fprintf(stderr, "lm-chaos: the site is kept in %s\n", site.Root().c_str());
    return 2;
  }
  std::FILE* faultLog = std::fopen((site.Root() + "/faults.log").c_str(), "w");
  if (faultLog == nullptr) {
    std::fprintf(stderr, "lm-chaos: cannot write %s/faults.log\n", site.Root().c_str());
    return 2;
  }

  // Two flags, because the faults must have ended before the roads are told to stop.
  std::atomic<bool> stopFaults{false};
  std::atomic<bool> stopRoads{false};
  chaos::FaultInjector injector(site, PartSeed(o.seed, 1), faultLog);
  // A BackupRoad holds a mutex and cannot be moved, so the vector owns it through a pointer. The
  // address also stays fixed, which the archive and collect roads need, as they are handed a
  // reference to it.
  std::vector<std::unique_ptr<chaos::BackupRoad>> backups;
  for (int m = 0; m < chaos::kLogManagers; ++m) {
    // Job ids start at 1000 for the first log manager and 2000 for the second; the ranges stay
    // apart as long as a road makes no more than 1000 jobs. The part numbers work alike: the bases
    // 2, 4 and 6 lie two apart, which fits two log managers, and a third backup road would draw
    // the same seed as the first archive road (2 + 2 = 4 + 0).
    backups.push_back(std::make_unique<chaos::BackupRoad>(site, m, 1000 * (m + 1),
                                                          PartSeed(o.seed, 2 + m)));
  }
  std::vector<std::unique_ptr<chaos::ArchiveRoad>> archives;
  for (int m = 0; m < chaos::kLogManagers; ++m) {
    archives.push_back(std::make_unique<chaos::ArchiveRoad>(site, m, *backups[m],
                                                            PartSeed(o.seed, 4 + m)));
  }
  std::vector<std::unique_ptr<chaos::LiveRoad>> lives;
  for (int m = 0; m < chaos::kLogManagers; ++m)
    lives.push_back(std::make_unique<chaos::LiveRoad>(site, m, PartSeed(o.seed, 6 + m)));
  // One road for the whole site rather than one for each log manager; its first number, 40000,
  // lies well above those of the other roads.
  chaos::VmBatchRoad vmBatches(site, 40000, PartSeed(o.seed, 40));
  std::vector<std::unique_ptr<chaos::RebuildRoad>> rebuilds;
  for (int m = 0; m < chaos::kLogManagers; ++m)
    rebuilds.push_back(std::make_unique<chaos::RebuildRoad>(site, m, PartSeed(o.seed, 20 + m)));
  std::vector<std::unique_ptr<chaos::CollectRoad>> collects;
  for (int m = 0; m < chaos::kLogManagers; ++m) {
    collects.push_back(std::make_unique<chaos::CollectRoad>(site, m, *backups[m],
                                                            PartSeed(o.seed, 22 + m)));
  }
  std::vector<std::unique_ptr<chaos::CleanupRoad>> cleanups;
  for (int m = 0; m < chaos::kLogManagers; ++m)
    cleanups.push_back(std::make_unique<chaos::CleanupRoad>(site, m, PartSeed(o.seed, 24 + m)));
  std::vector<std::unique_ptr<chaos::FileBackupRoad>> fileBackups;
  for (chaos::DumpKind kind : {chaos::DumpKind::kMySql, chaos::DumpKind::kPlainFiles}) {
    const bool mysql = kind == chaos::DumpKind::kMySql;
    auto road = std::make_unique<chaos::FileBackupRoad>(site, kind, mysql ? 30000 : 31000,
                                                        PartSeed(o.seed, mysql ? 30 : 31));
    std::string note;
    // A file road that cannot be prepared is only noted and left out. It never enters fileBackups,
    // so it does not touch roadsRan or the exit status.
    if (road->Prepare(note)) fileBackups.push_back(std::move(road));
    else std::printf("note: road %s is left out: %s\n", road->Name().c_str(), note.c_str());
  }
  auto sweep = std::make_unique<chaos::SweepRoad>(site, 32000, PartSeed(o.seed, 32));
  std::string unprepared;
  // Unlike the file roads, the sweep is required: the null pointer left here makes the report
  // clear roadsRan, so the program exits 2, though the other roads still run and are checked.
  if (!sweep->Prepare(unprepared)) {
    std::fprintf(stderr, "lm-chaos: road sweep cannot run: %s\n", unprepared.c_str());
    sweep.reset();
  }
  if (!site.MediaNote().empty()) std::printf("note: %s\n", site.MediaNote().c_str());
  std::thread faults([&] { injector.Run(stopFaults); });
  std::vector<std::thread> roads;
  // road is itself a reference, so the capture binds to the element in the vector and not to the
  // loop variable. None of these vectors may change until the threads are joined.
  for (auto& road : backups) roads.emplace_back([&] { road->Run(stopRoads); });
  for (auto& road : archives) roads.emplace_back([&] { road->Run(stopRoads); });
  for (auto& road : lives) roads.emplace_back([&] { road->Run(stopRoads); });
  roads.emplace_back([&] { vmBatches.Run(stopRoads); });
  for (auto& road : rebuilds) roads.emplace_back([&] { road->Run(stopRoads); });
  for (auto& road : collects) roads.emplace_back([&] { road->Run(stopRoads); });
  for (auto& road : cleanups) roads.emplace_back([&] { road->Run(stopRoads); });
  for (auto& road : fileBackups) roads.emplace_back([&] { road->Run(stopRoads); });
  if (sweep != nullptr) roads.emplace_back([&] { sweep->Run(stopRoads); });

  RunFor(o.minutes);
  // The faults are stopped and joined first, so the roads finish their last work without a new
  // fault coming in.
  stopFaults = true;
  faults.join();
  stopRoads = true;
  // The report below reads the roads' results without locks, which is allowed only after these
  // joins.
  for (std::thread& road : roads) road.join();

  std::vector<chaos::BackupJobRun> jobs;
  // Cleared when a road has nothing to show: invariants that hold over no work prove nothing, so
  // such a run must not count as a success.
  bool roadsRan = true;
  for (size_t m = 0; m < backups.size(); ++m) {
    size_t taken = 0;
    for (const chaos::BackupJobRun& job : backups[m]->Jobs()) taken += job.taken.size();
    std::printf("road backup %s: %zu jobs (%d cut by a fault), %zu logs taken, %d could not run\n",
                ChaosSite::LogManager(static_cast<int>(m)).c_str(), backups[m]->Jobs().size(),
                backups[m]->Failed(), taken, backups[m]->Unrun());
    if (backups[m]->Jobs().empty()) roadsRan = false;
    jobs.insert(jobs.end(), backups[m]->Jobs().begin(), backups[m]->Jobs().end());
  }
  std::vector<chaos::ArchiveRun> archived;
  for (size_t m = 0; m < archives.size(); ++m) {
    int completed = 0;
    for (const chaos::ArchiveRun& run : archives[m]->Archives()) completed += run.completed ? 1 : 0;
    std::printf("road archive %s: %zu jobs asked, %d completed, %d checkpoints\n",
                ChaosSite::LogManager(static_cast<int>(m)).c_str(), archives[m]->Archives().size(),
                completed, archives[m]->Checkpoints());
    if (archives[m]->Archives().empty()) roadsRan = false;
    archived.insert(archived.end(), archives[m]->Archives().begin(), archives[m]->Archives().end());
  }
  // Holds pointers into lives, as the invariants later read each road's stored updates; lives must
  // stay unchanged until then.
  std::vector<const chaos::LiveRoad*> liveRoads;
  for (const auto& road : lives) {
    std::printf("road live %s: %zu updates and erases stored, %d rollovers, %d client runs cut\n",
                road->Machine().c_str(), road->Answered().size(), road->Rollovers(), road->Cut());
    if (road->Answered().empty()) roadsRan = false;
    liveRoads.push_back(road.get());
  }
  std::printf("road vm-batch: %s\n", vmBatches.Summary().c_str());
  if (vmBatches.Batches().empty()) roadsRan = false;
  std::vector<chaos::RebuildRun> rebuilt;
  for (const auto& road : rebuilds) {
    int complete = 0;
    int replayed = 0;
    int replayCut = 0;
    // These flags are tallied independently of each other, so the replay counts need not add up to
    // the complete ones.
    for (const chaos::RebuildRun& run : road->Rebuilds()) {
      complete += run.complete ? 1 : 0;
      replayed += run.replayed ? 1 : 0;
      replayCut += run.replayCut ? 1 : 0;
    }
    std::printf("road rebuild %s: %zu rebuilds of %s, %d complete (%d replays seen, %d cut by a "
                "host's kill), %d not complete\n",
                road->Machine().c_str(), road->Rebuilds().size(), chaos::kRebuiltDb, complete,
                replayed, replayCut, road->Cut());
    if (road->Rebuilds().empty()) roadsRan = false;
    rebuilt.insert(rebuilt.end(), road->Rebuilds().begin(), road->Rebuilds().end());
  }
  std::vector<chaos::CollectRun> collected;
  for (const auto& road : collects) {
    size_t received = 0;
    // An empty archive name means nothing came back; the collection still counts as asked.
    for (const chaos::CollectRun& run : road->Collections()) received += run.archive.empty() ? 0 : 1;
    std::printf("road collect %s: %zu collections asked, %zu archives received\n",
                road->Machine().c_str(), road->Collections().size(), received);
    if (road->Collections().empty()) roadsRan = false;
    collected.insert(collected.end(), road->Collections().begin(), road->Collections().end());
  }
  std::vector<chaos::CleanupRun> cleaned;
  for (const auto& road : cleanups) {
    int ended = 0;
    size_t gone = 0;
    size_t abandoned = 0;
    size_t checkpointed = 0;
    size_t unexplained = 0;
    std::map<std::string, size_t> otherwise;
    for (const chaos::CleanupRun& run : road->Cleanups()) {
      ended += run.ended ? 1 : 0;
      gone += run.gone.size();
      abandoned += run.abandonedGone;
      checkpointed += run.checkpointed.size();
      unexplained += run.goneUnexplained.size();
      // Sums each reason over all cleanups of the road: 2 in one run and 3 in another print as "5
      // gone meanwhile by" that reason. The map keeps the reasons sorted, so the line has a stable
      // order.
      for (const auto& [reason, count] : run.goneOtherwise) otherwise[reason] += count;
    }
    std::string apart;
    for (const auto& [reason, count] : otherwise)
      apart += "; " + std::to_string(count) + " gone meanwhile by " + reason;
    std::printf("road cleanup %s: %zu cleanups, %d ended, calendar %d days ahead, %zu cached files "
                "deleted (%zu of them deleted as checkpointed; and %zu of jobs never archived)%s;"
                " %zu gone with no recorded reason\n",
                road->Machine().c_str(), road->Cleanups().size(), ended,
                road->Cleanups().empty() ? 0 : road->Cleanups().back().daysAhead, gone,
                checkpointed, abandoned, apart.c_str(), unexplained);
    if (road->Cleanups().empty()) roadsRan = false;
    cleaned.insert(cleaned.end(), road->Cleanups().begin(), road->Cleanups().end());
  }
  // Filled from the file roads and the sweep alike, so that one invariant can later compare
  // everything they recorded with the media.
  std::vector<const chaos::FileLedger*> ledgers;
  for (const auto& road : fileBackups) {
    std::printf("road %s %s: %s, %d agent runs (%d failed), %zu dumps recorded\n",
                road->Name().c_str(), ChaosSite::LogManager(chaos::kFileBackupMachine).c_str(),
                FileJobCounts(road->Jobs()).c_str(), road->AgentRuns(), road->AgentFailures(),
                road->Ledger().Files().size());
    if (road->Jobs().empty()) roadsRan = false;
    ledgers.push_back(&road->Ledger());
  }
  if (sweep != nullptr) {
    std::printf("road sweep %s: %s, %d logs laid, loginfo.db held locked %d times, %d agent runs "
                "or locks failed, %zu logs recorded\n",
                ChaosSite::LogManager(chaos::kSweepMachine).c_str(),
                FileJobCounts(sweep->Jobs()).c_str(), sweep->LogsLaid(), sweep->Locks(),
                sweep->AgentFailures(), sweep->Ledger().Files().size());
    if (sweep->Jobs().empty()) roadsRan = false;
    ledgers.push_back(&sweep->Ledger());
  } else {
    roadsRan = false;
  }
  std::printf("faults: %d kills, %d restarts that failed, media full %d times, site.db locked %d times\n",
              injector.Kills(), injector.StartFailures(), injector.MediaFull(),
              injector.SiteDbLocks());
  std::fflush(stdout);

  // The roads settle: every taken log reaches its index server, or the
  // index servers stop taking work (or the cap passes) and the check below
  // says what is missing. Only a running host delivers what it took and
  // releases what a killed one held, so every peer the last fault's
  // restart left down is started first and again at each look.
  const auto settleStart = std::chrono::steady_clock::now();
  // Starts at the beginning of settling, so index servers that record nothing at all still get the
  // full quiet time before the wait gives up.
  auto lastProgress = settleStart;
  uintmax_t recorded = JournalBytes(site.Root());
  // The injector's counter covers the whole run; the value taken here lets the line below report
  // only the starts that failed while settling.
  const int failedBefore = injector.StartFailures();
  int startedAgain = injector.StartMissing();
  // Only these three checks are waited for, as late deliveries can still satisfy them. They are
  // evaluated afresh each round, and the loop ends as soon as none reports a breach.
  while ((!chaos::TakenLogsPlayedInOrder(jobs).breach.empty() ||
          !chaos::LiveUpdatesOnceInOrder(site.Root(), liveRoads).breach.empty() ||
          !chaos::RebuildReplaysEveryStoredUpdate(site.Root(), rebuilt).breach.empty())) {
    const auto now = std::chrono::steady_clock::now();
    // If the journals last change 40 s in, the wait gives up at about 160 s; if they keep
    // changing, at 1800 s. Giving up is no verdict, as the same three checks run again below.
    if (now - lastProgress >= kSettleQuiet || now - settleStart >= kSettleCap) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    startedAgain += injector.StartMissing();
    const uintmax_t nowRecorded = JournalBytes(site.Root());
    // Any difference counts as progress, a smaller size too, so a journal that was replaced also
    // restarts the quiet time.
    if (nowRecorded != recorded) lastProgress = std::chrono::steady_clock::now();
    recorded = nowRecorded;
  }
  std::printf("settled in %lld s (%d peers started in it, %d starts failed)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - settleStart)
                                         .count()),
              startedAgain, injector.StartFailures() - failedBefore);
  // Closed only now because the injector holds this file and was still in use for the starts while
  // settling.
  std::fclose(faultLog);
  // Before the checks start programs, which must not inherit the line.
  std::fflush(stdout);
  std::vector<chaos::Verdict> verdicts;
  // The checks from here to StopAll run while the peers are up; those after it look at what the
  // stopped peers left behind. Moving one across that call changes what it sees.
  verdicts.push_back(chaos::TakenLogsPlayedInOrder(jobs));
  verdicts.push_back(chaos::LiveUpdatesOnceInOrder(site.Root(), liveRoads));
  verdicts.push_back(chaos::RebuildReplaysEveryStoredUpdate(site.Root(), rebuilt));
  verdicts.push_back(chaos::RebuildsThatLivedGotAPush(site.Root(), rebuilt));
  verdicts.push_back(chaos::NoStreamReservationHeld(site.Root()));
  verdicts.push_back(chaos::NoJobHeldByIdleHost(site));
  std::string stopped;
  site.StopAll(stopped);
  // The text StopAll filled in serves as the breach, so an empty one means the peers stopped in
  // order.
  verdicts.push_back({"peers-stop-in-order", stopped});
  // What a file road's last job left when a kill cut it: no job came after.
  std::vector<chaos::LeftToNextJob> leftToNextJob;
  // A generic lambda because the file roads and the sweep are different classes; it needs only
  // Jobs and SweepPaths of them. Nothing is added when the last job left nothing behind.
  auto addLeft = [&leftToNextJob](const auto& road) {
    if (auto left = chaos::LeftByLastJob(road.Jobs(), road.SweepPaths()))
      leftToNextJob.push_back(*left);
  };
  for (const auto& road : fileBackups) addLeft(*road);
  if (sweep != nullptr) addLeft(*sweep);
  // What a simulated index server left is the world's, not the system's.
  std::vector<chaos::PeerTemporaries> peerTemporaries;
  for (int m = 0; m < chaos::kLogManagers; ++m) {
    const std::string machineDir = site.Root() + "/machines/" + ChaosSite::LogManager(m);
    peerTemporaries.push_back(
        chaos::IndexServerTemporaries(chaos::PeerName(m, Role::kIndexServer), machineDir));
  }
  // Needs both lists built above, which tell it which leftovers have a known cause.
  verdicts.push_back(chaos::NoTemporariesLeft(site.Root(), leftToNextJob, peerTemporaries));
  verdicts.push_back(chaos::NoSemaphoreOfEndedHost(site.HostPids()));
  verdicts.push_back(chaos::NoProcessLeft(site.Root()));
  verdicts.push_back(chaos::NothingGroupOrWorldWritable(site.Root()));
  verdicts.push_back(chaos::NothingWrittenOutsideSite(
      site.Root(), site.Tracing(), site.Traces(),
      {ChaosSite::LogManager(0), ChaosSite::LogManager(1), ChaosSite::kStorageServer}));
  std::vector<chaos::ArchiveFileRecord> files;
  std::string unread;
  // When the records cannot be read, the seven checks that depend on them are replaced by a single
  // verdict carrying the reason, so the gap shows up in the output.
  if (chaos::ReadArchiveFiles(site.SiteDb(), files, unread)) {
    verdicts.push_back(chaos::ClosedArchiveFilesExtract(site.Root() + "/media", files));
    verdicts.push_back(chaos::NoArchiveFileLeftOpen(files));
    verdicts.push_back(chaos::CompletedArchivesOnMedia(archived, jobs, files));
    verdicts.push_back(chaos::ArchivedVmChildrenOnMedia(vmBatches.Batches(), files));
    verdicts.push_back(chaos::RebuildsGotEveryLog(rebuilt, jobs, files));
    verdicts.push_back(chaos::CleanedOnlyWhatIsArchived(site.Root() + "/media", cleaned, files));
    verdicts.push_back(chaos::NothingRemovedThatIsNotOnMedia(ledgers, files));
  } else {
    verdicts.push_back({"archive-files-readable", unread});
  }
  // Run after StopAll, when the peers are no longer at work on the database.
  verdicts.push_back(chaos::DatabaseIntact("site-db", site.SiteDb()));
  verdicts.push_back(chaos::CollectionsPassSevenZipTest(collected));
  if (sweep != nullptr) verdicts.push_back(chaos::DatabaseIntact("loginfo-db", sweep->LogInfoDb()));

  // Must come after the NoProcessLeft verdict, which would otherwise find nothing to report.
  // Processes ended here are mentioned but do not change held.
  const int ended = chaos::EndProcessesLeft(site.Root());
  if (ended > 0) std::printf("ended %d processes left running in the site\n", ended);
  bool held = true;
  for (const chaos::Verdict& v : verdicts) {
    // An empty breach means the invariant held; a note, if there is one, is added in brackets and
    // does not affect the result.
    if (v.breach.empty()) {
      std::printf("invariant %s: held%s\n", v.name.c_str(),
                  v.note.empty() ? "" : (" (" + v.note + ")").c_str());
    } else {
      std::printf("invariant %s: BREACHED %s\n", v.name.c_str(), v.breach.c_str());
      held = false;
    }
  }
  // A run that failed only because a road did nothing does not keep its site unless --keep was
  // given.
  if (!held || o.keep) {
    site.Keep();
    std::printf("the site is kept in %s\n", site.Root().c_str());
  }
  std::fflush(stdout);
  // Tested before held, so a run with both an idle road and a breach exits 2; the BREACHED lines
  // are printed either way.
  if (!roadsRan) return 2;
  return held ? 0 : 1;
}
