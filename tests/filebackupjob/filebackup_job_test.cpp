// The file backup job end to end: an archive request of kind 1 through
// lm-host backs a plain-file agent's dumps up into "DBLOGBACKUP" on media,
// archives the job's index logs into "IdxLogs_V1", removes the files that
// reached media one by one and reports completion once.
#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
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

  // Submits the job (with the restart string when given).
  void Submit(int appType, uint64_t jobId = kJob, const std::string& restart = "") {
    std::vector<std::string> extra = {"--kind", "1", "--app-type", std::to_string(appType),
                                      "--app-id", "12"};
    if (!restart.empty()) extra.insert(extra.end(), {"--restart-string", restart});
    std::vector<std::string> out = Archive(jobId, kToken, extra);
    ASSERT_TRUE(archivejobtest::HasLine(out, "archive submit status 0"))
        << ::testing::PrintToString(out);
  }
  // Waits for the job's completion (or failure) at the job manager.
  void WaitForEnd(uint64_t jobId = kJob) {
    testsupport::WaitUntil(
        [&] {
          const std::vector<std::string> journal = Journal(jobId);
          return archivejobtest::HasLine(journal, kDone) ||
                 archivejobtest::HasLine(journal, "status status=2");
        },
        testsupport::kWaitGuard, "the file backup job's end", std::chrono::milliseconds(100));
  }
  void RunJob(int appType) {
    Submit(appType);
    WaitForEnd();
  }
  // The restart-information files of the job in the sweep path of mount.
  std::vector<std::string> RestartInfos(const std::string& mount, uint64_t jobId) {
    std::vector<std::string> texts;
    const std::string sweep = Root() + "/" + mount + "/TX_APP_DUMPS/" + kBackupSet;
    if (!std::filesystem::exists(sweep)) return texts;
    const std::string suffix = "_" + std::to_string(jobId) + ".restartinfo";
    for (const auto& entry : std::filesystem::directory_iterator(sweep)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        texts.push_back(archivejobtest::Read(entry.path().string()));
    }
    return texts;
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

TEST_F(FileBackupJobTest, AJobKilledWhileWaitingForItsValidArchiveFilesResumesWithoutASecondBackup) {
  // The job's end reported at the host's second start, with "phase_3" and
  // without a phase token.
  const struct {
    uint64_t jobId;
    std::string restart;
  } rows[] = {{kJob, "phase_3"}, {kJob + 1, ""}};
  int host = 1;  // StartMachine's second child
  for (const auto& row : rows) {
    SCOPED_TRACE(row.restart.empty() ? "no phase token" : row.restart);
    if (row.jobId != kJob) CreateJob(row.jobId, kToken);
    const std::string folder1 = Agent("m1", 3);
    const std::string folder2 = Agent("m2", 3);
    std::map<std::string, std::string> before = Files(folder1);
    const std::map<std::string, std::string> second = Files(folder2);
    before.insert(second.begin(), second.end());
    ASSERT_EQ(Run({LM_SITE, "set", Root(), "Testing", "ValidArchiveFilesAnswer", "delay:100000"}), 0);
    Submit(3, row.jobId);
    testsupport::WaitUntil(
        [&] {
          std::vector<std::string> infos = RestartInfos("m1", row.jobId);
          const std::vector<std::string> more = RestartInfos("m2", row.jobId);
          infos.insert(infos.end(), more.begin(), more.end());
          return infos.size() == 2 &&
                 std::all_of(infos.begin(), infos.end(),
                             [](const std::string& text) { return text.rfind("3", 0) == 0; });
        },
        testsupport::kWaitGuard, "every restart-information file at phase 3",
        std::chrono::milliseconds(50));
    Stop(host, SIGKILL);
    ASSERT_EQ(Run({LM_SITE, "set", Root(), "Testing", "ValidArchiveFilesAnswer", ""}), 0);
    host = Start({LM_HOST_PROGRAM, "--site", Root(), "--client", kMachine, "--service",
                  "LogManager_1"},
                 "lm-host ready");
    ASSERT_GE(host, 0);
    Submit(3, row.jobId, row.restart);
    WaitForEnd(row.jobId);

    const std::vector<std::string> journal = Journal(row.jobId);
    EXPECT_EQ(archivejobtest::CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
    EXPECT_EQ(archivejobtest::CountLines(journal, "status status=2"), 0u);
    size_t backups = 0;
    bool logs = false;
    for (const SiteArchiveFile& file : ArchiveFiles(row.jobId)) {
      if (file.name == "DBLOGBACKUP" && file.state == "closed") ++backups;
      if (file.name == "IdxLogs_V1" && file.state == "closed") logs = true;
    }
    EXPECT_EQ(backups, 2u) << "one archive file per collect file, none backed up twice";
    EXPECT_TRUE(logs) << "the archive-index step completed";
    for (const auto& [path, text] : before) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path << " is on media and was removed";
    }
    EXPECT_TRUE(RestartInfos("m1", row.jobId).empty());
    EXPECT_TRUE(RestartInfos("m2", row.jobId).empty());
  }
}

}  // namespace
