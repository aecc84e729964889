// Live-update transactions and the archive job through one lm-host on
// machine ma1 of a site made with lm-site, with a SIGKILL of the host in the
// middle of both. 2,000 answered live updates over db1 and db2 of backup set
// "bs": db1's committed id is seeded at 99,200 in site.db, so it passes the
// reset limit after 800 updates and a rollover starts its numbering from 1
// again. Meanwhile an archive job of 4 streams x 50 logs is held with its
// archive file open in media/ (one log is a FIFO nobody writes to, so the
// job's collect file waits on it), and the host is killed once both roads
// reached their marks: the job held and 100 updates of each database
// answered after the rollover. The host starts again, the held log gets its bytes back, the job
// manager runs the job again and the live clients finish their share.
// Then: every answered transaction applied once and in order by the index
// server, every log on media byte-identical to the cache (GNU tar), each
// job-commit file recorded by the index server, nothing of the hosts left
// in /dev/shm and no hidden temporary in media/ or the cache.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive_site.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/live_journal.h"
#include "testsupport/site_programs.h"
#include "testsupport/wait_until.h"

namespace faulttest {
namespace {

using archivejobtest::HasLine;
using archivejobtest::kBackupSet;
using archivejobtest::kGuard;
using archivejobtest::kMachine;
using archivejobtest::Read;
using archivejobtest::ShmNames;
using archivejobtest::Tree;

constexpr uint64_t kKillJob = 4731;
constexpr char kToken[] = "tok-4731-kill";
constexpr int64_t kSeededDb1 = 99200;
constexpr std::chrono::milliseconds kNap{5};

// The answered updates each database gets before the rollover, after it
// until the kill (at least), and in all.
struct Share {
  const char* db;
  int beforeRollover;
  int markAfterRollover;
  int total;
};
constexpr Share kShares[] = {{"db1", 900, 100, 1100}, {"db2", 500, 100, 900}};

class LiveAndArchiveKillTest : public archivejobtest::ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetCommitted("db1", kSeededDb1));
    server_ = Start(testsupport::IndexServerCommand(Root(), kMachine, {std::string(kBackupSet) + ":*"}),
                    testsupport::kIndexServerReady);
    ASSERT_GE(server_, 0);
    host_ = StartHost();
    ASSERT_GE(host_, 0);
    hostPids_.push_back(Pid(host_));
  }

  void SetCommitted(const std::string& db, int64_t id) {
    std::unique_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
    ASSERT_FALSE(store->SetCommittedTransaction(kBackupSet, db, id, true).IsError());
  }

  // lm-sim-live-client sending count updates of db, running on.
  std::unique_ptr<testsupport::ChildProcess> StartUpdates(const std::string& db, int count) {
    auto child = std::make_unique<testsupport::ChildProcess>();
    std::string error;
    EXPECT_TRUE(child->Start({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient",
                              "--lm", kMachine, "update", kBackupSet, db, "--count",
                              std::to_string(count)},
                             Root() + "/live-" + db + ".err", error))
        << error;
    return child;
  }
  // Waits for the client to end; the ids it was answered (status 5) are
  // appended to db's answered ids.
  void CollectAnswers(testsupport::ChildProcess& child, const std::string& db) {
    int status = -1;
    ASSERT_TRUE(child.WaitForExit(status, kGuard)) << "the live client of " << db << " hangs";
    for (const std::string& line : child.Lines()) {
      long long id = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "update 5 %lld", &id), 1) << db << ": " << line;
      answered_[db].push_back(id);
    }
  }
  // Sends count updates of each database at once and collects the answers.
  void UpdateBoth(int db1Count, int db2Count) {
    auto first = StartUpdates("db1", db1Count);
    auto second = StartUpdates("db2", db2Count);
    ASSERT_NO_FATAL_FAILURE(CollectAnswers(*first, "db1"));
    ASSERT_NO_FATAL_FAILURE(CollectAnswers(*second, "db2"));
  }

  int Remaining(const Share& share) {
    return share.total - static_cast<int>(answered_[share.db].size());
  }

  // The journal's entries; none (with a test failure) when it cannot be read.
  std::vector<testsupport::LiveJournalEntry> LiveJournal() const {
    std::vector<testsupport::LiveJournalEntry> entries;
    std::string error;
    EXPECT_TRUE(testsupport::ReadLiveJournal(MachineDir() + "/IndexServer/live.log", entries,
                                             error))
        << error;
    return entries;
  }
  void AwaitUpToDate(const std::string& db) {
    const long long last = answered_[db].back();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return testsupport::UpToDateAfter(LiveJournal(), db, last); }, kGuard,
        "the up-to-date notice of " + db + " after " + std::to_string(last), kNap));
  }

  // One log of the job's log directory becomes a FIFO: the archive writer
  // blocks on it. Its bytes are kept for PutHeldLogBack.
  void HoldOneLog() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(JobLogDir(kKillJob)))
      if (entry.path().filename().string().rfind("ActionLog_", 0) == 0) heldLog_ = entry.path();
    ASSERT_FALSE(heldLog_.empty());
    heldBytes_ = Read(heldLog_);
    ASSERT_TRUE(std::filesystem::remove(heldLog_));
    ASSERT_EQ(::mkfifo(heldLog_.c_str(), 0600), 0);
  }
  void PutHeldLogBack() {
    ASSERT_TRUE(std::filesystem::remove(heldLog_));
    std::ofstream out(heldLog_, std::ios::binary);
    out << heldBytes_;
    out.close();
    ASSERT_TRUE(out.good());
  }

  std::vector<std::string> MediaTemporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Root() + "/media"))
      if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename());
    return names;
  }
  // Hidden temporaries (".<name>...part", ".<name>...tmp") under the cache.
  std::vector<std::string> CacheTemporaries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(MachineDir() + "/IndexCache", ec), end;
         it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name[0] == '.' && (name.ends_with(".part") || name.ends_with(".tmp")))
        names.push_back(it->path());
    }
    return names;
  }

  // The job has its archive file open in media/ and waits in the middle
  // for the held log's bytes, which never come.
  void AwaitTheJobHeld() {
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return ServiceLogs().find("[" + std::to_string(kKillJob) + "] Generating collect file") !=
                     std::string::npos &&
                 !MediaTemporaries().empty();
        },
        kGuard, "the job's archive file begun and its collect file under way", kNap));
    size_t open = 0;
    for (const SiteArchiveFile& f : ArchiveFiles(kKillJob)) open += f.state == "open" ? 1 : 0;
    ASSERT_EQ(open, 1u);
  }

  // db's answered ids, in the order answered, each applied once by the
  // index server in that order; what came again is only acknowledged
  // ("twice"), and nothing else is flagged.
  void ExpectAppliedOnceInOrder(const std::string& db) {
    std::vector<long long> applied;
    std::map<long long, int> times;
    for (const testsupport::LiveJournalEntry& e : LiveJournal()) {
      if (e.kind != "update" || e.db != db) continue;
      EXPECT_TRUE(e.flags == "-" || e.flags == "twice") << db << " " << e.id << "!" << e.flags;
      if (e.flags != "-") continue;
      applied.push_back(e.id);
      ++times[e.id];
    }
    for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << db << " " << id << " applied " << n << "x";
    // Transactions stored but not answered before the kill may be applied
    // too: the answered ones are a subsequence of what was applied.
    size_t next = 0;
    for (long long id : applied)
      if (next < answered_[db].size() && answered_[db][next] == id) ++next;
    EXPECT_EQ(next, answered_[db].size())
        << db << ": answered id " << answered_[db][std::min(next, answered_[db].size() - 1)]
        << " not applied in order";
    std::printf("%s: %zu answered, %zu applied, first %lld, last %lld\n", db.c_str(),
                answered_[db].size(), applied.size(), applied.empty() ? 0 : applied.front(),
                applied.empty() ? 0 : applied.back());
  }

  int server_ = -1;
  int host_ = -1;
  std::vector<pid_t> hostPids_;
  std::map<std::string, std::vector<long long>> answered_;
  std::string heldLog_;
  std::string heldBytes_;
};

