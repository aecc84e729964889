// Logs changed behind the sweep's back after their backup and before its
// retention, beside a log whose name is not UTF-8, and m2's sweep path moved
// away meanwhile (its collect file's turn not begun) and replaced by a link
// to a folder outside the mount paths that holds files of the names the job
// uses, through lm-host on both roads
// (m1's logs listed by loginfo.db rows, or by m1's directory): every log
// that left the sweep path is in a closed archive file of the job with the
// bytes it had and has one history row, every changed log stays with its
// new bytes and its .xml (its row unswept again), m2's log stays unreported
// in the folder scanned, nothing outside the mount paths is touched, the
// log names the path whose work was left and the job ends failed.
#include <gtest/gtest.h>

#include <filesystem>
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
using testsupport::FileChange;

namespace fs = std::filesystem;

// Whether m1's logs have loginfo.db rows.
class SweepChanged : public SweepSiteTest, public ::testing::WithParamInterface<bool> {};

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
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written

  HoldArchiveFileCloses();
  Submit(81);
  std::map<std::string, std::string> changedTo;
  // The sweep runs no archive-index step: it is held at the close of its
  // archive file, once every log was read.
  ASSERT_NE(HoldTheBackupAtItsClose(kJob, [&] {
    for (const auto& [bak, change] : changes) {
      testsupport::ChangeAfterBackup(bak, change);
      changedTo[bak] = Read(bak);
    }
    fs::rename(m2, moved);
    fs::create_directory_symlink(outside.Path(), m2);
  }), 0u);
  WaitForEnd();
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
      EXPECT_EQ(agentRows.at(name).first, 0) << "unswept again: the next sweep takes it";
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

INSTANTIATE_TEST_SUITE_P(Roads, SweepChanged, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LogInfoDb") : std::string("FilesOnly");
                         });

}  // namespace
}  // namespace sweephosttest
