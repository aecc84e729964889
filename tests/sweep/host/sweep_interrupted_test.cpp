// The SQL log sweep cut twice through lm-host over two mount paths, m1 with
// the agent's loginfo.db and m2 reached through a symbolic link: the host is
// killed inside the backup of the collect files, and again in the
// post-backup, m2's collect file finished and m1's held on loginfo.db's lock
// after its first database's update; meanwhile the agent goes on writing
// logs. The job then ends once, as completed: every log of its first scan
// is on media in a closed archive file of the job and has exactly one
// history row; a later log is swept once or untouched; nothing of the job is
// left in the sweep paths; and a next sweep leaves nothing there but the
// agent's loginfo.db.
#include <gtest/gtest.h>

#include <filesystem>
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

constexpr int kSweep = 81;

class SweepInterrupted : public SweepSiteTest {
 protected:
  // count logs of each of HR and Sales from n = first on mount (with their
  // loginfo.db rows in m1), size bytes each; their bytes join bytes_.
  void Lay(const std::string& mount, int first, int count, uint64_t size) {
    for (const char* db : {"HR", "Sales"})
      for (int n = first; n < first + count; ++n) {
        const std::string bak = AddLog(mount, db, n, size + 4099 * (n % 8), {}, mount == "m1");
        bytes_[bak] = Read(bak);
        bytes_[XmlOf(bak)] = Read(XmlOf(bak));
      }
  }
  // The laid logs of mount.
  std::map<std::string, LaidLog> LaidIn(const std::string& mount) const {
    std::map<std::string, LaidLog> logs;
    for (const auto& [bak, log] : laid_)
      if (bak.rfind(SweepPath(mount) + "/", 0) == 0) logs[bak] = log;
    return logs;
  }
  // The post-backup is under way (one of m1's logs has its history row)
  // and m2's collect file has finished it (its metadata folder is gone).
  bool M2FinishedItsPostBackup(const std::map<std::string, LaidLog>& m1) {
    const RowsByLog byLog = ByLog(History());
    bool started = false;
    for (const auto& [bak, log] : m1) started = started || byLog.count({log.db, log.firstLsn}) != 0;
    if (!started) return false;
    std::error_code ec;
    for (fs::directory_iterator it(SweepPath("m2") + "/meta", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().filename().string().rfind(std::to_string(kJob) + "-", 0) == 0) return false;
    return true;
  }

  std::map<std::string, std::string> bytes_;  // what the agent wrote, by path
};

TEST_F(SweepInterrupted, TwoKillsWhileTheAgentWritesSweepEachLogOnce) {
  const std::string volume = Root() + "/m2-volume";
  fs::rename(Mount("m2"), volume);
  fs::create_directory_symlink(volume, Mount("m2"));
  ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  // Logs of 1 to 2 MiB, so that a collect file's backup lasts.
  Lay("m1", 1, 6, 1 << 20);
  Lay("m2", 1, 6, 1 << 20);
  const std::map<std::string, LaidLog> firstScan = laid_;

  // First run: cut in the backup while the agent writes logs.
  HoldArchiveFileCloses();
  Submit(kSweep);
  std::thread agent([&] {
    Lay("m1", 100, 3, 4096);
    Lay("m2", 100, 3, 4096);
  });
  const uint64_t cut = KillDuringTheBackup();
  agent.join();
  ASSERT_NE(cut, 0u);
  EXPECT_TRUE(History().empty()) << "no history before the post-backup";
  for (const auto& [bak, log] : firstScan) EXPECT_TRUE(fs::exists(bak)) << bak << " left too early";

  // Second run: the agent takes loginfo.db's lock while the backup is held
  // (after the scan read the rows); cut in the post-backup once m2's
  // collect file finished it, m1's waiting for the lock.
  Lay("m1", 200, 2, 4096);
  const std::map<std::string, LaidLog> m1 = LaidIn("m1");
  HoldArchiveFileCloses();
  Submit(kSweep, kJob, "phase_2");
  agent = std::thread([&] { Lay("m2", 300, 3, 4096); });
  int holder = -1;
  HoldTheBackup(kJob, [&] {
    holder = Start({LM_SIM_SQLAGENT, SweepPath("m1"), "hold-lock"}, "locked");
  });
  const bool held = testsupport::WaitUntil([&] { return M2FinishedItsPostBackup(m1); },
                                           testsupport::kWaitGuard,
                                           "m2's post-backup finished, m1's under way",
                                           std::chrono::milliseconds(50));
  agent.join();
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(held);
  RestartHost(SIGKILL);
  Stop(holder);
  for (const auto& [bak, log] : m1) EXPECT_TRUE(fs::exists(bak)) << bak << " held";

  // Third run, from the post-backup, to the end.
  Lay("m1", 400, 2, 4096);
  Lay("m2", 400, 2, 4096);
  Submit(kSweep, kJob, "phase_4");
  WaitForEnd();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, "status status="), 1u) << ::testing::PrintToString(journal);
  for (const SiteArchiveFile& file : ArchiveFiles(kJob)) {
    if (file.afileId == cut) {
      EXPECT_NE(file.state, "closed") << "the archive file cut";
    }
  }
  for (const SiteArchiveFile& file : Backups()) ExpectTarListsEveryItem(file.afileId);
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
  {
    const RowsByLog byLog = ByLog(History());
    for (const auto& [bak, log] : laid_) {
      SCOPED_TRACE(bak);
      if (firstScan.count(bak) != 0 || !fs::exists(bak)) {
        ExpectSweptOnce(bak, bytes_, byLog);
        EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak)));
      } else {
        EXPECT_EQ(byLog.count({log.db, log.firstLsn}), 0u) << "on disk, not in the history";
        EXPECT_TRUE(Read(bak) == bytes_.at(bak) && Read(XmlOf(bak)) == bytes_.at(XmlOf(bak)));
      }
    }
  }

  // The next sweep takes what the agent wrote meanwhile.
  CreateJob(kJob + 1, kToken);
  Submit(kSweep, kJob + 1);
  WaitForEnd(kJob + 1);
  EXPECT_EQ(CountLines(Journal(kJob + 1), kDone), 1u)
      << ::testing::PrintToString(Journal(kJob + 1));
  const std::vector<HistoryRow> rows = History();
  const RowsByLog byLog = ByLog(rows);
  for (const auto& [bak, log] : laid_) {
    const auto found = byLog.find({log.db, log.firstLsn});
    ASSERT_NE(found, byLog.end()) << bak << " was never swept";
    ExpectSweptOnce(bak, bytes_, byLog, found->second.front().job);
  }
  EXPECT_EQ(rows.size(), laid_.size()) << "one history row per log";
  std::vector<std::string> left;
  for (const auto& [path, text] : SweptFolders())
    if (fs::path(path).filename().string().rfind("loginfo.db", 0) != 0) left.push_back(path);
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  std::vector<std::string> check;
  ASSERT_EQ(SqlAgent("m1", {"check"}, &check), 0);
  EXPECT_EQ(check, std::vector<std::string>{"integrity ok"});
}

}  // namespace
}  // namespace sweephosttest
