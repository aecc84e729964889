// The file-system quota check end to end through lm-host on machine ma1: a
// backup job whose backup set's index, played back by the simulated index
// server, is over the byte quota the site keeps is failed and its index
// server told; without a quota, with the media volume's room as the quota,
// and with a size browse the index server never answers, the job is
// archived.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_site.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr char kSubclientAppId[] = "1";  // lm-sim-jobmgr's "-a 2:1"

class QuotaHostTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_EQ(Run({LM_SITE, "subclients", Root(), "--backupset", kBackupSet, "--app-ids",
                   kSubclientAppId, "sc1"}),
              0);
    SetIndexing("ENABLE_ARCHIVE_INDEX_QUOTA_CHECK", "1");
    ASSERT_EQ(Run({LM_SITE, "set", Root(), "Platform", "DebugLevel", "1"}), 0);
    ASSERT_NO_FATAL_FAILURE(StartMachine());
  }

  void SetQuota(const std::string& quota) {
    ASSERT_EQ(Run({LM_SITE, "backupset", Root(), "--backupset", kBackupSet, "--quota", quota}),
              0);
  }

  // Disk usage of the backup set's index on ma1 (engine 1).
  int64_t IndexBytes() {
    namespace fs = std::filesystem;
    const std::string dir = MachineDir() + "/IndexCache/IdxDb/1/" + kBackupSet;
    int64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
      struct stat st {};
      if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += st.st_blocks * 512;
    }
    return bytes;
  }

  // A job of 2 streams x 10 logs, streamed, played back (at least minBytes of
  // index on disk) and archived with quota management; the archive tool's
  // lines.
  // The job's archive, expected to exit with status.
  std::vector<std::string> QuotaJob(uint64_t jobId, int64_t minBytes = 1, int status = 0) {
    const std::string token = "tok-" + std::to_string(jobId);
    CreateJob(jobId, token);
    EXPECT_EQ(Backup(jobId, kMachine, kMachine, 2, 10), 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return IndexBytes() >= minBytes; }, kGuard,
                                       "the index to be played back",
                                       std::chrono::milliseconds(5)));
    return Archive(jobId, token, {"--app-type", "33", "--options", "-quotamgmt"}, status);
  }

  std::vector<std::string> OpsLog() {
    std::vector<std::string> lines;
    std::istringstream in(Read(MachineDir() + "/IndexServer/index_ops.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool ClosedLogArchive(uint64_t jobId) {
    for (const SiteArchiveFile& f : ArchiveFiles(jobId))
      if (f.name == "IdxLogs_V1" && f.state == "closed") return true;
    return false;
  }

  std::string HostLog() { return Read(MachineDir() + "/logs/archiveIndex.log"); }
};

TEST_F(QuotaHostTest, AJobOverItsByteQuotaIsFailedAndItsIndexServerTold) {
  SetQuota("4096");
  const uint64_t job = 301;
  const std::vector<std::string> out = QuotaJob(job, 8192, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive outcome status=[status=2 for=2 restart-phase=0 value=0] "
                           "failure=[none]"))
      << ::testing::PrintToString(out);

  const std::vector<std::string> journal = Journal(job);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, "status status=2 for=2 "), 1u) << text;
  EXPECT_EQ(CountLines(journal, "status "), 1u) << "no phase notice: " << text;
  EXPECT_FALSE(ClosedLogArchive(job));
  const std::string failJob = "failjob\t" + std::to_string(job) + "\t" + kBackupSet;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return CountLines(OpsLog(), failJob) == 1; }, kGuard,
                                     "the index server's record of the failed job",
                                     std::chrono::milliseconds(5)))
      << ::testing::PrintToString(OpsLog());
  EXPECT_TRUE(HasLine(OpsLog(), std::string("sizebrowse\t") + kSubclientAppId + "\t"));
  EXPECT_NE(HostLog().find("Quota check failed with error ["), std::string::npos);
}

TEST_F(QuotaHostTest, WithoutAQuotaAndWithTheMediaVolumesRoomTheJobIsArchived) {
  uint64_t job = 310;
  for (const char* quota : {"none", "media"}) {
    SetQuota(quota);
    const std::vector<std::string> out = QuotaJob(++job);
    EXPECT_TRUE(HasLine(out, "archive completed")) << quota;
    const std::vector<std::string> journal = Journal(job);
    EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u)
        << quota << ": " << ::testing::PrintToString(journal);
    EXPECT_TRUE(ClosedLogArchive(job)) << quota;
  }
  EXPECT_EQ(CountLines(OpsLog(), "failjob"), 0u);
  EXPECT_NE(HostLog().find("Quota checks were successfull"), std::string::npos);
}

TEST_F(QuotaHostTest, ASizeBrowseNeverCompletedIsWaitedOutAndTheJobArchived) {
  SetQuota("4096");
  std::filesystem::create_directories(MachineDir() + "/IndexServer");
  uint64_t job = 320;
  for (const char* script : {"none", "endless"}) {
    std::ofstream(MachineDir() + "/IndexServer/index_ops.control")
        << "size-browse " << script << "\n";
    const std::vector<std::string> out = QuotaJob(++job, 8192);
    EXPECT_TRUE(HasLine(out, "archive completed")) << script << ::testing::PrintToString(out);
    const std::vector<std::string> journal = Journal(job);
    EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u)
        << script << ::testing::PrintToString(journal);
    EXPECT_TRUE(ClosedLogArchive(job)) << script;
    EXPECT_NE(HostLog().find("Failed to browse to determine the size of job [" +
                             std::to_string(job) + "]. Quota check will be skipped."),
              std::string::npos)
        << script;
    EXPECT_TRUE(HasLine(OpsLog(), std::string("sizebrowse\t") + kSubclientAppId + "\t" + script));
  }
}

}  // namespace
}  // namespace archivejobtest
