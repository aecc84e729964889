// The file backup job end to end: an archive request of kind 1 through
// lm-host backs an agent's dumps up into "DBLOGBACKUP" on media (GNU tar
// lists them), archives the job's index logs, which name every dump with its
// archive file and offset, into "IdxLogs_V1" and has the index server record
// its job-commit file, removes what reached media and reports completion
// once after both registrations.
#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_site.h"
#include "testsupport/mariadb_server.h"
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

  // lm-sim-dbagent files of type on mount (named after the calendar time
  // now, when given): the folder written.
  std::string Agent(const std::string& mount, int type, const std::string& now = "") {
    std::vector<std::string> lines;
    std::vector<std::string> argv = {LM_SIM_DBAGENT, "files", "--mount", Root() + "/" + mount,
                                     "--guid", kBackupSet, "--type", std::to_string(type),
                                     "--count", "6", "--age", "100000"};
    if (!now.empty()) argv.insert(argv.end(), {"--now", now});
    EXPECT_EQ(Run(argv, &lines), 0);
    return lines.empty() ? "" : lines.back().substr(std::string("folder ").size());
  }

  // The regular files under folder and their content, but for the job's own
  // (collect files, their copies and restart information, and their hidden
  // temporaries while a running job writes them).
  static std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.rfind("collecttot", 0) == 0 ||
          name.rfind(".collecttot", 0) == 0)
        continue;
      files[entry.path().string()] = archivejobtest::Read(entry.path().string());
    }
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

  // The job manager's journal of the job: both registrations, the work to
  // transfer, completion once and finished work.
  void ExpectReported(uint64_t jobId = kJob) {
    const std::vector<std::string> journal = Journal(jobId);
    const std::string text = ::testing::PrintToString(journal);
    EXPECT_TRUE(archivejobtest::HasLine(journal, "register backup-job client")) << text;
    EXPECT_TRUE(archivejobtest::HasLine(journal, "register job-control client")) << text;
    EXPECT_TRUE(archivejobtest::HasLine(journal, "files-to-transfer")) << text;
    EXPECT_TRUE(archivejobtest::HasLine(journal, "bytes-to-transfer")) << text;
    EXPECT_EQ(archivejobtest::CountLines(journal, kDone), 1u) << text;
    EXPECT_EQ(archivejobtest::CountLines(journal, "status status=2"), 0u) << text;
    EXPECT_TRUE(archivejobtest::HasLine(journal, "finished")) << text;
  }

  // The job's closed "DBLOGBACKUP" archive files.
  std::vector<SiteArchiveFile> Backups(uint64_t jobId = kJob) {
    std::vector<SiteArchiveFile> backups;
    for (const SiteArchiveFile& file : ArchiveFiles(jobId))
      if (file.name == "DBLOGBACKUP" && file.state == "closed") backups.push_back(file);
    return backups;
  }

  // GNU tar's verbose listing of archive file afileId's media file holds
  // each item once, with its size.
  void ExpectTarListsEveryItem(uint64_t afileId) {
    std::vector<std::string> listed;
    ASSERT_EQ(Run({"/usr/bin/tar", "-tvf", Root() + "/media/" + std::to_string(afileId) + ".tar"},
                  &listed),
              0);
    const std::vector<SiteArchiveItem> items = Items(afileId);
    ASSERT_FALSE(items.empty());
    ASSERT_EQ(listed.size(), items.size()) << ::testing::PrintToString(listed);
    for (const SiteArchiveItem& item : items) {
      const std::string name = " " + item.path.substr(1);
      EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                              [&](const std::string& line) {
                                return line.size() > name.size() &&
                                       line.compare(line.size() - name.size(), name.size(), name) ==
                                           0 &&
                                       line.find(" " + std::to_string(item.size) + " ") !=
                                           std::string::npos;
                              }),
                1)
          << item.path << " in " << ::testing::PrintToString(listed);
    }
  }

  // The job's "IdxLogs_V1" on media holds its action logs and job-commit
  // file; the logs name every item of its "DBLOGBACKUP" archive files with
  // its archive file and offset; the index server recorded the job-commit
  // file.
  void ExpectIndexLogsNameEveryItem(uint64_t jobId = kJob) {
    const std::vector<SiteArchiveFile> archives = LogArchives(jobId);
    ASSERT_EQ(archives.size(), 1u);
    std::string logs;
    std::vector<std::string> commits;
    for (const auto& [path, text] : Unpacked(archives[0].afileId)) {
      if (path.find("/ActionLog_") != std::string::npos) logs += text;
      if (path.find("JobCommit.xml") != std::string::npos) commits.push_back(path);
    }
    ASSERT_FALSE(logs.empty()) << "the job's action logs are on media";
    ASSERT_EQ(commits.size(), 1u) << ::testing::PrintToString(commits);
    size_t named = 0;
    for (const SiteArchiveFile& file : Backups(jobId))
      for (const SiteArchiveItem& item : Items(file.afileId)) {
        SCOPED_TRACE(item.path);
        EXPECT_NE(logs.find(item.path), std::string::npos);
        EXPECT_NE(logs.find("afile=" + std::to_string(file.afileId) +
                            " offset=" + std::to_string(item.dataOffset)),
                  std::string::npos);
        ++named;
      }
    EXPECT_GT(named, 0u);
    // The job may end before its last request has reached the index server.
    const std::string line = "1\t1\t" + MachineDir() + "/IndexCache/" + commits[0];
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return archivejobtest::Read(MachineDir() + "/IndexServer/playback.log").find(line) !=
                 std::string::npos;
        },
        testsupport::kWaitGuard, "the index server's record of " + line,
        std::chrono::milliseconds(20)));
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
  ExpectReported();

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
  std::vector<std::string> listed;
  ASSERT_EQ(Run({"/usr/bin/tar", "-tf",
                 Root() + "/media/" + std::to_string(backups[0].afileId) + ".tar"},
                &listed),
            0);
  for (const auto& [path, text] : before) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), path.substr(1)), 1) << path;
  }
  ExpectTarListsEveryItem(backups[0].afileId);
  ExpectIndexLogsNameEveryItem();
  for (const SiteArchiveItem& item : items) {
    SCOPED_TRACE(item.path);
    ASSERT_EQ(before.count(item.path), 1u);
    EXPECT_EQ(MediaBytes(backups[0].afileId, item.dataOffset, item.size), before.at(item.path));
    EXPECT_FALSE(std::filesystem::exists(item.path)) << "removed once on media";
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/sub")) << "folders stay";
}

