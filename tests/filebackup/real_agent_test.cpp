// Scans of what the database agents really leave: MySQL dumps and binary
// logs of a real server written by lm-sim-dbagent, and plain files, on two
// mount paths set with lm-site.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <sstream>

#include "filebackup_fixture.h"
#include "testsupport/mariadb_server.h"

namespace filebackuptest {
namespace {

// Has lm-sim-dbagent write backups onto two mount paths, scans them as a job, and checks the
// result against a separate listing made by find. SetUp registers the mount paths and creates the
// job, and Agent then fills the paths with files whose ages count back from kNow. Each test
// registers the client with the job's token, runs DoScan, and compares each record's collect file
// with what find lists under its sweep path. The journal belongs to the job, not to one scan, so
// its counts add up over scans that share the fixture.
class RealAgentTest : public FileBackupTest {
 protected:
  void SetUp() override {
    FileBackupTest::SetUp();
    for (const char* m : {"m1", "m2"}) {
      MakeDir(At("mnt/") + m);
      ASSERT_EQ(Run({LM_SITE_PROGRAM, "mount-path", Root(), "--app-id", "12", "--mover", "dm1",
                     "--path", At("mnt/") + m}),
                0);
    }
    // The token given here is the one the tests pass to RegisterClients.
    ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "create", Root(), "--id", std::to_string(kJob),
                   "--token", "tok", "--client", ClientName(), "--backupset", "bs"}),
              0);
  }
  void Agent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LM_SIM_DBAGENT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // The fixed --now makes an age a known time: --age 600 means kNow - 600, which the tests
    // compare exactly.
    argv.insert(argv.end(), {"--guid", kGuid, "--now", std::to_string(kNow)});
    ASSERT_EQ(Run(argv), 0) << Slurp(Root() + "/program.err");
  }
  // What find lists under sweep (extra conditions after the path), sorted.
  std::vector<std::string> Find(const std::vector<std::string>& conditions) {
    std::vector<std::string> argv{"/usr/bin/find"};
    argv.insert(argv.end(), conditions.begin(), conditions.end());
    std::vector<std::string> lines;
    EXPECT_EQ(Run(argv, &lines), 0);
    // find lists in directory order, so both sides of a comparison are sorted.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // Repeated lines are kept, so a file listed twice in a collect file fails the comparison. Empty
  // text gives no lines at all.
  static std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static uint64_t Bytes(const std::vector<std::string>& paths) {
    uint64_t sum = 0;
    for (const std::string& p : paths) sum += std::filesystem::file_size(p);
    return sum;
  }
  // The journal's counts of one kind, added up ("count=N flag=0").
  uint64_t JournalSum(const std::string& kind) {
    uint64_t sum = 0;
    // For "count=12 flag=0" the text after the first '=' is "12 flag=0", and stoull stops at the
    // blank, giving 12.
    for (const std::string& detail : Journal(kind))
      sum += std::stoull(detail.substr(detail.find('=') + 1));
    return sum;
  }
  // Checks the scan of every record against find's list, the journal, the
  // job results and the restart information read back.
  void ExpectScanMatches(TestJob& job, const std::vector<std::string>& conditions) {
    std::vector<std::string> all;
    for (const I2::DbLogsBkpCollectFileInfo& record : job.Records()) {
      std::vector<std::string> argv{record.sweepPath};
      argv.insert(argv.end(), conditions.begin(), conditions.end());
      const std::vector<std::string> listed = Find(argv);
      // Without this, an empty collect file would match an empty listing and the test would prove
      // nothing.
      EXPECT_FALSE(listed.empty());
      EXPECT_EQ(SortedLines(Slurp(record.collectFile)), listed) << record.sweepPath;
      all.insert(all.end(), listed.begin(), listed.end());
      // The copy in the job results goes by the collect file's bare name and must equal it byte
      // for byte.
      EXPECT_EQ(Slurp(MachineDir() + "/JobResults/77/" +
                      std::filesystem::path(record.collectFile).filename().string()),
                Slurp(record.collectFile));
      job.saveRestartInfo(record, I2::BackupFilesInLogManager::PHASE_ARCHIVE_INDEX);
      // A fresh record that shares only the paths and the number, so its times and text must come
      // from the saved restart information.
      I2::DbLogsBkpCollectFileInfo readBack(record.collectFile, record.sweepPath, 0, record.number);
      job.parseCollectFileRestartInfoFileAndPopulateOffset(readBack);
      ASSERT_NE(readBack.scanHandler, nullptr);
      EXPECT_EQ(readBack.scanHandler->earliestTime, record.scanHandler->earliestTime);
      EXPECT_EQ(readBack.scanHandler->latestTime, record.scanHandler->latestTime);
      EXPECT_EQ(readBack.scanHandler->toString(), record.scanHandler->toString());
    }
    // Compares totals over all records, so this holds only while the job has journaled a single
    // scan.
    EXPECT_EQ(JournalSum("files-to-transfer"), all.size());
    EXPECT_EQ(JournalSum("bytes-to-transfer"), Bytes(all));
  }
};

