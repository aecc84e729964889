// Virtual-machine archive requests end to end through lm-host on machine
// ma1: the job's remote file cache, then its logs through a data pipeline
// on a stream of its own; a parent job through the job alone, from the
// job-commit file its backup leaves to the job completed; a job id
// beyond 32 bits; and requests naming reservations they cannot vouch for.
#include <signal.h>

#include <filesystem>

#include "archive_site.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr uint64_t kVmRequestJob = 101;
constexpr char kVmRequestToken[] = "tok-101-vm";
constexpr uint64_t kOtherJob = 202;
constexpr char kOtherToken[] = "tok-202-vm";
constexpr char kPipelineClient[] = "register backup-job client host=cs attempt=1 platform=2";

class VmRequestHostTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetSite("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER));
    ASSERT_NO_FATAL_FAILURE(StartMachine());
    ASSERT_NO_FATAL_FAILURE(CreateJob(kOtherJob, kOtherToken));
  }
  void TearDown() override {
    StopIfStarted(kMachine, "RemoteFileCacheServer");
    ArchiveSiteTest::TearDown();
  }

  void BackUpJob(uint64_t jobId, const std::string& token) {
    ASSERT_NO_FATAL_FAILURE(CreateJob(jobId, token));
    ASSERT_EQ(Run({LM_SIM_BACKUP, "--site", Root(), "--client", kMachine, "--job",
                   std::to_string(jobId), "--backupset", kBackupSet, "--db", "db1", "--db", "db2",
                   "--streams", "2", "--logs", "5", "--rfc-files", "5"}),
              0);
  }
  // lm-sim-jobmgr archive of a virtual-machine job, expected to exit with
  // status (1 when the job did not complete).
  std::vector<std::string> ArchiveVm(uint64_t jobId, const std::string& token,
                                     const std::vector<std::string>& extra,
                                     const std::string& idxAppType = "200108", int status = 0) {
    std::vector<std::string> words = {"--idx-app-type", idxAppType, "--level", "1", "--db", "db1"};
    words.insert(words.end(), extra.begin(), extra.end());
    return Archive(jobId, token, words, status);
  }


  uint32_t Reserve(uint64_t jobId, const std::string& token) {
    std::vector<std::string> lines;
    EXPECT_EQ(Run({LM_SIM_JOBMGR, "reserve", Root(), "--id", std::to_string(jobId), "--token",
                   token},
                  &lines),
              0);
    return lines.empty() ? 0 : static_cast<uint32_t>(std::stoul(lines[0].substr(12)));
  }

  // The logs archive file on media holds each item as the cache holds it:
  // actionLogs action logs and commits job-commit files.
  void ExpectOnMedia(const SiteArchiveFile& logs, size_t actionLogs, size_t commits) {
    testsupport::TempDir restored("lmvmrestore");
    ASSERT_EQ(Run({"/usr/bin/tar", "-xf", Root() + "/media/" + std::to_string(logs.afileId) +
                                            ".tar",
                   "-C", restored.Path()}),
              0);
    size_t actionLogsSeen = 0, commitsSeen = 0;
    for (const SiteArchiveItem& item : Items(logs.afileId)) {
      actionLogsSeen += item.path.find("/ActionLog_") != std::string::npos ? 1 : 0;
      commitsSeen += item.path.find("JobCommit.xml") != std::string::npos ? 1 : 0;
      EXPECT_EQ(Read(restored.Join(item.path)), Read(MachineDir() + "/IndexCache/" + item.path))
          << item.path;
    }
    EXPECT_EQ(actionLogsSeen, actionLogs);
    EXPECT_EQ(commitsSeen, commits);
  }

  // The index server's record shows the playback of the job-commit file of
  // the job's database folder db.
  void ExpectCommitPlayedBack(uint64_t jobId, const std::string& db) {
    const std::string line = "1\t1\t" + JobLogDir(jobId) + "/" + db + "/JobCommit.xml";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return Read(MachineDir() + "/IndexServer/playback.log").find(line) != std::string::npos;
        },
        kGuard, "the index server's record of " + line, std::chrono::milliseconds(5)));
  }

  // Every reservation released and no archive file open.
  void ExpectNothingHeld(const std::vector<uint64_t>& jobs) {
    for (const std::string& line : Reservations())
      EXPECT_NE(line.find("released=1"), std::string::npos) << line;
    for (uint64_t jobId : jobs)
      for (const SiteArchiveFile& f : ArchiveFiles(jobId))
        EXPECT_NE(f.state, "open") << f.name << " " << f.afileId;
  }
};

