// A file backup job of a MariaDB server's two databases cut twice through
// lm-host: the host is killed inside the backup of the collect files, and
// again once every collect file was backed up, while the archive-index step
// waits for its valid archive files; meanwhile the agent goes on dumping and
// renames a fresh dump over one already backed up (keeping its time). The
// job then ends once, as completed, and every dump that left the mount paths
// is in a closed archive file on media with the bytes the agent last wrote
// there, as GNU tar extracts it.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "filebackup_site.h"
#include "testsupport/mariadb_server.h"

namespace {

using archivejobtest::CountLines;
using archivejobtest::kBackupSet;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;

namespace fs = std::filesystem;

constexpr int kMySql = 104;

class FileBackupInterrupted : public filebackupjobtest::FileBackupSiteTest {
 protected:
  // lm-sim-dbagent mysql on mount, its folder age seconds old: the folder.
  std::string Dump(const std::string& mount, int age) {
    std::vector<std::string> lines;
    EXPECT_EQ(Run({LM_SIM_DBAGENT, "mysql", "--mount", Mount(mount), "--guid", kBackupSet,
                   "--socket", server_.Socket(), "--age", std::to_string(age)},
                  &lines),
              0);
    return lines.empty() ? "" : lines.back().substr(std::string("folder ").size());
  }
  // What the agent has written under both mount paths, its latest bytes
  // per path, joins written_.
  void Note() {
    for (const char* mount : {"m1", "m2"})
      for (const auto& [path, bytes] : Files(Mount(mount))) written_[path] = bytes;
  }
  // Every item of the job's closed "DBLOGBACKUP" archive files as GNU tar
  // extracts it: path -> bytes, and how many times each path is there.
  void OnMedia(std::map<std::string, std::string>& bytes, std::map<std::string, int>& count) {
    for (const SiteArchiveFile& file : Backups()) {
      ExpectTarListsEveryItem(file.afileId);
      for (const auto& [relative, text] : Unpacked(file.afileId)) {
        bytes["/" + relative] = text;
        ++count["/" + relative];
      }
    }
  }

  testsupport::MariaDbServer server_;
  std::map<std::string, std::string> written_;
};

TEST_F(FileBackupInterrupted, TwoKillsWhileTheAgentDumpsRemoveOnlyWhatIsOnMedia) {
  std::string error;
  ASSERT_TRUE(server_.Start(error)) << error;
  // About 5 MB per database, so that a collect file's backup lasts.
  ASSERT_TRUE(server_.Execute(
      "CREATE DATABASE shop; CREATE TABLE shop.items(id INT PRIMARY KEY, name TEXT);"
      "INSERT INTO shop.items SELECT seq, REPEAT(MD5(seq), 30) FROM shop.seq_1_to_5000;"
      "CREATE DATABASE crm; CREATE TABLE crm.people(id INT PRIMARY KEY, name TEXT);"
      "INSERT INTO crm.people SELECT seq, REPEAT(SHA1(seq), 24) FROM crm.seq_1_to_5000;",
      error))
      << error;
  const std::string renamed = Dump("m1", 18000);
  Dump("m2", 10800);
  Note();

  // First run: cut in the backup while the agent dumps again.
  HoldArchiveFileCloses();
  Submit(kMySql);
  std::thread agent([&] { Dump("m1", 7200); });
  const uint64_t cut = KillDuringTheBackup();
  agent.join();
  Note();
  ASSERT_NE(cut, 0u);

  // Second run: every collect file backed up, cut while the archive-index
  // step waits; the agent renames a new dump over one on media, keeping its
  // time, and dumps again.
  const std::string replaced = renamed + "/shop.sql";
  KillWhileWaitingForValidArchiveFiles(kMySql, kJob, 2, "", "phase_2", [&] {
    const std::string temporary = renamed + "/shop.sql.tmp";
    fs::copy_file(renamed + "/crm.sql", temporary);
    ASSERT_EQ(Run({"/usr/bin/touch", "-r", replaced, temporary}), 0);
    fs::rename(temporary, replaced);
    Dump("m2", 600);
    Note();
  });

  // Third run, from the archive-index step, to the end.
  Submit(kMySql, kJob, "phase_3");
  WaitForEnd();
  ExpectReported();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, "status status="), 1u) << ::testing::PrintToString(journal);
  for (const SiteArchiveFile& file : ArchiveFiles(kJob)) {
    if (file.afileId == cut) {
      EXPECT_NE(file.state, "closed") << "the archive file cut";
    }
  }
  ExpectIndexLogsNameEveryItem();
  EXPECT_TRUE(RestartInfos("m1", kJob).empty());
  EXPECT_TRUE(RestartInfos("m2", kJob).empty());

  std::map<std::string, std::string> media;
  std::map<std::string, int> copies;
  OnMedia(media, copies);
  size_t removed = 0;
  for (const auto& [path, bytes] : written_) {
    SCOPED_TRACE(path);
    // The agent's note of a timestamp folder goes with its folder.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0) continue;
    if (fs::exists(path)) continue;
    ++removed;
    ASSERT_EQ(media.count(path), 1u) << "removed without being on media";
    EXPECT_TRUE(media.at(path) == bytes) << "the bytes on media are not the last written";
  }
  EXPECT_GT(removed, 0u);
  ASSERT_TRUE(fs::exists(replaced)) << "the dump renamed over one on media stays";
  EXPECT_TRUE(archivejobtest::Read(replaced) == written_.at(replaced));
  for (const auto& [path, count] : copies) EXPECT_EQ(count, 1) << path << " backed up twice";
}

}  // namespace
