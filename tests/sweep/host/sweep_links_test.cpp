// The SQL log sweep against links inside a mount path: with m1's
// "TX_APP_DUMPS", or its sweep path's own folder, a link to a folder outside
// every mount path, nothing outside is read, recorded, written or deleted
// (the outside folder is watched byte for byte), m1 is skipped with a line
// naming the link and m2's logs are swept as ever.
#include <gtest/gtest.h>

#include <filesystem>

#include "sweep_site.h"
#include "testsupport/file_text.h"
#include "testsupport/file_tree.h"
#include "testsupport/wait_until.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::HasLine;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;

namespace fs = std::filesystem;

class SweepLinks : public SweepSiteTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SweepLinks, ALinkInAMountPathTakesNothingOutsideAndTheRestIsSwept) {
  const std::string placement = GetParam();
  AddLogs({"m1", "m2"}, {"HR", "Sales"}, 1, 3);
  const std::string inside = Mount("m1") + "/" + placement;
  const std::string outside = Root() + "/outside";
  fs::rename(inside, outside);
  fs::create_directory_symlink(outside, inside);
  const std::string watched = Snapshot(outside);
  const std::map<std::string, std::string> before = LogFiles({"m2"});
  ASSERT_EQ(before.size(), 12u) << "six logs and their .xml";

  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  RunJob(81);
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, "status status=2"), 0u);
  EXPECT_EQ(Snapshot(outside), watched) << "nothing outside written or deleted";
  EXPECT_NE(ServiceLogs().find("[" + inside + "] is a symbolic link"), std::string::npos)
      << "a line names the link";
  for (const SiteArchiveFile& file : Backups())
    for (const SiteArchiveItem& item : Items(file.afileId))
      EXPECT_EQ(item.path.rfind(SweepPath("m2") + "/", 0), 0u) << item.path << ": not m2's";
  ExpectHistoryOfSweptLogs(before);
  size_t swept = 0;
  for (const auto& [path, text] : before) {
    if (!EndsWith(path, ".bak")) continue;
    EXPECT_FALSE(fs::exists(path)) << path << " swept";
    ++swept;
  }
  EXPECT_EQ(History().size(), swept) << "a history row for m2's logs only";
}

// The sweep path moved away once its logs are read and a link to an outside
// folder put in its place: the sweep writes, renames and removes none of its
// own files through the link (the outside folder holds files and a "meta"
// folder of the names the job uses and is watched with identities), reports
// and removes no log, says which path's work it left and ends failed.
class SweepSwap : public SweepSiteTest {};

TEST_F(SweepSwap, ASweepPathSwappedForALinkAfterTheBackupLeadsNothingThroughIt) {
  AddLogs({"m1"}, {"HR"}, 1, 2);
  const std::map<std::string, std::string> before = LogFiles({"m1"});
  ASSERT_EQ(before.size(), 4u) << "two logs and their .xml";
  const std::string sweepPath = fs::canonical(SweepPath("m1")).string();
  const std::string outside = Root() + "/outside";
  const std::string job = std::to_string(kJob);
  fs::create_directories(outside + "/meta/" + job + "-1");
  for (const std::string& name : {std::string("collecttot1.txf"), "collecttot1_" + job + ".txf",
                                  "collecttot_1_" + job + ".restartinfo", "meta/" + job + "-1/" + job + ".xml"})
    testsupport::WriteFileInPlace(outside + "/" + name, "the outside folder's own " + name);
  const std::map<std::string, std::string> watched = testsupport::WatchedTree(outside);
  const std::string moved = Root() + "/moved";

  HoldArchiveFileCloses();
  Submit(81);
  ASSERT_NE(HoldTheBackupAtItsClose(kJob,
                                    [&] {
                                      fs::rename(sweepPath, moved);
                                      fs::create_directory_symlink(outside, sweepPath);
                                    }),
            0u);
  WaitForEnd();

  EXPECT_EQ(testsupport::WatchedTree(outside), watched)
      << "nothing written, renamed or removed through the link";
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, "status status=2"), 1u) << ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, kDone), 0u);
  EXPECT_NE(ServiceLogs().find("Skipping the post-backup of sweep path [" + sweepPath + "]"),
            std::string::npos)
      << "the log says which path's work was left";
  EXPECT_TRUE(History().empty()) << "no log reported";
  for (const auto& [path, text] : before) {
    const std::string there = moved + path.substr(path.find("/SQL1") + 5);
    EXPECT_EQ(testsupport::ReadFile(there), text) << there << " stays";
  }
}

// The sweep path swapped once the post-backup's phase check has passed,
// while the management server holds the update: for a link to a watched
// folder, or a real folder put at the path, holding an old restore marker
// of the database and an .xml of the swept log's name. The retention
// reaches markers, logs and .xml through the folder the scan opened: the
// watched folder keeps both, and the log goes from the folder scanned,
// reported once.
class SweepSwapAtTheUpdate : public SweepSiteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SweepSwapAtTheUpdate, TheRetentionReachesNothingThroughTheNewPath) {
  const bool link = GetParam();
  AddLogs({"m1"}, {"HR"}, 1, 1);
  const std::string sweepPath = fs::canonical(SweepPath("m1")).string();
  const std::string watchedDir = Root() + "/watched";
  fs::create_directories(watchedDir);
  ASSERT_EQ(Run({LM_SIM_SQLAGENT, watchedDir, "marker", "hr_x", "--age", "400000"}), 0);
  testsupport::WriteFileInPlace(watchedDir + "/HR_log_backup_1.xml", "the watched folder's own");
  const std::map<std::string, std::string> watched = testsupport::WatchedTree(watchedDir);
  const std::string moved = Root() + "/moved";

  SetSite("Testing", "HoldSqlBackupUpdate", "1");
  Submit(81);
  testsupport::WaitUntil(
      [&] { return ServiceLogs().find("SQL backup update: the answer waits") != std::string::npos; },
      testsupport::kWaitGuard, "the update held", std::chrono::milliseconds(10));
  fs::rename(sweepPath, moved);
  if (link)
    fs::create_directory_symlink(watchedDir, sweepPath);
  else
    fs::rename(watchedDir, sweepPath);
  SetSite("Testing", "HoldSqlBackupUpdate", "");
  WaitForEnd();

  EXPECT_EQ(testsupport::WatchedTree(link ? watchedDir : sweepPath), watched)
      << "the old marker and the .xml stay";
  ASSERT_EQ(History().size(), 1u);
  EXPECT_FALSE(fs::exists(moved + "/HR_log_backup_1.bak")) << "swept from the folder scanned";
}

INSTANTIATE_TEST_SUITE_P(Swaps, SweepSwapAtTheUpdate, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ForALink")
                                             : std::string("ForAFolder");
                         });

INSTANTIATE_TEST_SUITE_P(Placements, SweepLinks,
                         ::testing::Values(std::string("TX_APP_DUMPS"),
                                           std::string("TX_APP_DUMPS/") + kSqlInstance),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "TX_APP_DUMPS" ? std::string("DumpFolder")
                                                               : std::string("SweepPathFolder");
                         });

}  // namespace
}  // namespace sweephosttest
