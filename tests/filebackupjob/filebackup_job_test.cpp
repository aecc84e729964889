// The file backup job end to end: an archive request of kind 1 through
// lm-host backs an agent's dumps up into "DBLOGBACKUP" on media (GNU tar
// lists them), archives the job's index logs, which name every dump with its
// archive file and offset, into "IdxLogs_V1" and has the index server record
// its job-commit file, removes what reached media and reports completion
// once after both registrations.
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "filebackup_site.h"
#include "testsupport/mariadb_server.h"

namespace {

using archivejobtest::kBackupSet;
using archivejobtest::kMachine;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

class FileBackupJobTest : public filebackupjobtest::FileBackupSiteTest {};

// Three views of the same dumps have to agree: the bytes Files read before the job, the names tar
// lists in the archive file, and the bytes cut out of that archive file at each item's recorded
// offset and size.
TEST_F(FileBackupJobTest, PlainFilesOfEveryNameReachMediaAndAreRemovedOneByOne) {
  const std::string folder = Agent("m1", 3);
  ASSERT_FALSE(folder.empty());
  // Beside the agent's files, names beyond ASCII (the host takes no locale):
  // accented, CJK, 4-byte and two that are not UTF-8 (one of bytes XML
  // cannot carry at all), kept on media as their bytes and indexed in their
  // index form, and one with a backslash, which that form writes as a code.
  const std::vector<std::string> names = {
      "donn\xC3\xA9"
      "es.sql",
      "\xE7\xB4\xA2\xE5\xBC\x95.sql",
      "\xF0\x9F\x93\xA6.sql",
      "caf\xE9.sql",
      "\xFF\xFE.sql",
      "back\\xff.sql",
  };
  // Each file's text holds its own name, so bytes cut at another file's offset cannot pass for it.
  // The temporary stream closes at the end of the statement, before Files reads the folder. The
  // first name above is two literals because a hex escape takes in every hex digit after it and
  // would swallow the "e" of "es".
  for (const std::string& name : names) std::ofstream(folder + "/" + name) << "dump of " << name;
  const std::map<std::string, std::string> before = Files(folder);
  ASSERT_EQ(before.size(), 6u + names.size());
  RunJob(3);
  ExpectReported();

  std::vector<SiteArchiveFile> backups;
  bool logs = false;
  // Backup files are collected whatever their state, so that a failed or extra one breaks the
  // count of one below; an index log archive counts only once it is closed.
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
  // Without the literal quoting style tar would print backslashes and bytes beyond ASCII as
  // escapes, and those names would not match the paths on disk.
  ASSERT_EQ(Run({"/usr/bin/tar", "--quoting-style=literal", "-tf",
                 Root() + "/media/" + std::to_string(backups[0].afileId) + ".tar"},
                &listed),
            0);
  for (const auto& [path, text] : before) {
    // Members are stored without the leading slash, so "/a/b.sql" is looked for as "a/b.sql". A
    // count of exactly 1 catches a dump that was left out as well as one archived twice.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), path.substr(1)), 1) << path;
  }
  ExpectTarListsEveryItem(backups[0].afileId);
  ExpectIndexLogsNameEveryItem();
  for (const SiteArchiveItem& item : items) {
    SCOPED_TRACE(item.path);
    // This has to be fatal: before.at() on the next line throws for a path the map does not hold.
    ASSERT_EQ(before.count(item.path), 1u);
    EXPECT_EQ(MediaBytes(backups[0].afileId, item.dataOffset, item.size), before.at(item.path));
    EXPECT_FALSE(std::filesystem::exists(item.path)) << "removed once on media";
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/sub")) << "folders stay";
}

TEST_F(FileBackupJobTest, ADumpTheAgentRemovedAfterTheScanIsLeftOutAndTheJobCompletes) {
  const std::string folder = Agent("m1", 3);
  ASSERT_FALSE(folder.empty());
  const std::map<std::string, std::string> before = Files(folder);
  // One item per archive file: while the first one's close is held, the
  // dumps listed after its item are not backed up yet. The host says what
  // it left out at level 1.
  SetSite("Backup", "ItemsPerArchiveFile", "1");
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();
  // The hold must be in place before the job is submitted, or the first archive file could close
  // and the job go on to the other dumps before one is unlinked.
  HoldArchiveFileCloses();
  Submit(3);
  std::string removed;
  // A fatal assertion inside the callback leaves only the callback, not the test body, so the
  // steps after it can still run with the failure already recorded.
  ASSERT_NE(HoldTheBackup(kJob,
                          [&] {
                            const std::string sweep = Mount("m1") + "/TX_APP_DUMPS/" + kBackupSet;
                            for (const auto& entry : std::filesystem::directory_iterator(sweep)) {
                              const std::string name = entry.path().filename().string();
                              // Collect files are told by prefix and suffix: rfind with position 0
                              // can match only at the start of the name.
                              if (name.rfind("collecttot", 0) != 0 || !name.ends_with(".txf"))
                                continue;
                              std::ifstream in(entry.path());
                              // Each matching line overwrites the one before, so the last listed
                              // dump is the one kept. Lines that are not the path of a dump found
                              // before the job are passed over.
                              for (std::string line; std::getline(in, line);)
                                if (before.count(line) != 0) removed = line;
                            }
                            ASSERT_FALSE(removed.empty()) << "a listed dump";
                            ASSERT_EQ(::unlink(removed.c_str()), 0) << removed;
                          }),
            0u);
  WaitForEnd();
  ExpectReported();

  EXPECT_NE(ServiceLogs().find("[" + removed + "] is gone since the scan; left out"),
            std::string::npos);
  std::map<std::string, std::string> onMedia;
  for (const SiteArchiveFile& file : Backups())
    for (const SiteArchiveItem& item : Items(file.afileId))
      onMedia[item.path] = MediaBytes(file.afileId, item.dataOffset, item.size);
  EXPECT_EQ(onMedia.count(removed), 0u);
  for (const auto& [path, text] : before) {
    if (path == removed) continue;
    SCOPED_TRACE(path);
    ASSERT_EQ(onMedia.count(path), 1u);
    EXPECT_EQ(onMedia.at(path), text);
    EXPECT_FALSE(std::filesystem::exists(path)) << "removed once on media";
  }
  // The dump removed was the last listed: the archive file begun for it
  // holds nothing and is not kept, and the job's index (its logs' streams,
  // its job-commit file) names no archive file but those on media.
  std::map<std::string, std::string> states;
  // The ids are kept as text because they are looked up below by what the regular expression cuts
  // out of paths and XML.
  for (const SiteArchiveFile& file : ArchiveFiles(kJob))
    if (file.name == "DBLOGBACKUP") states[std::to_string(file.afileId)] = file.state;
  EXPECT_EQ(std::count_if(states.begin(), states.end(),
                          [](const auto& s) { return s.second == "failed"; }),
            1)
      << ::testing::PrintToString(states);
  // An archive file id shows up in two forms: group 1 takes 17 from a path holding
  // "DBLOGBACKUP_17/", group 2 takes it from an element like <item v="17"/>. Just one group is set
  // in each match.
  const std::regex named("DBLOGBACKUP_([0-9]+)/|<item v=\"([0-9]+)\"/>");
  size_t names = 0;
  for (const SiteArchiveFile& archive : LogArchives(kJob))
    for (const auto& [path, text] : Unpacked(archive.afileId)) {
      // The job-commit file names archive files in its text, the other unpacked entries in their
      // paths.
      const std::string where = path.ends_with("JobCommit.xml") ? text : path;
      for (std::sregex_iterator it(where.begin(), where.end(), named), end; it != end; ++it) {
        const std::string id = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        // Looking up an id that is not among the job's backup files adds an empty state, which is
        // not "closed", so an unknown id fails here just as a failed one does.
        EXPECT_EQ(states[id], "closed") << path << " names archive file " << id;
        ++names;
      }
    }
  // Guards against the loop passing because nothing matched at all.
  EXPECT_GT(names, 0u);
}

TEST_F(FileBackupJobTest, MySqlDumpsReachMediaAndLoadIntoAFreshServer) {
  testsupport::MariaDbServer source;
  std::string error;
  ASSERT_TRUE(source.Start(error)) << error;
  std::string rows;
  // Builds the value list of one INSERT with 3000 rows: "(0,'n0')" first, then ",(1,'n1')" and so
  // on, with the comma put before every row but the first.
  for (int i = 0; i < 3000; ++i) rows += (i == 0 ? "(" : ",(") + std::to_string(i) + ",'n" + std::to_string(i) + "')";
  ASSERT_TRUE(source.Execute("CREATE DATABASE shop; CREATE TABLE shop.items(id INT PRIMARY KEY, "
                             "name TEXT); INSERT INTO shop.items VALUES " + rows + ";"
                             "CREATE DATABASE crm; CREATE TABLE crm.people(id INT PRIMARY KEY, "
                             "name TEXT); INSERT INTO crm.people VALUES " + rows + ";",
                             error))
      << error;
  std::vector<std::string> folders;
  // Ages are in seconds: five hours and ten minutes on m1, three hours on m2. The youngest folder
  // is below the two hours after which a folder may go whole, which is why its metadata is
  // expected to stay.
  for (const auto& [mount, age] :
       std::vector<std::pair<std::string, int>>{{"m1", 18000}, {"m2", 10800}, {"m1", 600}}) {
    folders.push_back(AgentFolder("mysql", mount, age, {"--socket", source.Socket()}));
    ASSERT_FALSE(folders.back().empty());
  }
  std::map<std::string, std::string> before;
  for (const std::string& folder : folders) {
    const std::map<std::string, std::string> files = Files(folder);
    before.insert(files.begin(), files.end());
  }
  for (const auto& [path, text] : before) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u)
        << path << ": the agent's copy is writable by others than its owner";
  }
  RunJob(104);
  ExpectReported();