TEST_F(LiveAndArchiveKillTest, BothRoadsDeliverEverythingOnceAfterAHostKilledMidWay) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kKillJob, kToken));
  ASSERT_EQ(Backup(kKillJob, kMachine, kMachine, 4, 50), 0);
  const std::map<std::string, std::string> logsBefore = Tree(JobLogDir(kKillJob));
  ASSERT_NO_FATAL_FAILURE(HoldOneLog());
  const int requester = Start(ArchiveArgv(kKillJob, kToken), "archive submit status 0");
  ASSERT_GE(requester, 0);
  const pid_t requesterPid = Pid(requester);
  ASSERT_NO_FATAL_FAILURE(AwaitTheJobHeld());

  // db1 passes the reset limit; once the index server has it all, the
  // rollover starts db1's numbering again.
  ASSERT_NO_FATAL_FAILURE(UpdateBoth(kShares[0].beforeRollover, kShares[1].beforeRollover));
  ASSERT_EQ(answered_["db1"].size(), static_cast<size_t>(kShares[0].beforeRollover));
  ASSERT_EQ(answered_["db1"].front(), kSeededDb1 + 1);
  ASSERT_EQ(answered_["db1"].back(), kSeededDb1 + kShares[0].beforeRollover);
  ASSERT_NO_FATAL_FAILURE(AwaitUpToDate("db1"));
  std::vector<std::string> rollover;
  ASSERT_EQ(Run({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient", "--lm", kMachine,
                 "rollover", kBackupSet, "db1"},
                &rollover),
            0);
  ASSERT_TRUE(HasLine(rollover, "rollover bs db1 ")) << ::testing::PrintToString(rollover);

  // Both databases in full flow when the host is killed.
  auto first = StartUpdates("db1", Remaining(kShares[0]));
  auto second = StartUpdates("db2", Remaining(kShares[1]));
  std::string line;
  ASSERT_TRUE(first->WaitForLine("update 5 " + std::to_string(kShares[0].markAfterRollover), line,
                                 kGuard));
  ASSERT_TRUE(second->WaitForLine(
      "update 5 " + std::to_string(kShares[1].beforeRollover + kShares[1].markAfterRollover), line,
      kGuard));
  ASSERT_NO_FATAL_FAILURE(Stop(host_, SIGKILL));
  ASSERT_NO_FATAL_FAILURE(CollectAnswers(*first, "db1"));
  ASSERT_NO_FATAL_FAILURE(CollectAnswers(*second, "db2"));
  EXPECT_EQ(answered_["db1"][kShares[0].beforeRollover], 1) << "db1 did not number from 1 again";

  // The requester waits for a host that is gone: the job manager gives up
  // on it (its completion semaphore goes with it).
  ASSERT_NO_FATAL_FAILURE(Stop(requester, SIGKILL));

  host_ = StartHost();
  ASSERT_GE(host_, 0);
  hostPids_.push_back(Pid(host_));
  for (const SiteArchiveFile& f : ArchiveFiles(kKillJob))
    EXPECT_NE(f.state, "open") << "archive file " << f.afileId << " of a dead writer is open";
  EXPECT_TRUE(MediaTemporaries().empty()) << ::testing::PrintToString(MediaTemporaries());

  // The rest of the updates while the job manager runs the job again.
  ASSERT_NO_FATAL_FAILURE(PutHeldLogBack());
  std::vector<std::unique_ptr<testsupport::ChildProcess>> rest;
  for (const Share& share : kShares)
    rest.push_back(Remaining(share) > 0 ? StartUpdates(share.db, Remaining(share)) : nullptr);
  ASSERT_NO_FATAL_FAILURE(CreateJob(kKillJob, kToken));
  testsupport::ChildProcess again;
  std::string error;
  ASSERT_TRUE(again.Start(ArchiveArgv(kKillJob, kToken), Root() + "/archive-again.err", error))
      << error;
  int againStatus = -1;
  ASSERT_TRUE(again.WaitForExit(againStatus, kGuard)) << "the job run again hangs";
  EXPECT_EQ(againStatus, 0) << Read(Root() + "/archive-again.err");
  EXPECT_TRUE(HasLine(again.Lines(), "archive completed")) << ::testing::PrintToString(again.Lines());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != nullptr) {
      ASSERT_NO_FATAL_FAILURE(CollectAnswers(*rest[i], kShares[i].db));
    }
  }

  // Live updates: 2,000 answered, each applied once, in order.
  size_t total = 0;
  for (const Share& share : kShares) {
    EXPECT_EQ(answered_[share.db].size(), static_cast<size_t>(share.total)) << share.db;
    total += answered_[share.db].size();
    ASSERT_NO_FATAL_FAILURE(AwaitUpToDate(share.db));
    ExpectAppliedOnceInOrder(share.db);
  }
  EXPECT_EQ(total, 2000u);

  // Media: one closed archive file with every log and both job-commit
  // files, byte-identical to the cache and to the logs as backed up.
  const std::vector<SiteArchiveFile> archives = LogArchives(kKillJob);
  ASSERT_EQ(archives.size(), 1u);
  const std::map<std::string, std::string> unpacked = Unpacked(archives[0].afileId);
  const std::map<std::string, std::string> logsAfter = Tree(JobLogDir(kKillJob));
  const std::string jobPart = std::string("JobLogs/2/") + kBackupSet + "/" +
                              std::to_string(kKillJob) + "/";
  size_t logs = 0, commits = 0;
  for (const SiteArchiveItem& item : Items(archives[0].afileId)) {
    const std::string relative = item.path.substr(jobPart.size());
    ASSERT_EQ(unpacked.count(item.path), 1u) << item.path << " is not in the archive file";
    ASSERT_EQ(logsAfter.count(relative), 1u) << item.path << " is not in the cache";
    EXPECT_EQ(unpacked.at(item.path), logsAfter.at(relative)) << item.path;
    if (item.path.find("/ActionLog_") != std::string::npos) {
      ++logs;
      EXPECT_EQ(unpacked.at(item.path), logsBefore.at(relative)) << item.path;
    }
    commits += item.path.ends_with("/JobCommit.xml") ? 1 : 0;
  }
  EXPECT_EQ(logs, 200u);
  EXPECT_EQ(commits, 2u);
  const std::vector<std::string> journal = Journal(kKillJob);
  EXPECT_EQ(archivejobtest::CountLines(journal, "status status=1 for=1"), 1u)
      << ::testing::PrintToString(journal);

  // The index server recorded each job-commit file (file type 1).
  for (const char* db : {"db1", "db2"}) {
    const std::string record = "1\t1\t" + JobLogDir(kKillJob) + "/" + db + "/JobCommit.xml\t";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return Read(MachineDir() + "/IndexServer/playback.log").find(record) !=
                 std::string::npos;
        },
        kGuard, "the index server's record of " + record, kNap));
  }
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::error_code ec;
        const std::string held = MachineDir() + "/IndexCache/Temp/HeldJobCommits";
        return !std::filesystem::exists(held, ec) || std::filesystem::is_empty(held, ec);
      },
      kGuard, "the end of the held job-commit sends", kNap));

  // Nothing left behind once the host has ended.
  ASSERT_NO_FATAL_FAILURE(Stop(host_, SIGTERM));
  for (pid_t pid : hostPids_) {
    const std::string idle = "lmidle-" + std::string(kMachine) + "-LogManager_1-" +
                             std::to_string(pid);
    for (const std::string& name : ShmNames(idle)) EXPECT_FALSE(name.ends_with(idle)) << name;
  }
  // Neither requester's completion semaphore is left. Only theirs are
  // looked at: /dev/shm is shared by every run of this test on the machine,
  // and another run's killed requester leaves one until that run removes it.
  std::vector<std::string> left;
  for (const pid_t requester : {requesterPid, again.Pid()}) {
    const std::string completion =
        "AIcompletedEvent_" + std::to_string(kKillJob) + "_" + std::to_string(requester);
    for (const std::string& name : ShmNames(completion))
      if (name.ends_with(completion)) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_TRUE(MediaTemporaries().empty()) << ::testing::PrintToString(MediaTemporaries());
  EXPECT_TRUE(CacheTemporaries().empty()) << ::testing::PrintToString(CacheTemporaries());
}

}  // namespace
}  // namespace faulttest
