// The archive-index job end to end through lm-host on machine ma1: a backup
// job's logs (two databases, 4 streams x 50 logs) archived on the job
// manager's request, and the job's other roads: a second submit while it
// runs, the silent message road, and hostile requests.
#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "archive_site.h"
#include "testsupport/temp_dir.h"

namespace archivejobtest {
namespace {

constexpr uint64_t kJob = 101;
constexpr char kToken[] = "tok-101-e2e";

class MainRoadTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartMachine());
  }

  // The closed "IdxLogs_V1" archive files of the job.
  std::vector<SiteArchiveFile> LogArchives(uint64_t jobId) {
    std::vector<SiteArchiveFile> found;
    for (const SiteArchiveFile& f : ArchiveFiles(jobId))
      if (f.name == "IdxLogs_V1" && f.state == "closed") found.push_back(f);
    return found;
  }

  // Files under dir (relative path -> content).
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
      if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = Read(it->path());
    }
    return files;
  }

  static std::vector<std::string> Semaphores(const std::string& part) {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/dev/shm")) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.find(part) != std::string::npos) names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }
};

TEST_F(MainRoadTest, AJobsLogsGoToMediaWithItsJobCommitFilesAndTheOutcomeIsReported) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
  ASSERT_EQ(Backup(kJob, kMachine, kMachine, 4, 50), 0);
  const std::map<std::string, std::string> before = Tree(JobLogDir(kJob));

  const std::vector<std::string> out = Archive(kJob, kToken);
  EXPECT_TRUE(HasLine(out, "archive submit status 0")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_FALSE(HasLine(out, "archive completion released more than once"));

  // Media: one closed IdxLogs_V1 with every log and both job-commit files.
  const std::vector<SiteArchiveFile> archives = LogArchives(kJob);
  ASSERT_EQ(archives.size(), 1u);
  std::vector<std::string> logs, commits;
  for (const SiteArchiveItem& item : Items(archives[0].afileId)) {
    if (item.path.find("/ActionLog_") != std::string::npos) logs.push_back(item.path);
    if (item.path.find("JobCommit.xml") != std::string::npos) commits.push_back(item.path);
  }
  EXPECT_EQ(logs.size(), 200u);
  ASSERT_EQ(commits.size(), 2u);
  // Byte-identical on restore: the media file unpacked holds the cache's files.
  testsupport::TempDir restored("lmrestore");
  ASSERT_EQ(Run({"/usr/bin/tar", "-xf", Root() + "/media/" + std::to_string(archives[0].afileId) +
                                          ".tar",
                 "-C", restored.Path()}),
            0);
  const std::map<std::string, std::string> after = Tree(JobLogDir(kJob));
  const std::string jobPart = "JobLogs/2/bs/" + std::to_string(kJob) + "/";
  size_t compared = 0;
  for (const SiteArchiveItem& item : Items(archives[0].afileId)) {
    const std::string relative = item.path.substr(jobPart.size());
    ASSERT_EQ(Read(restored.Join(item.path)), after.at(relative)) << item.path;
    ++compared;
  }
  EXPECT_EQ(compared, 202u);
  for (const auto& [path, text] : before) {
    if (path.find("ActionLog_") != std::string::npos) EXPECT_EQ(after.at(path), text) << path;
  }
  EXPECT_EQ(after.count("collect_file.txt"), 0u) << "the collect file stayed";

  // The index server recorded each job-commit file (file type 1).
  const std::string played = Read(MachineDir() + "/IndexServer/playback.log");
  for (const char* db : {"db1", "db2"}) {
    const std::string line = "1\t1\t" + JobLogDir(kJob) + "/" + db + "/JobCommit.xml";
    EXPECT_NE(played.find(line), std::string::npos) << line << "\n" << played;
  }

  // The job manager: registration, reference time, phase complete, work done.
  const std::vector<std::string> journal = Journal(kJob);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(HasLine(journal, "register backup-job client")) << text;
  EXPECT_TRUE(HasLine(journal, "register job-control client")) << text;
  EXPECT_TRUE(HasLine(journal, "reference-time ")) << text;
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << text;
  EXPECT_EQ(CountLines(journal, "finished "), 1u) << text;
  EXPECT_FALSE(HasLine(journal, "pending-cause")) << text;
  EXPECT_FALSE(HasLine(journal, "mark")) << text;
  EXPECT_TRUE(Semaphores("AIcompletedEvent_101").empty());
}

}  // namespace
}  // namespace archivejobtest
