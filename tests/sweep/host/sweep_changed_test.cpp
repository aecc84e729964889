// Logs changed behind the sweep's back after their backup and before its
// retention, beside a log whose name is not UTF-8, and m2's sweep path moved
// away meanwhile (its collect file's turn not begun) and replaced by a link
// to a folder outside the mount paths that holds files of the names the job
// uses, through lm-host on both roads
// (m1's logs listed by loginfo.db rows, or by m1's directory): every log
// that left the sweep path is in a closed archive file of the job with the
// bytes it had and has one history row, every changed log stays with its
// new bytes and its .xml (its row still swept), m2's log stays unreported
// in the folder scanned, nothing outside the mount paths is touched, the
// log names the path whose work was left and the job ends failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sweep_site.h"
#include "testsupport/changed_file.h"
#include "testsupport/watched_folder.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::HasLine;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;
using testsupport::FileChange;

namespace fs = std::filesystem;

// Whether m1's logs have loginfo.db rows.
class SweepChanged : public SweepSiteTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Runs job kJob (level-1 lines written), making the changes, and then
  // alsoHeld, once the backup has read every log (the sweep runs no
  // archive-index step: it is held at the close of its archive file): the
  // changed logs' new bytes.
  std::map<std::string, std::string> SweepChangingAtTheBackup(
      const std::map<std::string, FileChange>& changes,
      const std::function<void()>& alsoHeld = [] {}) {
    SetSite("Platform", "DebugLevel", "1");
    RestartHost();
    HoldArchiveFileCloses();
    Submit(81);
    std::map<std::string, std::string> changedTo;
    EXPECT_NE(HoldTheBackupAtItsClose(kJob, [&] {
      for (const auto& [bak, change] : changes) {
        testsupport::ChangeAfterBackup(bak, change);
        changedTo[bak] = Read(bak);
      }
      alsoHeld();
    }), 0u);
    WaitForEnd();
    return changedTo;
  }
};

TEST_P(SweepChanged, LogsChangedAfterTheirBackupStayWithTheirXmlAndWhatLeftIsOnMedia) {
  const bool rows = GetParam();
  if (rows) {
    ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  }
  std::vector<std::string> m1;
  for (int n = 1; n <= 6; ++n) m1.push_back(AddLog("m1", "HR", n, 4096 + 512 * n, {}, rows));
  m1.push_back(AddLog("m1", "HR", 7, 3000, {}, rows, "HR_log_backup_\xFF\xFE.bak"));
  const std::string m2Log = AddLog("m2", "Sales", 1, 8192);
  const std::map<std::string, FileChange> changes = {{m1[1], FileChange::kRenameOver},
                                                     {m1[2], FileChange::kRewriteInPlace},
                                                     {m1[3], FileChange::kTruncate}};
  const std::map<std::string, std::string> before = SweptFolders();
  const std::string m2 = SweepPath("m2");
  const std::string m2Named = fs::canonical(m2).string();
  const std::string moved = Root() + "/moved";
  testsupport::WatchedFolder outside(Root() + "/outside", testsupport::JobFileNames(kJob));
  const std::map<std::string, std::string> changedTo = SweepChangingAtTheBackup(changes, [&] {
    fs::rename(m2, moved);
    fs::create_directory_symlink(outside.Path(), m2);
  });
  const std::vector<std::string> journal = Journal(kJob);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(HasLine(journal, "register backup-job client")) << text;
  EXPECT_EQ(CountLines(journal, kDone), 0u) << text;
  EXPECT_EQ(CountLines(journal, "status status=2"), 1u) << text;
  const std::vector<std::string> seen = outside.Seen();
  EXPECT_TRUE(seen.empty()) << "outside the mount paths: " << ::testing::PrintToString(seen);

  for (const SiteArchiveFile& file : Backups()) ExpectTarListsEveryItem(file.afileId);
  const RowsByLog byLog = ByLog(History());
  EXPECT_EQ(History().size(), laid_.size() - 1) << "one history row per log but m2's";
  const std::map<std::string, std::pair<int, int>> agentRows =
      rows ? AgentRows("m1") : std::map<std::string, std::pair<int, int>>{};
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find(" of sweep path [" + m2Named + "] and the rest of its work"),
            std::string::npos)
      << "the log says which path's work was left";
  for (const std::string& file : {m2Log, XmlOf(m2Log)})
    EXPECT_TRUE(Read(moved + file.substr(m2.size())) == before.at(file))
        << file << " stays in the folder scanned";
  for (const auto& [bak, log] : laid_) {
    SCOPED_TRACE(bak);
    if (bak == m2Log) {
      EXPECT_EQ(byLog.count({log.db, log.firstLsn}), 0u) << "not reported";
      continue;
    }
    ExpectSweptOnce(bak, before, byLog);  // the bytes it had at its backup
    const std::string name = fs::path(bak).filename().string();
    const auto changed = changes.find(bak);
    if (changed == changes.end()) {
      EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak)) || fs::exists(bak + ".txf"));
      EXPECT_EQ(agentRows.count(name), 0u) << "its row went with its files";
      continue;
    }
    SCOPED_TRACE(testsupport::FileChangeName(changed->second));
    ASSERT_TRUE(fs::exists(bak)) << "changed after its backup: it stays";
    EXPECT_TRUE(Read(bak) == changedTo.at(bak)) << "with its new bytes";
    EXPECT_TRUE(Read(XmlOf(bak)) == before.at(XmlOf(bak))) << "and its .xml";
    EXPECT_FALSE(fs::exists(bak + ".txf"));
    EXPECT_NE(logs.find("Keeping [" + bak + "] and its xml: it changed after its backup"),
              std::string::npos);
    if (rows) {
      ASSERT_EQ(agentRows.count(name), 1u);
      EXPECT_EQ(agentRows.at(name).first, 1) << "still swept: its LSN range was reported";
    }
  }
  if (rows) {
    std::vector<std::string> check;
    ASSERT_EQ(SqlAgent("m1", {"check"}, &check), 0);
    EXPECT_EQ(check, std::vector<std::string>{"integrity ok"});
  }
  EXPECT_EQ(JobLeftovers("m1"), std::vector<std::string>{SweepPath("m1") + "/collecttot_1_" +
                                                          std::to_string(kJob) + ".restartinfo"})
      << "only the failed job's restart information";
}

