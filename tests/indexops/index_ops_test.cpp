// An archive job's index operations end to end through lm-host on machine
// ma1 and its simulated index server: the wait for playback through several
// "not yet" answers, validation, hard commit and the checkpoint of the
// locked database (with playback into it held until the unlock); a refused
// lock; the index server gone during the wait; restarts that run only the
// index operations without growing the sessions open to the index server;
// and checkpoint requests whose database names could leave their folder.
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "index_ops_site.h"
#include "sitestore/site_store.h"
#include "testsupport/wait_until.h"

namespace indexopstest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::HasLine;
using archivejobtest::kGuard;
using archivejobtest::kMachine;

constexpr uint64_t kJob = 301;
constexpr uint64_t kLateJob = 302;  // its db1 playback arrives before the lock
const std::string kBrowse = "browse\t301\t301\tbs\tdb1\t";
const std::string kLock = "lock\tbs\tdb1\t301\tma1\t";
const std::string kUnlock = "unlock\tbs\tdb1\t301\tma1\t";

std::string Text(const std::vector<std::string>& lines) { return ::testing::PrintToString(lines); }

TEST_F(IndexOpsTest, TheJobWaitsForPlaybackThenCheckpointsTheLockedDatabase) {
  ASSERT_NO_FATAL_FAILURE(StartIndexMachine());
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  ASSERT_NO_FATAL_FAILURE(CreateJob(kLateJob, kToken));
  // Nothing is played until the wait has heard "not yet" three times; the
  // late job's files are played only once db1 has been locked.
  Control("playback hold\nplayback-delay-ms 200\ndefer-job 302\n");
  ASSERT_EQ(BackupDb1(kJob, 2, 5), 0);
  ASSERT_EQ(BackupDb1(kLateJob, 1, 2), 0);
  testsupport::ChildProcess archive;
  ASSERT_NO_FATAL_FAILURE(StartIndexArchive(archive, kJob));
  ASSERT_TRUE(WaitForOps(kBrowse + "not-played", 3));
  Control("playback-delay-ms 200\ndefer-job 302\n");
  int status = -1;
  ASSERT_TRUE(archive.WaitForExit(status, kGuard));
  EXPECT_TRUE(HasLine(archive.Lines(), "archive completed")) << Text(archive.Lines());

  // The index server saw the operations in their order, each once.
  const std::string ops = Text(Ops());
  const size_t played = FirstOps(kBrowse + "played");
  ASSERT_NE(played, std::string::npos) << ops;
  EXPECT_GT(played, LastOps(kBrowse + "not-played")) << ops;
  EXPECT_EQ(OpsCount(kBrowse + "played"), 1u) << ops;
  const size_t validated = FirstOps("validation\t301\tbs\tdb1\tok");
  const size_t committed = FirstOps("hardcommit\t301\tbs\tdb1\tok");
  const size_t locked = FirstOps(kLock + "granted\tarchive");
  const size_t unlocked = FirstOps(kUnlock + "ack\tarchive\theld=");
  ASSERT_NE(unlocked, std::string::npos) << ops;
  EXPECT_LT(played, validated) << ops;
  EXPECT_LT(validated, committed) << ops;
  EXPECT_LT(committed, locked) << ops;
  EXPECT_LT(locked, unlocked) << ops;
  EXPECT_EQ(OpsCount("lock\t"), 1u) << ops;
  EXPECT_EQ(OpsCount("unlock\t"), 1u) << ops;
  EXPECT_EQ(OpsCount("release\t"), 0u) << ops;

  // The late job's db1 files are played after the unlock.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::filesystem::exists(DbFolder() + "/302/stream1/node1/1/ActionLog_2.al"); },
      kGuard, "the late job's last log played into db1", std::chrono::milliseconds(5)));
  const size_t resumed = FirstOps("playback-resumes\tbs\tdb1\t");
  if (resumed != std::string::npos) {
    EXPECT_GT(resumed, unlocked) << ops;
  }

  // The checkpoint on media equals the folder as it stood at the lock: the
  // job's files, none of the late job's. (".dbInfo" is rewritten by the
  // reset of the checkpoint flags, after the copy.)
  std::map<std::string, std::string> folder = Tree(DbFolder());
  std::map<std::string, std::string> checkpoint = RestoredCheckpoint(kJob);
  EXPECT_NE(folder.count("301/JobCommit.xml"), 0u);
  size_t late = 0;
  for (auto it = folder.begin(); it != folder.end();) {
    const bool lateFile = it->first.rfind("302/", 0) == 0;
    late += lateFile ? 1 : 0;
    it = lateFile || it->first == ".dbInfo" ? folder.erase(it) : std::next(it);
  }
  EXPECT_GT(late, 1u) << "the late job's files were not played";
  checkpoint.erase(".dbInfo");
  EXPECT_EQ(checkpoint, folder);

  // The job manager saw the job complete without a pending cause; the
  // checkpoint is recorded at the central server.
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << Text(journal);
  EXPECT_TRUE(HasLine(journal, "finished")) << Text(journal);
  EXPECT_FALSE(HasLine(journal, "pending-cause")) << Text(journal);
  std::unique_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
  bool found = false;
  int64_t seconds = 0;
  ASSERT_FALSE(store->GetCheckpointDetail("IdxCheckPoint_bs:db1", found, seconds).IsError());
  EXPECT_TRUE(found);
}