TEST_F(FileBackupJobTest, MySqlDumpsReachMediaAndLoadIntoAFreshServer) {
  testsupport::MariaDbServer source;
  std::string error;
  ASSERT_TRUE(source.Start(error)) << error;
  std::string rows;
  for (int i = 0; i < 3000; ++i) rows += (i == 0 ? "(" : ",(") + std::to_string(i) + ",'n" + std::to_string(i) + "')";
  ASSERT_TRUE(source.Execute("CREATE DATABASE shop; CREATE TABLE shop.items(id INT PRIMARY KEY, "
                             "name TEXT); INSERT INTO shop.items VALUES " + rows + ";"
                             "CREATE DATABASE crm; CREATE TABLE crm.people(id INT PRIMARY KEY, "
                             "name TEXT); INSERT INTO crm.people VALUES " + rows + ";",
                             error))
      << error;
  std::vector<std::string> folders;
  for (const auto& [mount, age] : std::vector<std::pair<std::string, std::string>>{
           {"m1", "18000"}, {"m2", "10800"}, {"m1", "600"}}) {
    std::vector<std::string> lines;
    ASSERT_EQ(Run({LM_SIM_DBAGENT, "mysql", "--mount", Root() + "/" + mount, "--guid", kBackupSet,
                   "--socket", source.Socket(), "--age", age},
                  &lines),
              0);
    folders.push_back(lines.back().substr(std::string("folder ").size()));
  }
  std::map<std::string, std::string> before;
  for (const std::string& folder : folders) {
    const std::map<std::string, std::string> files = Files(folder);
    before.insert(files.begin(), files.end());
  }
  RunJob(104);
  ExpectReported();

  const std::vector<SiteArchiveFile> backups = Backups();
  ASSERT_EQ(backups.size(), 2u) << "one per collect file";
  for (const SiteArchiveFile& file : backups) ExpectTarListsEveryItem(file.afileId);
  ExpectIndexLogsNameEveryItem();
  std::map<std::string, std::string> taken;  // path -> bytes taken back from media
  for (const SiteArchiveFile& file : backups)
    for (const SiteArchiveItem& item : Items(file.afileId))
      taken[item.path] = MediaBytes(file.afileId, item.dataOffset, item.size);
  for (const auto& [path, text] : before) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0) continue;
    SCOPED_TRACE(path);
    ASSERT_EQ(taken.count(path), 1u);
    EXPECT_EQ(taken.at(path), text);
  }
  EXPECT_FALSE(std::filesystem::exists(folders[0])) << "the 5-hour folder went whole";
  EXPECT_FALSE(std::filesystem::exists(folders[1])) << "the 3-hour folder went whole";
  ASSERT_TRUE(std::filesystem::exists(folders[2]));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folders[2]))
    left.push_back(entry.path().filename().string());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_NE(left[0].find(".xml"), std::string::npos);

  // The newest dumps taken back load into a fresh server with the same data.
  testsupport::MariaDbServer fresh;
  ASSERT_TRUE(fresh.Start(error)) << error;
  for (const char* db : {"shop", "crm"}) {
    const std::string path = folders[2] + "/" + db + ".sql";
    ASSERT_EQ(taken.count(path), 1u) << path;
    const std::string copy = Root() + "/" + db + ".restored.sql";
    std::ofstream(copy, std::ios::binary) << taken.at(path);
    ASSERT_TRUE(fresh.Execute("source " + copy, error)) << error;
  }
  for (const char* table : {"shop.items", "crm.people"}) {
    std::vector<std::string> want, got;
    ASSERT_TRUE(source.Query(std::string("CHECKSUM TABLE ") + table, want, error)) << error;
    ASSERT_TRUE(fresh.Query(std::string("CHECKSUM TABLE ") + table, got, error)) << error;
    EXPECT_EQ(got, want) << table;
  }
  // The binary logs taken back read.
  size_t binlogs = 0;
  for (const auto& [path, bytes] : taken) {
    if (path.find("/binlog.") == std::string::npos) continue;
    ++binlogs;
    const std::string copy = Root() + "/restored.binlog";
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(Run({"/usr/bin/mariadb-binlog", "--no-defaults", copy}), 0) << path;
  }
  EXPECT_GT(binlogs, 0u);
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

    ExpectReported(row.jobId);
    EXPECT_EQ(Backups(row.jobId).size(), 2u)
        << "one archive file per collect file, none backed up twice";
    ExpectIndexLogsNameEveryItem(row.jobId);  // the archive-index step completed
    for (const auto& [path, text] : before) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path << " is on media and was removed";
    }
    EXPECT_TRUE(RestartInfos("m1", row.jobId).empty());
    EXPECT_TRUE(RestartInfos("m2", row.jobId).empty());
  }
}

