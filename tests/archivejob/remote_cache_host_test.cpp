// The remote file cache backup of an archive-index job end to end through
// lm-host on machine ma1, whose "RemoteFileCacheServer" the launcher starts
// from the site's registry: the job's loose files reach media before its
// logs, a second archive of the job is not failed for them, and a failing,
// silent or killed server fails the job's phase as the retry road says.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive_site.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr uint64_t kRemoteCacheJob = 101;
constexpr char kRemoteCacheToken[] = "tok-101-rfc";

class RemoteCacheHostTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetSite("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER));
    ASSERT_NO_FATAL_FAILURE(StartMachine());
    ASSERT_NO_FATAL_FAILURE(CreateJob(kRemoteCacheJob, kRemoteCacheToken));
    ASSERT_EQ(Run({LM_SIM_BACKUP, "--site", Root(), "--client", kMachine, "--job",
                   std::to_string(kRemoteCacheJob), "--backupset", kBackupSet, "--db", "db1", "--db", "db2",
                   "--streams", "2", "--logs", "5", "--rfc-files", "20"}),
              0);
  }
  void TearDown() override {
    StopIfStarted(kMachine, "RemoteFileCacheServer");
    ArchiveSiteTest::TearDown();
  }

  std::vector<SiteArchiveFile> Named(const std::string& name, const std::string& state = "closed") {
    return ArchiveSiteTest::Named(kRemoteCacheJob, name, state);
  }

  // The archive, expected to exit with status.
  std::vector<std::string> ArchiveWithCache(const std::vector<std::string>& extra = {},
                                            int status = 0) {
    std::vector<std::string> words = {"--rfc", "--db", "db1"};
    words.insert(words.end(), extra.begin(), extra.end());
    return Archive(kRemoteCacheJob, kRemoteCacheToken, words, status);
  }
};

TEST_F(RemoteCacheHostTest, TheJobsLooseFilesReachMediaBeforeItsLogs) {
  std::vector<std::string> out = ArchiveWithCache();
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  const std::vector<SiteArchiveFile> cache = Named("RemoteFileCache");
  const std::vector<SiteArchiveFile> logs = Named("IdxLogs_V1");
  ASSERT_EQ(cache.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_LT(cache[0].afileId, logs[0].afileId) << "the cache was not closed before the logs";
  const std::vector<SiteArchiveItem> items = Items(cache[0].afileId);
  ASSERT_EQ(items.size(), 20u);
  testsupport::TempDir restored("lmrfcrestore");
  ASSERT_EQ(Run({"/usr/bin/tar", "-xf", Root() + "/media/" + std::to_string(cache[0].afileId) + ".tar",
                 "-C", restored.Path()}),
            0);
  for (const SiteArchiveItem& item : items) {
    EXPECT_NE(item.path.find("RemoteFileCache/2/db1/101/"), std::string::npos) << item.path;
    EXPECT_EQ(Read(restored.Join(item.path)), Read(MachineDir() + "/IndexCache/" + item.path))
        << item.path;
  }
  std::vector<std::string> journal = Journal(kRemoteCacheJob);
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << ::testing::PrintToString(journal);

  // A second archive of the job lists its cache's archive file as no log's.
  ASSERT_NO_FATAL_FAILURE(CreateJob(kRemoteCacheJob, kRemoteCacheToken));
  out = ArchiveWithCache();
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  journal = Journal(kRemoteCacheJob);
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 2u) << ::testing::PrintToString(journal);
  const std::string logText = AllLogs();
  EXPECT_EQ(logText.find("is not found in generated logs"), std::string::npos);
  EXPECT_EQ(logText.find(kRemoteCacheToken), std::string::npos) << "the job token reached a log";
}