// A backup set served only through its databases' own rows: the job
// manager names their index server, and the job's operations reach it.
TEST_F(IndexOpsTest, AnIndexServerOfTheDatabaseAloneServesTheJob) {
  ASSERT_NO_FATAL_FAILURE(StartIndexMachine(false));
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  ASSERT_EQ(BackupDb1(kJob, 1, 3), 0);
  const std::vector<std::string> out = IndexArchive(kJob);
  EXPECT_TRUE(HasLine(out, "archive outcome status=[status=1 for=1 restart-phase=0 value=0] "
                           "failure=[none]"))
      << Text(out);
  const std::string ops = Text(Ops());
  EXPECT_EQ(OpsCount(kBrowse + "played"), 1u) << ops;
  EXPECT_EQ(OpsCount("hardcommit\t301\tbs\tdb1\tok"), 1u) << ops;
}

TEST_F(IndexOpsTest, ARefusedLockFailsTheCheckpointWithoutAnUnlock) {
  ASSERT_NO_FATAL_FAILURE(StartIndexMachine());
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  Control("lock refuse held for repair\n");
  ASSERT_EQ(BackupDb1(kJob, 1, 3), 0);
  const std::vector<std::string> out = IndexArchive(kJob, {}, kIndexOptions, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << Text(out);

  const std::string ops = Text(Ops());
  EXPECT_EQ(OpsCount(kLock + "refused\tarchive"), 1u) << ops;
  EXPECT_EQ(OpsCount("unlock\t"), 0u) << ops;
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_TRUE(HasLine(journal, "pending-cause code=0x0E000135 type=2 params=[ma1]"))
      << Text(journal);
  EXPECT_FALSE(HasLine(journal, "status status=1 for=1")) << Text(journal);
  EXPECT_TRUE(Closed(kJob, "IdxCheckPoint_bs:db1").empty());
}

// The host dies while it holds db1 locked (its unlock was lost): the lock
// ends with its session, and the playback it held back goes on.
TEST_F(IndexOpsTest, ALockEndsWithTheSessionItWasTakenOn) {
  ASSERT_NO_FATAL_FAILURE(StartIndexMachine());
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  ASSERT_NO_FATAL_FAILURE(CreateJob(kLateJob, kToken));
  Control("unlock none\ndefer-job 302\n");
  ASSERT_EQ(BackupDb1(kJob, 1, 3), 0);
  ASSERT_EQ(BackupDb1(kLateJob, 1, 2), 0);
  testsupport::ChildProcess archive;
  ASSERT_NO_FATAL_FAILURE(StartIndexArchive(archive, kJob));
  ASSERT_TRUE(WaitForOps(kUnlock + "none\tarchive"));
  ASSERT_NO_FATAL_FAILURE(KillHost());
  ASSERT_TRUE(WaitForOps("release\tbs\tdb1\t301\tma1\theld="));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return std::filesystem::exists(DbFolder() + "/302/stream1/node1/1/ActionLog_2.al"); },
      kGuard, "the late job's last log played into db1", std::chrono::milliseconds(5)));
  const std::string ops = Text(Ops());
  EXPECT_GT(FirstOps("playback-resumes\tbs\tdb1\t"), FirstOps("release\t")) << ops;
  EXPECT_EQ(OpsCount("release\t"), 1u) << ops;
}

