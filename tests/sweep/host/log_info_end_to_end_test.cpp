// The sweep where the agent keeps loginfo.db, end to end through lm-host:
// the rows list what is swept, the swept rows are marked, and swept logs
// unreferenced or past their shelf life leave the disk with their rows,
// while the agent goes on writing under its lock. A sweep path without
// loginfo.db beside it is swept by its directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "sweep_site.h"
#include "testsupport/wait_until.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

class LogInfoSweepEndToEnd : public SweepSiteTest {
 protected:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string Name(const std::string& bak) const { return fs::path(bak).filename().string(); }

  // M1 (with loginfo.db): 200 logs of HR, Sales and sales with rows, of
  // which 20 referenced a day ago and 10 referenced four days ago; 5 rows
  // whose .xml is missing; 10 rows an earlier sweep left swept with their
  // files. M2 (without loginfo.db): 40 logs.
  void LayOut() {
    ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
    OpenBatch();
    const char* dbs[] = {"HR", "Sales", "sales"};
    // File names are unique without regard to case in the agent's table.
    for (int k = 0; k < 200; ++k)
      main_.push_back(AddLog("m1", dbs[k % 3], k + 1, 4096 + k * 37, {}, true));
    for (int k = 0; k < 20; ++k) {
      referenced_.insert(main_[k]);
      ASSERT_EQ(SqlAgent("m1", {"set-ref", Name(main_[k]), "2", std::to_string(Now() - kDay)}),
                0);
    }
    for (int k = 20; k < 30; ++k)
      ASSERT_EQ(
          SqlAgent("m1", {"set-ref", Name(main_[k]), "1", std::to_string(Now() - 4 * kDay)}), 0);
    for (int n = 500; n < 505; ++n) {
      const std::string bak = AddLog("m1", "HR", n, 4096, {"--no-xml"}, true);
      laid_.erase(bak);
      noXml_.push_back(bak);
    }
    for (int n = 600; n < 610; ++n) {
      const std::string bak = AddLog("m1", "Sales", n, 4096);
      laid_.erase(bak);
      ASSERT_EQ(SqlAgent("m1", {"add-row", Name(bak), "--swept", "1"}), 0);
      earlier_.push_back(bak);
    }
    for (int k = 0; k < 40; ++k) m2_.push_back(AddLog("m2", k % 2 ? "HR" : "Sales", k + 1, 4096));
    RunBatch();
  }

  std::vector<std::string> main_;
  std::set<std::string> referenced_;
  std::vector<std::string> noXml_;
  std::vector<std::string> earlier_;
  std::vector<std::string> m2_;
};