TEST_F(FileBackupJobTest, TwoJobsOfOneBackupSetWhileTheAgentWritesDeleteOnlyWhatReachedMedia) {
  const std::string folder = Agent("m1", 3, "1800000000");
  std::map<std::string, std::string> written = Files(folder);
  CreateJob(kJob + 1, kToken);
  Submit(3, kJob);
  Agent("m1", 3, "1800000100");
  const std::map<std::string, std::string> more = Files(folder);
  written.insert(more.begin(), more.end());
  Submit(3, kJob + 1);
  WaitForEnd(kJob);
  WaitForEnd(kJob + 1);
  std::map<std::string, std::string> onMedia;
  for (const uint64_t job : {kJob, kJob + 1}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(archivejobtest::CountLines(Journal(job), kDone), 1u);
    for (const SiteArchiveFile& file : ArchiveFiles(job))
      if (file.name == "DBLOGBACKUP" && file.state == "closed")
        for (const SiteArchiveItem& item : Items(file.afileId))
          onMedia[item.path] = MediaBytes(file.afileId, item.dataOffset, item.size);
  }
  ASSERT_EQ(written.size(), 12u);
  for (const auto& [path, text] : written) {
    SCOPED_TRACE(path);
    if (std::filesystem::exists(path)) continue;
    ASSERT_EQ(onMedia.count(path), 1u) << "deleted without being on media";
    EXPECT_EQ(onMedia.at(path), text);
  }
}

}  // namespace
