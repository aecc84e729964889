// The file backup job's end-to-end fixture: a site with two mount paths of
// application 12 owned by "dm1", the host started, job kJob created; verbs
// for the agents, the submission, the job's end and what it left on media.
// One test thread; every wait has the fixture's guard.
#pragma once

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_site.h"
#include "testsupport/wait_until.h"

namespace filebackupjobtest {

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

  // Submits the job (with the restart string and the extra command-line
  // options when given).
  void Submit(int appType, uint64_t jobId = kJob, const std::string& restart = "",
              const std::string& options = "") {
    std::vector<std::string> extra = {"--kind", "1", "--app-type", std::to_string(appType),
                                      "--app-id", "12"};
    if (!restart.empty()) extra.insert(extra.end(), {"--restart-string", restart});
    if (!options.empty()) extra.insert(extra.end(), {"--options", options});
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
  // Submits the job, kills lm-host once every restart-information file of
  // the job on m1 and m2 (count of them) says phase 3, where the job waits
  // for its valid archive files, and starts lm-host again.
  void KillWhileWaitingForValidArchiveFiles(int appType, uint64_t jobId, size_t count,
                                            const std::string& options = "") {
    ASSERT_EQ(Run({LM_SITE, "set", Root(), "Testing", "ValidArchiveFilesAnswer", "delay:100000"}), 0);
    Submit(appType, jobId, "", options);
    testsupport::WaitUntil(
        [&] {
          std::vector<std::string> infos = RestartInfos("m1", jobId);
          const std::vector<std::string> more = RestartInfos("m2", jobId);
          infos.insert(infos.end(), more.begin(), more.end());
          return infos.size() == count &&
                 std::all_of(infos.begin(), infos.end(),
                             [](const std::string& text) { return text.rfind("3", 0) == 0; });
        },
        testsupport::kWaitGuard, "every restart-information file at phase 3",
        std::chrono::milliseconds(50));
    Stop(host_, SIGKILL);
    ASSERT_EQ(Run({LM_SITE, "set", Root(), "Testing", "ValidArchiveFilesAnswer", ""}), 0);
    host_ = Start({LM_HOST_PROGRAM, "--site", Root(), "--client", kMachine, "--service",
                   "LogManager_1"},
                  "lm-host ready");
    ASSERT_GE(host_, 0);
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

  // An Oracle folder's metadata line kept in an archive file.
  static bool IsMetadataEntry(const SiteArchiveItem& item) {
    return item.path.rfind("%DBLOGBKPMETADATAFILE%", 0) == 0;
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
    // [Backup] ItemsPerArchiveFile may split them over several.
    const std::vector<SiteArchiveFile> archives = LogArchives(jobId);
    ASSERT_FALSE(archives.empty());
    std::string logs;
    std::vector<std::string> commits;
    for (const SiteArchiveFile& archive : archives)
      for (const auto& [path, text] : Unpacked(archive.afileId)) {
        if (path.find("/ActionLog_") != std::string::npos) logs += text;
        if (path.find("JobCommit.xml") != std::string::npos) commits.push_back(path);
      }
    ASSERT_FALSE(logs.empty()) << "the job's action logs are on media";
    ASSERT_EQ(commits.size(), 1u) << ::testing::PrintToString(commits);
    size_t named = 0;
    for (const SiteArchiveFile& file : Backups(jobId))
      for (const SiteArchiveItem& item : Items(file.afileId)) {
        if (IsMetadataEntry(item)) continue;  // kept as written, not indexed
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

  int host_ = 1;  // the child running lm-host (StartMachine's second)

  // The bytes of archive file afileId's media file at offset.
  std::string MediaBytes(uint64_t afileId, uint64_t offset, uint64_t size) {
    std::ifstream in(Root() + "/media/" + std::to_string(afileId) + ".tar", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  }
};

}  // namespace filebackupjobtest