TEST_F(LogInfoSweepEndToEnd, TheRowsDecideWhatIsSweptAndWhatLeavesTheDisk) {
  LayOut();
  const std::map<std::string, std::string> before = SweptFolders();
  Submit(81);
  // A second agent process writes logs under its lock while the job runs.
  std::vector<std::string> concurrent;
  std::thread agent([&] {
    for (int n = 700; n < 720; ++n) concurrent.push_back(AddLog("m1", "HR", n, 4096, {}, true));
  });
  WaitForEnd();
  agent.join();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, "status status=2"), 0u) << ::testing::PrintToString(journal);

  const RowsByLog byLog = ByLog(History());
  const auto rows = AgentRows("m1");
  for (const std::string& bak : main_) {
    SCOPED_TRACE(bak);
    ExpectSweptOnce(bak, before, byLog);
    if (referenced_.count(bak) != 0) {
      EXPECT_TRUE(fs::exists(bak) && fs::exists(XmlOf(bak))) << "referenced: kept";
      ASSERT_EQ(rows.count(Name(bak)), 1u);
      EXPECT_EQ(rows.at(Name(bak)), std::make_pair(1, 2)) << "swept, still referenced";
    } else {
      EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak)));
      EXPECT_EQ(rows.count(Name(bak)), 0u);
    }
  }
  // Rows an earlier sweep left swept whose files no sweep of this machine
  // recorded: the files stay and the rows are unswept, so that the next
  // sweep backs them up as new logs.
  for (const std::string& bak : earlier_) {
    SCOPED_TRACE(bak);
    EXPECT_TRUE(fs::exists(bak) && Read(bak) == before.at(bak));
    EXPECT_TRUE(fs::exists(XmlOf(bak)));
    ASSERT_EQ(rows.count(Name(bak)), 1u);
    EXPECT_EQ(rows.at(Name(bak)).first, 0) << "unswept";
  }
  for (const std::string& bak : noXml_) {
    SCOPED_TRACE(bak);
    EXPECT_TRUE(Read(bak) == before.at(bak)) << "untouched";
    ASSERT_EQ(rows.count(Name(bak)), 1u);
    EXPECT_EQ(rows.at(Name(bak)).first, 0) << "unswept";
  }
  for (const std::string& bak : m2_) {
    SCOPED_TRACE(bak);
    ExpectSweptOnce(bak, before, byLog);
    EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak)));
  }
  size_t concurrentSwept = 0;
  for (const std::string& bak : concurrent) {
    SCOPED_TRACE(bak);
    const LaidLog& log = laid_.at(bak);
    if (byLog.count({log.db, log.firstLsn}) != 0) {
      ++concurrentSwept;
      EXPECT_TRUE(rows.count(Name(bak)) == 0 || rows.at(Name(bak)).first == 1);
    } else {
      EXPECT_TRUE(fs::exists(bak) && fs::exists(XmlOf(bak))) << "no unswept log is deleted";
      ASSERT_EQ(rows.count(Name(bak)), 1u);
      EXPECT_EQ(rows.at(Name(bak)).first, 0);
    }
  }
  EXPECT_EQ(History().size(), main_.size() + m2_.size() + concurrentSwept);
  std::vector<std::string> check;
  ASSERT_EQ(SqlAgent("m1", {"check"}, &check), 0);
  EXPECT_EQ(check, std::vector<std::string>{"integrity ok"});
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
}

// The agent holds loginfo.db in an exclusive transaction when the sweep
// comes to read its rows: the sweep waits for the hold to end and sweeps
// every log.
TEST_F(LogInfoSweepEndToEnd, TheSweepWaitsOutTheAgentsExclusiveTransaction) {
  ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  for (int k = 0; k < 6; ++k) main_.push_back(AddLog("m1", "HR", k + 1, 4096, {}, true));
  const int holder = Start({LM_SIM_SQLAGENT, SweepPath("m1"), "hold-exclusive"}, "locked");
  ASSERT_GE(holder, 0);
  Submit(81);
  // Held until the sweep waits for it (or the job has ended without).
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::vector<std::string> journal = Journal(kJob);
        return ServiceLogs().find("SQLite DB is busy. Waiting up to 1200 seconds for it.") !=
                   std::string::npos ||
               CountLines(journal, kDone) + CountLines(journal, "status status=2") > 0;
      },
      testsupport::kWaitGuard, "the sweep waiting for loginfo.db"));
  Stop(holder);
  WaitForEnd();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, "status status=2"), 0u) << ::testing::PrintToString(journal);
  EXPECT_EQ(History().size(), main_.size());
  const auto rows = AgentRows("m1");
  for (const std::string& bak : main_) {
    SCOPED_TRACE(bak);
    EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak)));
    EXPECT_EQ(rows.count(Name(bak)), 0u);
  }
}

TEST_F(LogInfoSweepEndToEnd, ThreeDaysOnTheReferencedLogsLeave) {
  LayOut();
  RunJob(81);
  ASSERT_EQ(CountLines(Journal(kJob), kDone), 1u);
  for (const std::string& bak : referenced_) ASSERT_TRUE(fs::exists(bak)) << bak;
  const std::string fresh = AddLog("m1", "HR", 800, 4096, {}, true);
  const std::map<std::string, std::string> before = SweptFolders();
  SetSite("Platform", "WallClockOffsetSecs", "259200");
  RestartHost();
  CreateJob(kJob + 1, kToken);
  Submit(81, kJob + 1);
  WaitForEnd(kJob + 1);
  EXPECT_EQ(CountLines(Journal(kJob + 1), kDone), 1u);
  const auto rows = AgentRows("m1");
  for (const std::string& bak : referenced_) {
    SCOPED_TRACE(bak);
    EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak)));
    EXPECT_EQ(rows.count(Name(bak)), 0u);
  }
  ExpectSweptOnce(fresh, before, ByLog(History()), kJob + 1);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(LogInfoSweepEndToEnd, TheFullUpdateFormGivesTheSameHistoryRows) {
  SetSite("MSSQLAgent", "useLeanXMLPayload", "false");
  LayOut();
  const std::map<std::string, std::string> before = SweptFolders();
  RunJob(81);
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  const std::vector<HistoryRow> history = History();
  const RowsByLog byLog = ByLog(history);
  for (const std::vector<std::string>* logs : {&main_, &m2_})
    for (const std::string& bak : *logs) ExpectSweptOnce(bak, before, byLog);
  EXPECT_EQ(history.size(), main_.size() + m2_.size());
  for (const HistoryRow& row : history) EXPECT_EQ(row.recovery, 1u) << row.db << row.firstLsn;
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("DbSqlLogSweep(1483): -Info--: TS update xml"), std::string::npos);
  EXPECT_EQ(logs.find("<App_SqlBulkUpdateBackupInfo version=\"2\">"), std::string::npos)
      << "no lean document";
}

