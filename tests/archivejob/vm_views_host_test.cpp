// The hypervisor view end to end through lm-host on machine ma1: a
// virtual-machine child job whose logs are missing writes the view of the
// machines the job manager lists and archives it with the job's logs.
#include <filesystem>
#include <string>

#include "archive_site.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr uint64_t kJob = 301;
constexpr char kToken[] = "tok-301-view";

class VmViewsHostTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartMachine());
  }
  void ListVms(const std::vector<std::string>& specs) {
    std::vector<std::string> argv = {LM_SIM_JOBMGR, "vms", Root(), "--id", std::to_string(kJob)};
    for (const std::string& spec : specs) {
      argv.push_back("--vm");
      argv.push_back(spec);
    }
    ASSERT_EQ(Run(argv), 0);
  }
  std::vector<SiteArchiveFile> Named(const std::string& name) {
    std::vector<SiteArchiveFile> found;
    for (const SiteArchiveFile& f : ArchiveFiles(kJob))
      if (f.name == name) found.push_back(f);
    return found;
  }
  // Every log of the site's machines.
  std::string ArchiveLogs() {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Root() + "/machines"))
      if (entry.is_regular_file() && entry.path().extension() == ".log") text += Read(entry.path());
    return text;
  }
  // The job manager's archive of the child; status: its console's exit
  // status (1 when the job failed).
  std::vector<std::string> ArchiveChild(int status = 0) {
    return Archive(kJob, kToken, {"--idx-app-type", "200107", "--level", "1", "--db", "db1"},
                   status);
  }
};

// A child job with no logs at all: the view of the listed machines (the
// skipped one left out) is written twice, and the second goes to media in the job's "IdxLogs_V1" and its
// job-commit file is played by the index server. Hostile GUIDs are index
// items only: nothing in the job log directory is named after one.
TEST_F(VmViewsHostTest, AChildWithoutLogsArchivesItsHypervisorView) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  const std::string longGuid(4096, 'g');
  ASSERT_NO_FATAL_FAILURE(ListVms({"guid-1,grp1,100", "guid-2,grp2,0,skip", "../../etc,grp3",
                                   "a/b,grp4", ",grp5", longGuid + ",grp6"}));
  const std::vector<std::string> out = ArchiveChild();
  const std::string text = ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << text;
  const std::vector<SiteArchiveFile> views = Named("HyperVisorIndex");
  // Missing logs regenerate the view twice (before the collect file and
  // again after the accounting); the second view is the one archived.
  ASSERT_EQ(views.size(), 2u) << text << ArchiveLogs();
  for (const SiteArchiveFile& view : views) EXPECT_EQ(view.state, "closed");
  const std::vector<SiteArchiveFile> logs = Named("IdxLogs_V1");
  ASSERT_EQ(logs.size(), 1u) << text;
  std::vector<std::string> viewLogs;
  for (const SiteArchiveItem& item : Items(logs[0].afileId))
    if (item.path.find("/default/default/ActionLog_") != std::string::npos)
      viewLogs.push_back(item.path);
  ASSERT_EQ(viewLogs.size(), 1u) << ::testing::PrintToString(Items(logs[0].afileId).size());
  const std::string relative = "JobLogs/2/bs/" + std::to_string(kJob) + "/bs/";
  EXPECT_EQ(viewLogs[0].rfind(relative, 0), 0u) << viewLogs[0];

  // Root, guid-1, and the four hostile ones; each GUID only inside the log.
  const std::string log = Read(MachineDir() + "/IndexCache/" + viewLogs[0]);
  for (const char* guid : {"guid-1", "../../etc", "a/b"})
    EXPECT_NE(log.find(std::string("\\") + guid), std::string::npos) << guid;
  EXPECT_NE(log.find(longGuid), std::string::npos);
  EXPECT_EQ(log.find("guid-2"), std::string::npos) << "the skipped machine has no folder";
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(Root() + "/machines")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name != "etc" && name != "b" && name != "guid-1" && name != longGuid)
        << entry.path();
  }

  const std::string line = "1\t1\t" + JobLogDir(kJob) + "/bs/JobCommit.xml";
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return Read(MachineDir() + "/IndexServer/playback.log").find(line) != std::string::npos;
      },
      kGuard, "the index server's record of " + line, std::chrono::milliseconds(5)));
}

// A child job backed up on ma1 whose reserved storage server (ma9) is
// down: the failed fetch is passed over, its logs are replaced by the view,
// its stream archive files are not accounted for (the backup job is marked
// failed) and the view is written again and archived.
TEST_F(VmViewsHostTest, AChildWhoseStorageServerIsDownGetsItsViewAndAFailureMark) {
  ASSERT_NO_FATAL_FAILURE(AddMachine("ma9"));
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken, "ma9"));
  ASSERT_EQ(Backup(kJob, kMachine, kMachine, 1, 2), 0);
  ASSERT_NO_FATAL_FAILURE(ListVms({"guid-1,grp1,100", "guid-2,grp2,0,skip", "guid-3,grp3"}));
  // ma9's log manager cannot be started.
  ASSERT_EQ(Run({LM_SITE, "set", Root(), "OnDemand", "HostProgram", "/bin/false"}), 0);
  const std::vector<std::string> out = ArchiveChild(1);
  const std::string text = ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << text;
  const std::string logs = ArchiveLogs();
  EXPECT_NE(logs.find("Skip fetching logs from DataMovers. Go ahead and see if we can generate "
                      "the logs ourself."),
            std::string::npos);
  ASSERT_EQ(Named("HyperVisorIndex").size(), 2u) << text << logs;
  const std::vector<SiteArchiveFile> archived = Named("IdxLogs_V1");
  ASSERT_EQ(archived.size(), 1u) << text;
  std::vector<std::string> viewLogs;
  size_t others = 0;
  for (const SiteArchiveItem& item : Items(archived[0].afileId)) {
    if (item.path.find("/default/default/ActionLog_") != std::string::npos)
      viewLogs.push_back(item.path);
    else if (item.path.find("/ActionLog_") != std::string::npos)
      ++others;
  }
  ASSERT_EQ(viewLogs.size(), 1u);
  EXPECT_EQ(others, 0u) << "the backup's own logs were replaced by the view";
  const std::string log = Read(MachineDir() + "/IndexCache/" + viewLogs[0]);
  EXPECT_NE(log.find("guid-1"), std::string::npos);
  EXPECT_NE(log.find("guid-3"), std::string::npos);
  EXPECT_EQ(log.find("guid-2"), std::string::npos);
  EXPECT_TRUE(HasLine(Journal(kJob), "mark backup-job-failure"))
      << ::testing::PrintToString(Journal(kJob));
  const std::string line = "1\t1\t" + JobLogDir(kJob) + "/bs/JobCommit.xml";
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return Read(MachineDir() + "/IndexServer/playback.log").find(line) != std::string::npos;
      },
      kGuard, "the index server's record of " + line, std::chrono::milliseconds(5)));
}

}  // namespace
}  // namespace archivejobtest