TEST_F(VmRequestHostTest, TheLogsGoToMediaThroughAPipelineOnTheJobsOwnStream) {
  ASSERT_NO_FATAL_FAILURE(BackUpJob(kVmRequestJob, kVmRequestToken));
  const std::vector<std::string> out = ArchiveVm(kVmRequestJob, kVmRequestToken, {"--rfc"});
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);

  const std::vector<SiteArchiveFile> cache = Named(kVmRequestJob, "RemoteFileCache");
  const std::vector<SiteArchiveFile> logs = Named(kVmRequestJob, "IdxLogs_V1");
  ASSERT_EQ(cache.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(cache[0].state, "closed");
  EXPECT_EQ(logs[0].state, "closed");
  EXPECT_LT(cache[0].afileId, logs[0].afileId);
  ExpectOnMedia(logs[0], 10, 2);
  for (const char* db : {"db1", "db2"}) ExpectCommitPlayedBack(kVmRequestJob, db);

  // The pipeline's client and the job's own; the phase completed.
  const std::vector<std::string> journal = Journal(kVmRequestJob);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, kPipelineClient), 2u) << text;
  EXPECT_TRUE(HasLine(journal, "register job-control client")) << text;
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << text;
  const std::vector<std::string> reservations = Reservations();
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_EQ(reservations[0], "reservation 1 job=101 taken=1 released=1");
  ExpectNothingHeld({kVmRequestJob});
}

// A parent job's backup leaves the job-commit file of its database (named
// after the backup set, the folder the archive checks); the job itself backs
// the logs up (all there, so no hypervisor view is written), with no stream
// and no pipeline, and the job completes at the job manager.
TEST_F(VmRequestHostTest, AParentJobsLogsGoToMediaThroughTheJobAloneAndTheJobCompletes) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kVmRequestJob, kVmRequestToken));
  ASSERT_EQ(Run({LM_SIM_BACKUP, "--site", Root(), "--client", kMachine, "--job",
                 std::to_string(kVmRequestJob), "--backupset", kBackupSet, "--vm-parent", "--streams", "2",
                 "--logs", "5"}),
            0);
  const std::string commit = JobLogDir(kVmRequestJob) + "/" + kBackupSet + "/JobCommit.xml";
  ASSERT_TRUE(std::filesystem::exists(commit)) << commit;

  const std::vector<std::string> out = ArchiveVm(kVmRequestJob, kVmRequestToken, {}, "200107");
  const std::string text = ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << text;
  EXPECT_TRUE(HasLine(out, "archive outcome status=[status=1 for=1 restart-phase=0 value=0] "
                           "failure=[none]"))
      << text;
  const std::vector<SiteArchiveFile> logs = Named(kVmRequestJob, "IdxLogs_V1", "closed");
  ASSERT_EQ(logs.size(), 1u);
  ExpectOnMedia(logs[0], 10, 1);
  ExpectCommitPlayedBack(kVmRequestJob, kBackupSet);
  const std::vector<std::string> journal = Journal(kVmRequestJob);
  EXPECT_EQ(CountLines(journal, kPipelineClient), 1u) << "the job's own client alone";
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << ::testing::PrintToString(journal);
  EXPECT_TRUE(Reservations().empty());
  ExpectNothingHeld({kVmRequestJob});
}