TEST_F(LogInfoSweepEndToEnd, JobsSubmittedTogetherSweepEachLogOnce) {
  LayOut();
  CreateJob(kJob + 1, kToken);
  // The agent's hold keeps every run from ending until all three have
  // registered: the job manager refuses a run of a job that has ended.
  const int holder = Start({LM_SIM_SQLAGENT, SweepPath("m1"), "hold-exclusive"}, "locked");
  ASSERT_GE(holder, 0);
  Submit(81, kJob);
  Submit(81, kJob + 1);
  Submit(81, kJob);
  WaitForJournal(kJob, "register job-control client", 2);
  WaitForJournal(kJob + 1, "register job-control client");
  Stop(holder);
  WaitForJournal(kJob, "status status=", 2);
  WaitForEnd(kJob + 1);
  const RowsByLog byLog = ByLog(History());
  // Three completions; the first job to scan backs both sweep paths up (a
  // backup reference each) and unsweeps the rows an earlier sweep left
  // whose files it has no record of; the next run backs those up (a third
  // reference) and the last finds nothing and completes with no phase run.
  size_t completions = 0;
  size_t backups = 0;
  for (const uint64_t job : {kJob, kJob + 1}) {
    const std::vector<std::string> journal = Journal(job);
    SCOPED_TRACE(::testing::PrintToString(journal));
    EXPECT_EQ(CountLines(journal, "status status=2"), 0u);
    completions += CountLines(journal, "status status=1 for=1 restart-phase=0 value=0");
    backups += CountLines(journal, "backup-reference");
  }
  EXPECT_EQ(completions, 3u);
  EXPECT_EQ(backups, 3u);
  for (const std::string& bak : earlier_) EXPECT_FALSE(fs::exists(bak)) << bak << ": swept since";
  for (const std::vector<std::string>* logs : {&main_, &m2_})
    for (const std::string& bak : *logs) {
      SCOPED_TRACE(bak);
      const LaidLog& log = laid_.at(bak);
      ASSERT_EQ(byLog.count({log.db, log.firstLsn}), 1u);
      EXPECT_EQ(byLog.at({log.db, log.firstLsn}).size(), 1u) << "swept once";
      EXPECT_EQ(fs::exists(bak), referenced_.count(bak) != 0);
    }
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
}

TEST_F(LogInfoSweepEndToEnd, AHostileRowNeverDeletesAFileOutsideTheFolder) {
  ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  const std::string log = AddLog("m1", "HR", 1, 4096, {}, true);
  const std::string victim = Mount("m1") + "/victim_log_backup_1.bak";
  std::ofstream(victim) << "victim\n";
  std::ofstream(XmlOf(victim)) << "victim\n";
  ASSERT_EQ(SqlAgent("m1", {"add-row", "../../victim_log_backup_1.bak", "--swept", "1"}), 0);
  RunJob(81);
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u);
  EXPECT_EQ(Read(victim), "victim\n");
  EXPECT_EQ(Read(XmlOf(victim)), "victim\n");
  EXPECT_FALSE(fs::exists(log)) << "the sweep itself ran";
  EXPECT_EQ(AgentRows("m1").count("../../victim_log_backup_1.bak"), 0u)
      << "the row goes as the clause says";
}

}  // namespace
}  // namespace sweephosttest
