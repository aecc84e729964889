// A stop of the host while a file backup backs its collect files up, end to
// end: the host waits for the job to end at a step it recorded (its end at
// the job manager, each collect file's restart information), and the job
// manager's restart of it finishes with every file on media once.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "filebackup_site.h"
#include "testsupport/wait_until.h"

namespace filebackupjobtest {
namespace {

using archivejobtest::CountLines;

namespace fs = std::filesystem;

class FileBackupStopTest : public FileBackupSiteTest {
 protected:
  // Files big enough that backing them up takes a while, beside the agent's.
  void AddBigFiles(const std::string& folder, int count) {
    const std::string block(1 << 20, 'x');
    for (int n = 0; n < count; ++n) {
      std::ofstream out(folder + "/big_" + std::to_string(n) + ".dmp", std::ios::binary);
      for (int mib = 0; mib < 24; ++mib) out << static_cast<char>('a' + n) << block;
    }
  }
  // Waits until the job has a "DBLOGBACKUP" archive file open.
  void WaitForAnOpenBackup() {
    testsupport::WaitUntil([&] { return !Named(kJob, "DBLOGBACKUP", "open").empty(); },
                           testsupport::kWaitGuard, "an open DBLOGBACKUP archive file",
                           std::chrono::milliseconds(0));
  }
};

TEST_F(FileBackupStopTest, AStopDuringTheBackupOfCollectFilesEndsTheJobAtARecordedStep) {
  const std::string folder1 = Agent("m1", 3);
  const std::string folder2 = Agent("m2", 3);
  AddBigFiles(folder1, 4);
  AddBigFiles(folder2, 4);
  std::map<std::string, std::string> before = Files(folder1);
  const std::map<std::string, std::string> second = Files(folder2);
  before.insert(second.begin(), second.end());
  Submit(3);
  WaitForAnOpenBackup();
  RestartHost();  // SIGTERM: the host ends once the job has ended

  ExpectEndedAtAStop();
  EXPECT_FALSE(RestartInfos("m1", kJob).empty());
  EXPECT_FALSE(RestartInfos("m2", kJob).empty());
  EXPECT_TRUE(Named(kJob, "DBLOGBACKUP", "open").empty()) << "no archive file left open";
  for (const auto& [path, bytes] : before) EXPECT_TRUE(fs::exists(path)) << path;

  CreateJob(kJob, kToken);
  Submit(3, kJob, "phase_2");
  // The journal holds the stopped run's end too: the restart's is the
  // completion and a second "finished".
  testsupport::WaitUntil(
      [&] {
        const std::vector<std::string> lines = Journal(kJob);
        return CountLines(lines, kDone) == 1 && CountLines(lines, "finished") == 2;
      },
      testsupport::kWaitGuard, "the restarted job's end", std::chrono::milliseconds(100));
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  EXPECT_EQ(Backups().size(), 2u) << "one archive file per collect file, none backed up twice";
  ExpectIndexLogsNameEveryItem();
  for (const auto& [path, bytes] : before)
    EXPECT_FALSE(fs::exists(path)) << path << " is on media and was removed";
  EXPECT_TRUE(RestartInfos("m1", kJob).empty());
  EXPECT_TRUE(RestartInfos("m2", kJob).empty());
}

}  // namespace
}  // namespace filebackupjobtest