// The pipeline's job id is 32 bits: job 5000000000 sets up a pipeline for
// job 705032704, which the job manager does not know with that token.
TEST_F(VmRequestHostTest, AJobIdBeyond32BitsNamesAnotherJobAtThePipeline) {
  constexpr uint64_t kWide = 5000000000ull;
  ASSERT_NO_FATAL_FAILURE(BackUpJob(kWide, kVmRequestToken));
  const std::vector<std::string> out = ArchiveVm(kWide, kVmRequestToken, {}, "200108", 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("Pipeline setup failed due to error - ["), std::string::npos);
  EXPECT_NE(logs.find("Failed to setup pipeline for job id [705032704]"), std::string::npos);
  EXPECT_TRUE(Named(kWide, "IdxLogs_V1").empty());
  EXPECT_TRUE(Named(705032704u, "IdxLogs_V1").empty());
  ASSERT_EQ(Reservations().size(), 1u);
  ExpectNothingHeld({kWide, 705032704u});
}

TEST_F(VmRequestHostTest, AReservationTheRequestCannotVouchForIsRefused) {
  const uint32_t other = Reserve(kOtherJob, kOtherToken);
  ASSERT_NE(other, 0u);
  const std::string rcid = std::to_string(other);
  const std::string cases[] = {
      std::to_string(kVmRequestJob) + ":" + kVmRequestToken + ":" + rcid,            // another job's reservation
      std::to_string(kOtherJob) + ":" + kOtherToken + ":999",       // no such reservation
      std::to_string(kOtherJob) + ":" + kVmRequestToken + ":" + rcid,        // a wrong token
  };
  ASSERT_NO_FATAL_FAILURE(BackUpJob(kVmRequestJob, kVmRequestToken));
  for (const std::string& reservation : cases) {
    SCOPED_TRACE(reservation);
    ASSERT_NO_FATAL_FAILURE(CreateJob(kVmRequestJob, kVmRequestToken));
    const std::vector<std::string> out =
        ArchiveVm(kVmRequestJob, kVmRequestToken, {"--reservation", reservation}, "200108", 1);
    EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
    EXPECT_TRUE(Named(kVmRequestJob, "IdxLogs_V1").empty());
  }
  EXPECT_EQ(CountLines(Journal(kVmRequestJob), "status"), 0u) << "the job never ran";
  const std::vector<std::string> reservations = Reservations();
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_EQ(reservations[0], "reservation " + rcid + " job=202 taken=0 released=0");
  EXPECT_NE(AllLogs().find("Pipeline setup failed due to error - ["), std::string::npos);
}

TEST_F(VmRequestHostTest, NoStreamForTheJobStopsItBeforeAnythingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(BackUpJob(kVmRequestJob, kVmRequestToken));
  // A wrong job token: the job's pipeline client is not registered.
  std::vector<std::string> out = ArchiveVm(kVmRequestJob, "not-the-token", {}, "200108", 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  // Every stream held by another job.
  ASSERT_EQ(Run({LM_SITE, "set", Root(), "Media", "Streams", "1"}), 0);
  ASSERT_NE(Reserve(kOtherJob, kOtherToken), 0u);
  out = ArchiveVm(kVmRequestJob, kVmRequestToken, {}, "200108", 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);

  const std::string logs = AllLogs();
  size_t refusals = 0;
  for (size_t at = logs.find("Unable to allocate streams (asked for [1] and got [0]");
       at != std::string::npos;
       at = logs.find("Unable to allocate streams (asked for [1] and got [0]", at + 1))
    ++refusals;
  EXPECT_GE(refusals, 2u);
  EXPECT_TRUE(Named(kVmRequestJob, "IdxLogs_V1").empty());
  EXPECT_EQ(CountLines(Journal(kVmRequestJob), "status"), 0u);
  const std::vector<std::string> reservations = Reservations();
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_NE(reservations[0].find("job=202 taken=0 released=0"), std::string::npos);
}

}  // namespace
}  // namespace archivejobtest