// The same three changes, then two more sweeps: each log's LSN range has
// one history row, pointing at the bytes first swept, and the changed logs
// stay on disk with their .xml (and swept row), named at level 1; then one
// gets its bytes of the backup back and goes, and one the agent writes
// again with a new description is swept as a new log.
TEST_P(SweepChanged, AChangedLogIsReportedOnceUntilTheAgentDescribesItAnew) {
  const bool rows = GetParam();
  if (rows) {
    ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  }
  std::vector<std::string> m1;
  for (int n = 1; n <= 4; ++n) m1.push_back(AddLog("m1", "HR", n, 4096 + 512 * n, {}, rows));
  const std::map<std::string, FileChange> changes = {{m1[0], FileChange::kRenameOver},
                                                     {m1[1], FileChange::kRewriteInPlace},
                                                     {m1[2], FileChange::kTruncate}};
  const std::map<std::string, std::string> before = SweptFolders();
  const std::map<std::string, LaidLog> first = laid_;
  const std::map<std::string, std::string> changedTo = SweepChangingAtTheBackup(changes);
  for (const uint64_t job : {kJob + 1, kJob + 2}) {
    CreateJob(job, kToken);
    Submit(81, job);
    WaitForEnd(job);
    EXPECT_EQ(CountLines(Journal(job), "status status=2"), 0u) << job;
  }
  // The LSN range of a log has one row, of the job that first swept it.
  auto expectFirstRows = [&] {
    const RowsByLog byLog = ByLog(History());
    for (const auto& [bak, log] : first) {
      SCOPED_TRACE(bak);
      const auto found = byLog.find({log.db, log.firstLsn});
      ASSERT_NE(found, byLog.end());
      ASSERT_EQ(found->second.size(), 1u) << "one history row per LSN range";
      EXPECT_EQ(found->second.front().job, kJob);
      EXPECT_TRUE(MediaBytes(found->second.front().afile, found->second.front().offset,
                             before.at(bak).size()) == before.at(bak))
          << "the bytes first swept";
    }
  };
  expectFirstRows();
  EXPECT_EQ(History().size(), m1.size());
  const std::string logs = ServiceLogs();
  for (const auto& [bak, change] : changes) {
    SCOPED_TRACE(bak + ": " + testsupport::FileChangeName(change));
    ASSERT_TRUE(fs::exists(bak)) << "changed after its backup: it stays";
    EXPECT_TRUE(Read(bak) == changedTo.at(bak));
    EXPECT_TRUE(Read(XmlOf(bak)) == before.at(XmlOf(bak)));
    EXPECT_NE(logs.find(rows ? "[" + bak + "] changed after its backup: it stays"
                             : "Skipping collect add of [" + bak + "]: it changed after its sweep"),
              std::string::npos)
        << "named at level 1";
    if (rows) {
      EXPECT_EQ(AgentRows("m1").at(fs::path(bak).filename().string()).first, 1)
          << "its row stays swept";
    }
  }
  EXPECT_FALSE(fs::exists(m1[3])) << "the untouched log went";

  // m1[1] holds the bytes of its backup again; the agent writes m1[2] anew.
  std::ofstream(m1[1], std::ios::binary | std::ios::trunc) << before.at(m1[1]);
  AddLog("m1", "HR", 3, 9000, {}, rows);
  const std::map<std::string, std::string> again = SweptFolders();
  CreateJob(kJob + 3, kToken);
  Submit(81, kJob + 3);
  WaitForEnd(kJob + 3);
  EXPECT_EQ(CountLines(Journal(kJob + 3), kDone), 1u);
  expectFirstRows();
  const RowsByLog byLog = ByLog(History());
  ExpectSweptOnce(m1[2], again, byLog, kJob + 3);  // its new LSN range
  EXPECT_EQ(History().size(), m1.size() + 1);
  EXPECT_FALSE(fs::exists(m1[1]) || fs::exists(XmlOf(m1[1]))) << "went as the log backed up";
  EXPECT_FALSE(fs::exists(m1[2]) || fs::exists(XmlOf(m1[2]))) << "swept as a new log";
  EXPECT_TRUE(fs::exists(m1[0]) && Read(m1[0]) == changedTo.at(m1[0]) &&
              fs::exists(XmlOf(m1[0])))
      << "still changed: it stays";
  if (rows) {
    const auto agentRows = AgentRows("m1");
    EXPECT_EQ(agentRows.size(), 1u) << ::testing::PrintToString(agentRows);
    std::vector<std::string> check;
    ASSERT_EQ(SqlAgent("m1", {"check"}, &check), 0);
    EXPECT_EQ(check, std::vector<std::string>{"integrity ok"});
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SweepChanged, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LogInfoDb") : std::string("FilesOnly");
                         });

}  // namespace
}  // namespace sweephosttest