  const std::vector<SiteArchiveFile> backups = Backups();
  // Three folders give two archive files, because both folders on m1 share that mount's collect
  // file.
  ASSERT_EQ(backups.size(), 2u) << "one per collect file";
  for (const SiteArchiveFile& file : backups) ExpectTarListsEveryItem(file.afileId);
  ExpectIndexLogsNameEveryItem();
  std::map<std::string, std::string> taken;  // path -> bytes taken back from media
  for (const SiteArchiveFile& file : backups)
    for (const SiteArchiveItem& item : Items(file.afileId))
      taken[item.path] = MediaBytes(file.afileId, item.dataOffset, item.size);
  for (const auto& [path, text] : before) {
    // The agent's ".xml" is not backed up for MySQL, so it is not looked for on media. The length
    // test comes first because size() - 4 would wrap round for a shorter path and make compare
    // throw.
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
    // The unnamed stream is flushed and closed at the end of this statement, so the client below
    // reads a complete file.
    std::ofstream(copy, std::ios::binary) << taken.at(path);
    ASSERT_TRUE(fresh.Execute("source " + copy, error)) << error;
  }
  for (const char* table : {"shop.items", "crm.people"}) {
    std::vector<std::string> want, got;
    // A result row carries the table's qualified name beside its checksum. Both servers use the
    // same names, so whole rows can be compared.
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
    // The same copy is reused for each binary log; truncating it keeps the tail of a longer one
    // from trailing a shorter one.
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.restart.empty() ? "no phase token" : row.restart);
    // Only the second row's job is created here; the first row runs under kJob as the fixture
    // leaves it.
    if (row.jobId != kJob) CreateJob(row.jobId, kToken);
    const std::string folder1 = Agent("m1", 3);
    const std::string folder2 = Agent("m2", 3);
    std::map<std::string, std::string> before = Files(folder1);
    const std::map<std::string, std::string> second = Files(folder2);
    before.insert(second.begin(), second.end());
    KillWhileWaitingForValidArchiveFiles(3, row.jobId, 2);
    // Submitting the same job id again is what makes this a resume. Only the restart token differs
    // between the rows.
    Submit(3, row.jobId, row.restart);
    WaitForEnd(row.jobId);

