// The SQL log sweep end to end: an archive request of kind 1, application
// type 81 through lm-host backs the agent's transaction-log backups up into
// one "DBLOGBACKUP" archive file per sweep path, delivers where each landed
// to the management server's history (played by site.db), and then deletes
// each swept pair or keeps it as a restore copy beside a fresh marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sweep_site.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::HasLine;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;

namespace fs = std::filesystem;

class SweepEndToEnd : public SweepSiteTest {
 protected:
  // The main layout: 20 logs of HR, Sales and sales in each sweep path, a
  // fresh marker of HR in m2, an old restore copy of Sales in m1, a file
  // that is no log, a log without its .xml and one with a bad .xml.
  void LayOut() {
    AddLogs({"m1", "m2"}, {"HR", "Sales", "sales"}, 1, 20);
    Marker("m2", "hr_1", 600);
    const std::string copy = AddLog("m1", "Sales", 0, 4096);
    laid_.erase(copy);
    fs::rename(copy, copy + ".txf");
    oldCopy_ = copy + ".txf";
    oldCopyXml_ = SweepPath("m1") + "/Sales_log_backup_0.xml";
    notes_ = SweepPath("m1") + "/notes.txt";
    std::ofstream(notes_) << "not a log\n";
    lone_ = SweepPath("m2") + "/HR_log_backup_900.bak";
    std::ofstream(lone_) << "a log without its .xml\n";
    badXml_ = AddLog("m2", "Sales", 901, 4096, {"--bad-xml", "checkpoint_lsn"});
    laid_.erase(badXml_);
  }

  static std::string XmlOf(const std::string& bak) {
    return bak.substr(0, bak.size() - 4) + ".xml";
  }
  bool IsIn(const std::string& path, const std::string& mount) const {
    return path.rfind(SweepPath(mount) + "/", 0) == 0;
  }

  // Every log of laid_ that left the disk has one history row of this job
  // with its LSNs, and its bytes lie at the row's offset on media; a log
  // still on disk (or kept as a restore copy) has none when kept is false.
  void ExpectHistoryOfSweptLogs(const std::map<std::string, std::string>& before,
                                const std::vector<HistoryRow>& rows, uint64_t jobId = kJob) {
    std::map<uint64_t, SiteArchiveFile> backups;
    for (const SiteArchiveFile& file : Backups(jobId)) backups[file.afileId] = file;
    std::map<std::pair<std::string, std::string>, std::vector<HistoryRow>> byLog;
    for (const HistoryRow& row : rows) byLog[{row.db, row.firstLsn}].push_back(row);
    for (const auto& [bak, log] : laid_) {
      SCOPED_TRACE(bak);
      if (fs::exists(bak)) continue;
      const auto found = byLog.find({log.db, log.firstLsn});
      ASSERT_NE(found, byLog.end()) << "a log that left the disk has a history row";
      ASSERT_EQ(found->second.size(), 1u);
      const HistoryRow& row = found->second.front();
      EXPECT_EQ(row.instance, kInstance);
      EXPECT_EQ(row.lastLsn, log.lastLsn);
      EXPECT_EQ(row.job, jobId);
      EXPECT_EQ(row.app, 7u);
      EXPECT_EQ(row.installation, 2u);
      ASSERT_EQ(backups.count(row.afile), 1u) << "a closed archive file of the job";
      EXPECT_EQ(row.group, backups.at(row.afile).groupNumber);
      ASSERT_EQ(before.count(bak), 1u);
      EXPECT_EQ(MediaBytes(row.afile, row.offset, before.at(bak).size()), before.at(bak))
          << "the log's bytes at its offset";
    }
  }

  std::string oldCopy_;
  std::string oldCopyXml_;
  std::string notes_;
  std::string lone_;
  std::string badXml_;
};

TEST_F(SweepEndToEnd, SweptLogsReachMediaAndTheHistoryAndThenLeaveTheDisk) {
  LayOut();
  ASSERT_EQ(laid_.size(), 120u);
  const std::map<std::string, std::string> before = SweptFolders();
  RunJob(81);

  const std::vector<std::string> journal = Journal(kJob);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(HasLine(journal, "register backup-job client")) << text;
  EXPECT_TRUE(HasLine(journal, "register job-control client")) << text;
  EXPECT_EQ(CountLines(journal, kDone), 1u) << text;
  EXPECT_EQ(CountLines(journal, "status status=2"), 0u) << text;
  EXPECT_TRUE(HasLine(journal, "finished")) << text;

  const std::vector<SiteArchiveFile> backups = Backups();
  ASSERT_EQ(backups.size(), 2u) << "one closed archive file per sweep path";
  for (const SiteArchiveFile& file : backups) ExpectTarListsEveryItem(file.afileId);

  const std::vector<HistoryRow> rows = History();
  ExpectHistoryOfSweptLogs(before, rows);
  size_t swept = 0;
  for (const auto& [bak, log] : laid_) {
    SCOPED_TRACE(bak);
    const bool keptForRestore = log.db == "HR" && IsIn(bak, "m2");
    EXPECT_FALSE(fs::exists(bak));
    if (keptForRestore) {
      ASSERT_TRUE(fs::exists(bak + ".txf")) << "kept as a restore copy";
      EXPECT_EQ(Read(bak + ".txf"), before.at(bak));
      EXPECT_EQ(Read(XmlOf(bak)), before.at(XmlOf(bak))) << "its .xml unchanged";
    } else {
      EXPECT_FALSE(fs::exists(XmlOf(bak)));
      EXPECT_FALSE(fs::exists(bak + ".txf"));
    }
    ++swept;
  }
  EXPECT_EQ(rows.size(), swept) << "one row per swept log, no more";
  EXPECT_FALSE(fs::exists(oldCopy_)) << "an old restore copy without a marker goes";
  EXPECT_FALSE(fs::exists(oldCopyXml_));
  for (const std::string& path : {notes_, lone_, badXml_, XmlOf(badXml_)}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path)) << "untouched";
    EXPECT_EQ(Read(path), before.at(path));
  }
  for (const HistoryRow& row : History("Sales"))
    EXPECT_NE(row.firstLsn, std::to_string(2000000 + 901 * 100)) << "the bad .xml has no row";
  EXPECT_TRUE(fs::exists(SweepPath("m2") + "/hr_1.rmf")) << "a fresh marker stays";
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
  // Whatever left the disk as a .bak is in the history and on media.
  for (const auto& [path, bytes] : before) {
    if (!EndsWith(path, ".bak") || fs::exists(path) || fs::exists(path + ".txf")) continue;
    EXPECT_EQ(laid_.count(path), 1u) << path << " left the disk without being swept";
  }
}

}  // namespace
}  // namespace sweephosttest
