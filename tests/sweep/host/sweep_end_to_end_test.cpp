// The SQL log sweep end to end: an archive request of kind 1, application
// type 81 through lm-host backs the agent's transaction-log backups up into
// one "DBLOGBACKUP" archive file per sweep path, delivers where each landed
// to the management server's history (played by site.db), and then deletes
// each swept pair or keeps it as a restore copy beside a fresh marker.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sweep_site.h"
#include "testsupport/wait_until.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::HasLine;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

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
    badXmlLsn_ = laid_.at(badXml_).firstLsn;
    laid_.erase(badXml_);
  }

  bool IsIn(const std::string& path, const std::string& mount) const {
    return path.rfind(SweepPath(mount) + "/", 0) == 0;
  }

  std::string oldCopy_;
  std::string oldCopyXml_;
  std::string notes_;
  std::string lone_;
  std::string badXml_;
  std::string badXmlLsn_;
};

TEST_F(SweepEndToEnd, SweptLogsReachMediaAndTheHistoryAndThenLeaveTheDisk) {
  LayOut();
  ASSERT_EQ(laid_.size(), 120u);
  // A database whose name is beyond ASCII (the host takes no locale).
  AddLogs({"m1"}, {"Kundendaten_\xC3\x9F"}, 1, 3);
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
  ExpectHistoryOfSweptLogs(before);
  size_t swept = 0;
  for (const auto& [bak, log] : laid_) {
    SCOPED_TRACE(bak);
    const bool keptForRestore = log.db == "HR" && IsIn(bak, "m2");
    EXPECT_FALSE(fs::exists(bak));
    if (keptForRestore) {
      ASSERT_TRUE(fs::exists(bak + ".txf")) << "kept as a restore copy";
      EXPECT_TRUE(Read(bak + ".txf") == before.at(bak));
      EXPECT_TRUE(Read(XmlOf(bak)) == before.at(XmlOf(bak))) << "its .xml unchanged";
    } else {
      EXPECT_FALSE(fs::exists(XmlOf(bak)));
      EXPECT_FALSE(fs::exists(bak + ".txf"));
    }
    ++swept;
  }
  EXPECT_EQ(rows.size(), swept) << "one row per swept log, no more";
  // A restore copy goes only while it is the file this machine recorded
  // when it made it; one no sweep of this machine made stays.
  EXPECT_TRUE(fs::exists(oldCopy_) && Read(oldCopy_) == before.at(oldCopy_))
      << "an old restore copy the machine has no record of stays";
  EXPECT_TRUE(fs::exists(oldCopyXml_));
  for (const std::string& path : {notes_, lone_, badXml_, XmlOf(badXml_)}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path)) << "untouched";
    EXPECT_TRUE(Read(path) == before.at(path));
  }
  for (const HistoryRow& row : History("Sales"))
    EXPECT_NE(row.firstLsn, badXmlLsn_) << "the bad .xml has no row";
  EXPECT_TRUE(fs::exists(SweepPath("m2") + "/hr_1.rmf")) << "a fresh marker stays";
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
  // Whatever left the disk as a .bak is in the history and on media.
  for (const auto& [path, bytes] : before) {
    if (!EndsWith(path, ".bak") || fs::exists(path) || fs::exists(path + ".txf")) continue;
    EXPECT_EQ(laid_.count(path), 1u) << path << " left the disk without being swept";
  }
}

