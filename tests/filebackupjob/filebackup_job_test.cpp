// The file backup job end to end: an archive request of kind 1 through
// lm-host backs a plain-file agent's dumps up into "DBLOGBACKUP" on media,
// archives the job's index logs into "IdxLogs_V1", removes the files that
// reached media one by one and reports completion once.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_site.h"
#include "testsupport/wait_until.h"

namespace {

using archivejobtest::ArchiveSiteTest;
using archivejobtest::kBackupSet;
using archivejobtest::kMachine;

constexpr uint64_t kJob = 4100;
constexpr char kToken[] = "fb-token";
constexpr char kDone[] = "status status=1 for=1";

class FileBackupJobTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    timeScale_.clear();  // the agent's folders age at the host's calendar pace
    ArchiveSiteTest::SetUp();
    ASSERT_EQ(Run({LM_SITE, "archive-group", Root(), "--number", "6", "--installation", "2",
                   "--data-type", "4"}),
              0);
    AddMachine("dm1");
    ASSERT_EQ(Run({LM_SITE, "client-id", Root(), kMachine, "5"}), 0);
    ASSERT_EQ(Run({LM_SITE, "client-id", Root(), "dm1", "9"}), 0);
    for (const char* mount : {"m1", "m2"}) {
      std::filesystem::create_directories(Root() + "/" + mount);
      ASSERT_EQ(Run({LM_SITE, "mount-path", Root(), "--app-id", "12", "--mover", "dm1", "--path",
                     Root() + "/" + mount}),
                0);
    }
    StartMachine();
    CreateJob(kJob, kToken);
  }

  // lm-sim-dbagent files of type on mount: the folder written.
  std::string Agent(const std::string& mount, int type) {
    std::vector<std::string> lines;
    EXPECT_EQ(Run({LM_SIM_DBAGENT, "files", "--mount", Root() + "/" + mount, "--guid", kBackupSet,
                   "--type", std::to_string(type), "--count", "6", "--age", "100000"},
                  &lines),
              0);
    return lines.empty() ? "" : lines.back().substr(std::string("folder ").size());
  }

  // The regular files under folder and their content.
  static std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_regular_file() && entry.path().filename().string().rfind("collecttot", 0) != 0)
        files[entry.path().string()] = archivejobtest::Read(entry.path().string());
    return files;
  }

  // Submits the job and waits for its completion (or failure) at the job
  // manager.
  void RunJob(int appType) {
    std::vector<std::string> out = Archive(kJob, kToken,
                                           {"--kind", "1", "--app-type", std::to_string(appType),
                                            "--app-id", "12"});
    ASSERT_TRUE(archivejobtest::HasLine(out, "archive submit status")) << ::testing::PrintToString(out);
    testsupport::WaitUntil(
        [&] {
          const std::vector<std::string> journal = Journal(kJob);
          return archivejobtest::HasLine(journal, kDone) ||
                 archivejobtest::HasLine(journal, "status status=2");
        },
        testsupport::kWaitGuard, "the file backup job's end", std::chrono::milliseconds(100));
  }

  // The bytes of archive file afileId's media file at offset.
  std::string MediaBytes(uint64_t afileId, uint64_t offset, uint64_t size) {
    std::ifstream in(Root() + "/media/" + std::to_string(afileId) + ".tar", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  }
};

TEST_F(FileBackupJobTest, PlainFilesReachMediaAndAreRemovedOneByOne) {
  const std::string folder = Agent("m1", 3);
  ASSERT_FALSE(folder.empty());
  const std::map<std::string, std::string> before = Files(folder);
  ASSERT_EQ(before.size(), 6u);
  RunJob(3);
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(archivejobtest::CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  EXPECT_TRUE(archivejobtest::HasLine(journal, "files-to-transfer"));
  EXPECT_TRUE(archivejobtest::HasLine(journal, "bytes-to-transfer"));
  EXPECT_TRUE(archivejobtest::HasLine(journal, "finished"));

  std::vector<SiteArchiveFile> backups;
  bool logs = false;
  for (const SiteArchiveFile& file : ArchiveFiles(kJob)) {
    if (file.name == "DBLOGBACKUP") backups.push_back(file);
    if (file.name == "IdxLogs_V1" && file.state == "closed") logs = true;
  }
  EXPECT_TRUE(logs) << "the job's index logs were archived";
  ASSERT_EQ(backups.size(), 1u) << "one collect file, one archive file";
  EXPECT_EQ(backups[0].state, "closed");
  const std::vector<SiteArchiveItem> items = Items(backups[0].afileId);
  ASSERT_EQ(items.size(), before.size());
  for (const SiteArchiveItem& item : items) {
    SCOPED_TRACE(item.path);
    ASSERT_EQ(before.count(item.path), 1u);
    EXPECT_EQ(MediaBytes(backups[0].afileId, item.dataOffset, item.size), before.at(item.path));
    EXPECT_FALSE(std::filesystem::exists(item.path)) << "removed once on media";
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/sub")) << "folders stay";
}

}  // namespace