TEST_F(RemoteCacheHostTest, AFailingServerFailsThePhaseWithTheHardIndexingMark) {
  ScriptRemoteCacheServer("backup 9934 cache unreadable\n");
  const std::vector<std::string> out = ArchiveWithCache({}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  const std::vector<std::string> journal = Journal(kRemoteCacheJob);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(HasLine(journal, "mark hard-indexing-failure")) << text;
  EXPECT_TRUE(HasLine(journal, "event code=0x0E0000CE")) << text;
  EXPECT_TRUE(HasLine(journal, "pending-cause code=0x0E0000CE")) << text;
  EXPECT_TRUE(HasLine(journal, "status status=2 for=1")) << text;
  EXPECT_TRUE(HasLine(journal, "finished")) << text;
  EXPECT_TRUE(Named("IdxLogs_V1").empty());
  EXPECT_TRUE(Named("IdxLogs_V1", "open").empty());
  EXPECT_EQ(RemoteCacheRecorded("order"), 1u);
}

// A job id beyond 32 bits does not fit the order's job field: the cache
// backup is refused before anything reaches the server and the job fails;
// no cache archive file is recorded, neither for the job nor for the id's
// low 32 bits.
TEST_F(RemoteCacheHostTest, AJobIdBeyond32BitsIsRefusedBeforeTheServerHearsOfIt) {
  constexpr uint64_t kLongJob = 5000000000;
  constexpr uint64_t kLowBits = kLongJob & 0xFFFFFFFFu;
  const std::string token = "tok-long-rfc";
  ASSERT_NO_FATAL_FAILURE(CreateJob(kLongJob, token));
  ASSERT_NO_FATAL_FAILURE(CreateJob(kLowBits, "tok-low-rfc"));
  ASSERT_EQ(Run({LM_SIM_BACKUP, "--site", Root(), "--client", kMachine, "--job",
                 std::to_string(kLongJob), "--backupset", kBackupSet, "--db", "db1", "--streams",
                 "1", "--logs", "2", "--rfc-files", "3"}),
            0);
  const std::vector<std::string> out = Archive(kLongJob, token, {"--rfc", "--db", "db1"}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(Journal(kLongJob), "status status=2 for=1"))
      << ::testing::PrintToString(Journal(kLongJob));
  EXPECT_EQ(RemoteCacheRecorded("order"), 0u);
  EXPECT_TRUE(ArchiveSiteTest::Named(kLongJob, "RemoteFileCache").empty());
  EXPECT_TRUE(ArchiveFiles(kLowBits).empty());
  EXPECT_NE(AllLogs().find("does not fit the 32-bit job field of the remote file cache order"),
            std::string::npos);
}

// A server that never answers holds the job only as long as the client's
// bound: the attempt fails and the phase is failed.
TEST_F(RemoteCacheHostTest, ASilentServerFailsTheAttemptWithinTheBound) {
  ScriptRemoteCacheServer("silent\n");
  const std::vector<std::string> out = ArchiveWithCache({}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_EQ(RemoteCacheRecorded("open"), 1u);
  EXPECT_EQ(RemoteCacheRecorded("order"), 0u);
  const std::vector<std::string> journal = Journal(kRemoteCacheJob);
  EXPECT_TRUE(HasLine(journal, "status status=2 for=1")) << ::testing::PrintToString(journal);
  EXPECT_FALSE(HasLine(journal, "mark hard-indexing-failure")) << ::testing::PrintToString(journal);
  EXPECT_TRUE(Named("IdxLogs_V1").empty());
}

// The source-job road tries ten times; a quit during a pause ends it at once.
// An attempt whose connection fails under load sends no order: the attempts
// are read from the job's own lines.
TEST_F(RemoteCacheHostTest, TheSourceJobRoadRetriesTenTimesAndAQuitEndsIt) {
  ScriptRemoteCacheServer("backup 5\n");
  std::vector<std::string> out = ArchiveWithCache({"--options", "-srcJob 7"}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  const std::string logText = AllLogs();
  for (int left = 9; left >= 0; --left)
    EXPECT_NE(logText.find("Retries remaining : [" + std::to_string(left) + "]"), std::string::npos)
        << "no attempt with " << left << " retries left";
  EXPECT_EQ(logText.find("Retries remaining : [-"), std::string::npos);
  EXPECT_GE(RemoteCacheRecorded("order"), 1u);
  EXPECT_LE(RemoteCacheRecorded("order"), 10u);
  EXPECT_TRUE(HasLine(Journal(kRemoteCacheJob), "status status=2 for=1"));

  ASSERT_NO_FATAL_FAILURE(CreateJob(kRemoteCacheJob, kRemoteCacheToken));
  testsupport::ChildProcess job;
  std::string error;
  ASSERT_TRUE(job.Start(ArchiveArgv(kRemoteCacheJob, kRemoteCacheToken, {"--rfc", "--db", "db1", "--options", "-srcJob 7"}),
                        Root() + "/job.err", error))
      << error;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return RemoteCacheRecorded("order") >= 12; }, kGuard,
                                     "two attempts of the second job"));
  ASSERT_EQ(Run({LM_SIM_JOBMGR, "quit", Root(), "--id", std::to_string(kRemoteCacheJob)}), 0);
  int status = -1;
  ASSERT_TRUE(job.WaitForExit(status, kGuard));
  EXPECT_LT(RemoteCacheRecorded("order"), 20u) << "the quit was not seen during the pauses";
}

// The server killed in the middle of a backup (its order held, the cache
// open): the attempt fails within the bound and no closed archive file of
// the job's cache appears.
TEST_F(RemoteCacheHostTest, AServerKilledMidBackupLeavesNoClosedArchiveFile) {
  ScriptRemoteCacheServer("hold Indexing::RFCPerformBackupReq\n");
  testsupport::ChildProcess job;
  std::string error;
  ASSERT_TRUE(job.Start(ArchiveArgv(kRemoteCacheJob, kRemoteCacheToken, {"--rfc", "--db", "db1"}), Root() + "/job.err",
                        error))
      << error;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return RemoteCacheRecorded("held") >= 1; }, kGuard,
                                     "the server's hold of the backup order"));
  EXPECT_EQ(RemoteCacheRecorded("open"), 1u);
  StopStartedHost(kMachine, "RemoteFileCacheServer");
  ScriptRemoteCacheServer("backup 5\n");
  int status = -1;
  ASSERT_TRUE(job.WaitForExit(status, kGuard));
  EXPECT_TRUE(HasLine(job.Lines(), "archive completed")) << ::testing::PrintToString(job.Lines());
  EXPECT_TRUE(Named("RemoteFileCache").empty());
  EXPECT_TRUE(HasLine(Journal(kRemoteCacheJob), "status status=2 for=1"));
}

}  // namespace
}  // namespace archivejobtest