TEST_F(SweepEndToEnd, ASweepFourDaysLaterDeletesTheStaleMarkerAndTheRestoreCopiesAndSweepsNewLogs) {
  LayOut();
  RunJob(81);
  ASSERT_EQ(CountLines(Journal(kJob), kDone), 1u);
  const std::map<std::string, LaidLog> first = laid_;
  AddLogs({"m1", "m2"}, {"HR", "Sales", "sales"}, 21, 10);
  const std::map<std::string, std::string> before = SweptFolders();
  SetSite("Platform", "WallClockOffsetSecs", "345600");
  RestartHost();
  CreateJob(kJob + 1, kToken);
  Submit(81, kJob + 1);
  WaitForEnd(kJob + 1);
  EXPECT_EQ(CountLines(Journal(kJob + 1), kDone), 1u);

  EXPECT_FALSE(fs::exists(SweepPath("m2") + "/hr_1.rmf")) << "the marker is stale now";
  const RowsByLog byLog = ByLog(History());
  for (const auto& [bak, log] : laid_) {
    SCOPED_TRACE(bak);
    EXPECT_FALSE(fs::exists(bak + ".txf")) << "no restore copy is left";
    EXPECT_FALSE(fs::exists(bak));
    EXPECT_FALSE(fs::exists(XmlOf(bak)));
    if (first.count(bak) == 0) ExpectSweptOnce(bak, before, byLog, kJob + 1);
  }
}

TEST_F(SweepEndToEnd, DuringALiveSyncEveryLogIsReportedAndNoneLeaves) {
  SetSite("MSSQLAgent", "HighAvailLiveSync", "true");
  LayOut();
  const std::map<std::string, std::string> before = SweptFolders();
  RunJob(81);
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u);
  const RowsByLog byLog = ByLog(History());
  for (const auto& [bak, log] : laid_) {
    ExpectSweptOnce(bak, before, byLog);
    EXPECT_TRUE(Read(bak) == before.at(bak)) << bak;
    EXPECT_TRUE(Read(XmlOf(bak)) == before.at(XmlOf(bak))) << bak;
    EXPECT_FALSE(fs::exists(bak + ".txf")) << bak;
  }
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
}

TEST_F(SweepEndToEnd, ARefusedUpdateFailsThePostBackupAndARestartAtItsPhaseFinishes) {
  SetSite("Testing", "RefuseSqlBackupUpdateFor", "Sales");
  LayOut();
  const std::map<std::string, std::string> before = SweptFolders();
  Submit(81);
  WaitForEnd();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_TRUE(HasLine(journal, "pending-cause code=0x0E0000D0"))
      << ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, "status status=2 for=1"), 1u) << ::testing::PrintToString(journal);
  const size_t archiveFiles = ArchiveFiles(kJob).size();
  {
    const RowsByLog byLog = ByLog(History());
    for (const auto& [bak, log] : laid_) {
      SCOPED_TRACE(bak);
      if (log.db == "HR") {
        ExpectSweptOnce(bak, before, byLog);
        EXPECT_FALSE(fs::exists(bak));
      } else {
        EXPECT_EQ(byLog.count({log.db, log.firstLsn}), 0u) << "not reported";
        EXPECT_TRUE(Read(bak) == before.at(bak)) << "still on disk";
        EXPECT_TRUE(Read(XmlOf(bak)) == before.at(XmlOf(bak)));
      }
    }
  }

  // The job manager resumes the failed job at its failed phase.
  SetSite("Testing", "RefuseSqlBackupUpdateFor", "");
  CreateJob(kJob, kToken);
  Submit(81, kJob, "phase_4");
  WaitForJournal(kJob, kDone);
  EXPECT_EQ(ArchiveFiles(kJob).size(), archiveFiles) << "no new archive file";
  const RowsByLog byLog = ByLog(History());
  for (const auto& [bak, log] : laid_) {
    ExpectSweptOnce(bak, before, byLog);  // HR is not reported again
    EXPECT_FALSE(fs::exists(bak)) << bak;
  }
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
}