    ExpectReported(row.jobId);
    // One dump folder on each of two mounts gives two collect files, hence two archive files; a
    // backup repeated after the kill would raise the count.
    EXPECT_EQ(Backups(row.jobId).size(), 2u)
        << "one archive file per collect file, none backed up twice";
    ExpectIndexLogsNameEveryItem(row.jobId);  // the archive-index step completed
    for (const auto& [path, text] : before) {
      EXPECT_FALSE(std::filesystem::exists(path)) << path << " is on media and was removed";
    }
    // Restart information left behind on either mount would mean the resumed job had not finished
    // its cleanup there.
    EXPECT_TRUE(RestartInfos("m1", row.jobId).empty());
    EXPECT_TRUE(RestartInfos("m2", row.jobId).empty());
  }
}

TEST_F(FileBackupJobTest, TwoJobsOfOneBackupSetWhileTheAgentWritesDeleteOnlyWhatReachedMedia) {
  const std::string folder = Agent("m1", 3, "1800000000");
  std::map<std::string, std::string> written = Files(folder);
  CreateJob(kJob + 1, kToken);
  Submit(3, kJob);
  // The agent writes again while the first job may be at any stage, so either job may pick up
  // these dumps. The checks therefore pool what both jobs put on media.
  Agent("m1", 3, "1800000100");
  const std::map<std::string, std::string> more = Files(folder);
  // Dumps of the first round that are still there are seen a second time; insert keeps the entry
  // already held. The differing stamps give new names, so the two rounds make 6 + 6 = 12 paths.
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
    // A dump still on disk is no failure, since it may have been written too late for either job.
    // What must not happen is a missing dump without its bytes in a closed archive file.
    if (std::filesystem::exists(path)) continue;
    ASSERT_EQ(onMedia.count(path), 1u) << "deleted without being on media";
    EXPECT_EQ(onMedia.at(path), text);
  }
}

}  // namespace