// The index server dies while the job waits for its answer: the wait fails
// at once, not after a receive time-out.
TEST_F(IndexOpsTest, AnIndexServerGoneDuringTheWaitFailsItWithinOneReceiveTimeOut) {
  // A receive time-out (120 s) is 6 s of real time here.
  ASSERT_EQ(Run({LM_SITE, "set", Root(), "Platform", "TimeScale", "0.05"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartIndexMachine());
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  Control("playback hold\n");
  ASSERT_EQ(BackupDb1(kJob, 1, 3), 0);
  testsupport::ChildProcess archive;
  ASSERT_NO_FATAL_FAILURE(StartIndexArchive(archive, kJob));
  ASSERT_TRUE(WaitForOps(kBrowse + "not-played"));
  Control("playback hold\nbrowse none\n");  // the next browse waits for an answer
  ASSERT_TRUE(WaitForOps(kBrowse + "none"));
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(KillIndexServer());
  int status = -1;
  ASSERT_TRUE(archive.WaitForExit(status, kGuard));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(6));
  EXPECT_TRUE(HasLine(archive.Lines(), "archive completed")) << Text(archive.Lines());
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_TRUE(HasLine(journal, "pending-cause code=0x0E000124")) << Text(journal);
  EXPECT_EQ(OpsCount("validation\t"), 0u) << Text(Ops());
}

// A restart request (logs already on media) runs only the index operations;
// twenty in a row leave the index server with the sessions it had after
// the first job.
TEST_F(IndexOpsTest, RestartsRunOnlyTheIndexOperationsOnTheSameSessions) {
  ASSERT_NO_FATAL_FAILURE(StartIndexMachine());
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  ASSERT_EQ(BackupDb1(kJob, 1, 3), 0);
  ASSERT_TRUE(HasLine(IndexArchive(kJob), "archive completed"));
  ASSERT_EQ(Closed(kJob, "IdxLogs_V1").size(), 1u);
  const size_t sockets = IndexServerSockets();
  ASSERT_GT(sockets, 0u);

  constexpr size_t kRestarts = 20;
  for (size_t i = 0; i < kRestarts; ++i) {
    ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));  // the job manager runs the job again
    const std::vector<std::string> out = IndexArchive(kJob, {"--restart"});
    ASSERT_TRUE(HasLine(out, "archive completed")) << i << Text(out);
  }
  const std::string ops = Text(Ops());
  EXPECT_EQ(OpsCount(kBrowse + "played"), kRestarts + 1) << ops;
  EXPECT_EQ(OpsCount("validation\t301\tbs\tdb1\tok"), kRestarts + 1) << ops;
  EXPECT_EQ(OpsCount("hardcommit\t301\tbs\tdb1\tok"), kRestarts + 1) << ops;
  EXPECT_EQ(OpsCount(kUnlock + "ack\tarchive"), kRestarts + 1) << ops;
  EXPECT_EQ(Closed(kJob, "IdxLogs_V1").size(), 1u) << "a restart backed the logs up again";
  EXPECT_EQ(Closed(kJob, "IdxCheckPoint_bs:db1").size(), kRestarts + 1);
  EXPECT_LE(IndexServerSockets(), sockets);
  EXPECT_EQ(CountLines(Journal(kJob), "status status=1 for=1"), kRestarts + 1)
      << Text(Journal(kJob));
  EXPECT_EQ(OpsCount("release\t"), 0u) << ops;
}

// Database names that could leave their folder: the checkpoint is refused
// before the lock, and nothing is written outside the index directory.
TEST_F(IndexOpsTest, CheckpointsOfDatabaseNamesThatLeaveTheirFolderAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartIndexMachine());
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  ASSERT_EQ(BackupDb1(kJob, 1, 3), 0);
  ASSERT_TRUE(HasLine(Archive(kJob, kToken), "archive completed"));  // logs on media
  Control("browse played\n");  // the wait passes whatever database is named
  for (const char* db : {"..", "../escaped", "db1/../../escaped", "nested/escaped"}) {
    ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
    const std::vector<std::string> out =
        Archive(kJob, kToken, {"--restart", "--db", db, "--options", "-wfi -doIndexBackup"}, 1);
    EXPECT_TRUE(HasLine(out, "archive completed")) << db << Text(out);
    EXPECT_EQ(OpsCount("lock\t"), 0u) << db << Text(Ops());
  }
  for (const SiteArchiveFile& f : ArchiveFiles(kJob))
    EXPECT_EQ(f.name.rfind("IdxCheckPoint_", 0), std::string::npos) << f.name;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(Root(), ec), end; it != end;
       it.increment(ec))
    EXPECT_NE(it->path().filename().string(), "escaped") << it->path();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_GE(CountLines(journal, "pending-cause code=0x0E000135"), 4u) << Text(journal);
}

}  // namespace
}  // namespace indexopstest