// m1's collect file finishes its post-backup (its copy and metadata gone)
// while m2's fails on Sales: the restart at the post-backup finds only m2
// with work, and m2's collect file keeps its number, copy and metadata.
TEST_F(SweepEndToEnd, ARestartAfterOneCollectFileFinishedItsPostBackupCompletes) {
  SetSite("Testing", "RefuseSqlBackupUpdateFor", "Sales");
  AddLogs({"m1"}, {"HR"}, 1, 5);
  AddLogs({"m2"}, {"HR", "Sales"}, 1, 5);
  const std::map<std::string, std::string> before = SweptFolders();
  Submit(81);
  WaitForEnd();
  ASSERT_EQ(CountLines(Journal(kJob), "status status=2 for=1"), 1u)
      << ::testing::PrintToString(Journal(kJob));
  for (const auto& [bak, log] : laid_)
    EXPECT_EQ(fs::exists(bak), log.db == "Sales") << bak << ": only Sales waits";
  const size_t archiveFiles = ArchiveFiles(kJob).size();

  SetSite("Testing", "RefuseSqlBackupUpdateFor", "");
  CreateJob(kJob, kToken);
  const size_t failures = CountLines(Journal(kJob), "status status=2");
  Submit(81, kJob, "phase_4");
  testsupport::WaitUntil(
      [&] {
        const std::vector<std::string> journal = Journal(kJob);
        return CountLines(journal, kDone) + CountLines(journal, "status status=2") > failures;
      },
      testsupport::kWaitGuard, "the restarted job's end", std::chrono::milliseconds(100));
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  EXPECT_EQ(ArchiveFiles(kJob).size(), archiveFiles) << "no new archive file";
  const RowsByLog byLog = ByLog(History());
  for (const auto& [bak, log] : laid_) {
    ExpectSweptOnce(bak, before, byLog);
    EXPECT_FALSE(fs::exists(bak)) << bak;
  }
  EXPECT_EQ(History().size(), laid_.size()) << "one history row per log";
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
}

TEST_F(SweepEndToEnd, AHostKilledDuringTheBackupLeavesNoHistoryOfItsUnfinishedArchiveFile) {
  LayOut();
  const std::map<std::string, std::string> before = SweptFolders();
  Submit(81);
  const uint64_t unfinished = WaitForAnOpenArchiveFileWithMetadata();
  ASSERT_NE(unfinished, 0u);
  RestartHost(SIGKILL);
  for (const auto& [bak, log] : laid_) EXPECT_TRUE(fs::exists(bak)) << bak << " left too early";
  EXPECT_TRUE(History().empty());

  Submit(81, kJob, "phase_2");
  WaitForEnd();
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  const std::vector<HistoryRow> rows = History();
  for (const HistoryRow& row : rows) EXPECT_NE(row.afile, unfinished);
  ExpectHistoryOfSweptLogs(before);
  for (const auto& [bak, log] : laid_)
    EXPECT_TRUE(!fs::exists(bak) && (fs::exists(bak + ".txf") || !fs::exists(XmlOf(bak))))
        << bak << " ends swept";
}

// During a restore, a log whose restore copy's name the agent took already
// is not moved, and stays reported once: a second sweep does not back it
// up again.
TEST_F(SweepEndToEnd, ALogWhoseRestoreCopyNameIsTakenIsReportedOnce) {
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  Marker("m1", "hr_1", 600);
  const std::string taken = AddLog("m1", "HR", 1, 4096);
  AddLog("m1", "HR", 2, 4096);
  std::ofstream(taken + ".txf") << "the agent's own copy\n";
  std::map<std::string, std::string> before = SweptFolders();
  RunJob(81);
  ASSERT_EQ(CountLines(Journal(kJob), kDone), 1u);
  AddLog("m1", "HR", 3, 4096);
  before.merge(SweptFolders());
  CreateJob(kJob + 1, kToken);
  Submit(81, kJob + 1);
  WaitForEnd(kJob + 1);
  ASSERT_EQ(CountLines(Journal(kJob + 1), kDone), 1u);

  const std::vector<HistoryRow> history = History();
  EXPECT_EQ(history.size(), laid_.size()) << "one history row per log";
  const RowsByLog byLog = ByLog(history);
  ExpectSweptOnce(taken, before, byLog);
  EXPECT_EQ(Read(taken + ".txf"), "the agent's own copy\n");
  EXPECT_TRUE(fs::exists(taken) && fs::exists(XmlOf(taken))) << "kept while the restore runs";
  EXPECT_NE(ServiceLogs().find("Keeping [" + taken + "] and its xml: the name of its restore copy"),
            std::string::npos);
}

}  // namespace
}  // namespace sweephosttest