TEST_F(RealAgentTest, MySqlDumpsOfARealServer) {
  testsupport::MariaDbServer server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  ASSERT_TRUE(server.Execute("CREATE DATABASE shop; CREATE TABLE shop.items(id INT PRIMARY KEY, "
                             "name TEXT); INSERT INTO shop.items VALUES (1, 'pen'), (2, 'ink');"
                             "CREATE DATABASE crm; CREATE TABLE crm.people(id INT); "
                             "INSERT INTO crm.people VALUES (7);",
                             error))
      << error;
  // m1 gets an old dump here and a young one below, so a single sweep path holds both a folder to
  // keep and one not to keep.
  Agent({"mysql", "--mount", At("mnt/m1"), "--socket", server.Socket(), "--age", "18000"});
  ASSERT_TRUE(server.Execute("INSERT INTO shop.items VALUES (3, 'cap');", error)) << error;
  Agent({"mysql", "--mount", At("mnt/m2"), "--socket", server.Socket(), "--age", "10800"});
  ASSERT_TRUE(server.Execute("INSERT INTO crm.people VALUES (8);", error)) << error;
  Agent({"mysql", "--mount", At("mnt/m1"), "--socket", server.Socket(), "--age", "600"});
  server.Stop();
  auto job = Job(104);
  ASSERT_TRUE(job->RegisterClients("tok"));
  CZuError err = job->DoScan();
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // Must stop the test on failure, as both records are taken by index next.
  ASSERT_EQ(job->Records().size(), 2u);
  const I2::DbLogsBkpCollectFileInfo& m1 = job->Records()[0];
  const I2::DbLogsBkpCollectFileInfo& m2 = job->Records()[1];
  EXPECT_EQ(m1.sweepPath, SweepPath(At("mnt/m1")));
  // The older of m1's two dumps sets the earliest time: of ages 18000 and 600, it is kNow - 18000.
  EXPECT_EQ(m1.scanHandler->earliestTime, kNow - 18000);
  EXPECT_EQ(m2.scanHandler->earliestTime, kNow - 10800);
  // Folders are named by their time; the one 600 seconds old is kept, the one 18000 seconds old is
  // not.
  EXPECT_TRUE(m1.scanHandler->keptDirectories->contains(m1.sweepPath + "/" +
                                                        std::to_string(kNow - 600)));
  EXPECT_FALSE(m1.scanHandler->keptDirectories->contains(m1.sweepPath + "/" +
                                                         std::to_string(kNow - 18000)));
  // The slash and the line end pin the whole file name, so a name merely ending in "shop.sql"
  // would not match.
  EXPECT_NE(Slurp(m1.collectFile).find("/shop.sql\n"), std::string::npos);
  EXPECT_NE(Slurp(m2.collectFile).find("/binlog."), std::string::npos);
  // Depth 2 takes files inside the folders of the sweep path and passes over those lying directly
  // in it.
  ExpectScanMatches(*job, {"-mindepth", "2", "-type", "f", "!", "-name", "*.tmp", "!", "-name",
                           "*.xml"});
}

TEST_F(RealAgentTest, PlainFilesOfTheAgents) {
  for (const int type : {3, 135}) {
    // Both types use the same mount paths, so the first type's files must go before the second is
    // written. On the first turn there may be nothing to remove, which is no error.
    std::filesystem::remove_all(At("mnt/m1/TX_APP_DUMPS"));
    std::filesystem::remove_all(At("mnt/m2/TX_APP_DUMPS"));
    std::filesystem::remove_all(MachineDir() + "/JobResults");
    Agent({"files", "--mount", At("mnt/m1"), "--type", std::to_string(type), "--age", "100"});
    Agent({"files", "--mount", At("mnt/m2"), "--type", std::to_string(type), "--count", "3"});
    auto job = Job(type);
    ASSERT_TRUE(job->RegisterClients("tok"));
    // The journal still holds the previous type's counts, so only the growth across DoScan is
    // compared.
    const uint64_t filesBefore = JournalSum("files-to-transfer");
    const uint64_t bytesBefore = JournalSum("bytes-to-transfer");
    CZuError err = job->DoScan();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(job->Records().size(), 2u);
    EXPECT_EQ(job->Records()[0].scanHandler->earliestTime, kNow - 100 - 5);
    EXPECT_EQ(job->Records()[1].scanHandler->latestTime, kNow);
    uint64_t files = 0, bytes = 0;
    std::vector<std::string> all;
    for (const I2::DbLogsBkpCollectFileInfo& record : job->Records()) {
      // No depth limit here, so the scan's own collect files have to be left out by name.
      const std::vector<std::string> listed =
          Find({record.sweepPath, "-type", "f", "!", "-name", "*.tmp", "!", "-name", "*.xml", "!",
                "-name", "collecttot*"});
      EXPECT_EQ(SortedLines(Slurp(record.collectFile)), listed) << type;
      files += listed.size();
      bytes += Bytes(listed);
    }
    EXPECT_EQ(JournalSum("files-to-transfer") - filesBefore, files) << type;
    EXPECT_EQ(JournalSum("bytes-to-transfer") - bytesBefore, bytes) << type;
  }
  std::vector<std::string> shown;
  ASSERT_EQ(Run({LM_SIM_JOBMGR_PROGRAM, "show", Root(), "--id", std::to_string(kJob)}, &shown), 0);
  // Two types times two sweep paths make four journal entries.
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [](const std::string& line) {
                            return line.find(" files-to-transfer count=") != std::string::npos;
                          }),
            4);
}

}  // namespace
}  // namespace filebackuptest
