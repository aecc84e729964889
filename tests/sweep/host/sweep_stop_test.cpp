// A stop of the host during a sweep's post-backup, end to end: the job sees
// the quit flag at its step, ends as failed at the job manager with its
// restart information at the post-backup, and the host waits for that end;
// the job manager's restart at that phase then sweeps every log once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "sweep_site.h"
#include "testsupport/wait_until.h"

namespace sweephosttest {
namespace {

using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

namespace fs = std::filesystem;

class SweepStopTest : public SweepSiteTest {
 protected:
  // Waits until every restart-information file of the job in mount says
  // phase.
  void WaitForPhase(const std::string& mount, char phase) {
    testsupport::WaitUntil(
        [&] {
          const std::vector<std::string> infos = RestartInfos(mount, kJob);
          return !infos.empty() && std::all_of(infos.begin(), infos.end(), [&](const auto& text) {
            return !text.empty() && text[0] == phase;
          });
        },
        testsupport::kWaitGuard, std::string("the restart information at phase ") + phase,
        std::chrono::milliseconds(10));
  }
};

TEST_F(SweepStopTest, AStopDuringThePostBackupEndsTheJobThereAndItsRestartSweepsEveryLogOnce) {
  ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  for (int n = 1; n <= 12; ++n) AddLog("m1", n % 2 ? "HR" : "Sales", n, 4096 + n * 31, {}, true);
  for (int n = 1; n <= 6; ++n) AddLog("m2", n % 2 ? "HR" : "Sales", n, 4096);
  const std::map<std::string, std::string> before = SweptFolders();
  // The management server answers the history of the swept logs 3 seconds
  // late (the site's clock runs at real pace; well within the stop's
  // bound): the stop comes before or while the post-backup waits for it.
  SetSite("Testing", "DelaySqlBackupUpdateSecs", "3");
  Submit(81);
  WaitForPhase("m1", '4');
  WaitForPhase("m2", '4');  // both backed up: the post-backup runs
  RestartHost();  // SIGTERM: the host ends once the job has ended

  ExpectEndedAtAStop();
  for (const char* mount : {"m1", "m2"}) {
    const std::vector<std::string> infos = RestartInfos(mount, kJob);
    EXPECT_FALSE(infos.empty()) << mount;
    for (const std::string& info : infos)
      EXPECT_EQ(info.substr(0, 1), "4") << mount << ": the restart information at the post-backup";
  }
  const size_t archiveFiles = ArchiveFiles(kJob).size();

  SetSite("Testing", "DelaySqlBackupUpdateSecs", "");
  CreateJob(kJob, kToken);
  Submit(81, kJob, "phase_4");
  WaitForJournal(kJob, kDone);
  EXPECT_EQ(ArchiveFiles(kJob).size(), archiveFiles) << "no second backup";
  ExpectHistoryOfSweptLogs(before);
  for (const auto& [bak, log] : laid_) EXPECT_FALSE(fs::exists(bak)) << bak << " swept and gone";
  for (const char* mount : {"m1", "m2"})
    EXPECT_TRUE(JobLeftovers(mount).empty()) << ::testing::PrintToString(JobLeftovers(mount));
}

}  // namespace
}  // namespace sweephosttest
