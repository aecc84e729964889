// The SQL log sweep killed through lm-host while a log it was removing, or
// renaming to its restore copy, lies in its holding folder (on media, its
// history row written): the restarted job finishes that very removal, as
// its record of held files says, instead of putting the log back to be
// swept again; every log has one history row and leaves the disk with its
// .xml, and nothing is held. A log that an earlier release held without a
// record becomes its restore copy while the restore of its database runs.
// An ended sweep's records of a share down for one job stay for its held
// log.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sweep_site.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using archivejobtest::Read;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

namespace fs = std::filesystem;

// Older than a fresh marker's three days.
constexpr int64_t kStaleMarkerAgeSecs = 4 * 86400;

class SweepHeld : public SweepSiteTest {
 protected:
  void EndJob(uint64_t jobId) {
    ASSERT_EQ(Run({LM_SIM_JOBMGR, "end", Root(), "--id", std::to_string(jobId)}), 0);
  }
  // How many records of backed-up items job jobId keeps.
  size_t ItemRecords(uint64_t jobId) const {
    const fs::path folder = MachineDir() + "/JobResults/" + std::to_string(jobId);
    size_t n = 0;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        n += entry.path().filename().string().rfind("backedup", 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(SweepHeld, ALogHeldAtAKillIsRemovedByTheRestartedJob) {
  std::vector<std::string> logs;
  for (int n = 1; n <= 3; ++n) logs.push_back(AddLog("m1", "HR", n, 4096 + 512 * n));
  const std::map<std::string, std::string> before = SweptFolders();
  SetSite("Testing", "HoldHeldFiles", "1");
  Submit(81);
  const std::string held = WaitForAHeldFile(logs);
  ASSERT_FALSE(held.empty());
  // Killed before the hold is lifted: a job that saw it lifted would go on.
  Stop(host_, SIGKILL);
  SetSite("Testing", "HoldHeldFiles", "0");
  host_ = StartHost();
  ASSERT_GE(host_, 0);
  ASSERT_FALSE(fs::exists(held)) << "held when the host was killed";
  ASSERT_TRUE(fs::exists(SweepPath("m1") + "/.collecttot_held_" + std::to_string(kJob) + ".slots"));

  Submit(81, kJob, "phase_4");
  WaitForEnd();
  const std::vector<std::string> journal = Journal(kJob);
  EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  const RowsByLog byLog = ByLog(History());
  EXPECT_EQ(History().size(), logs.size()) << "one history row per log";
  for (const std::string& bak : logs) {
    ExpectSweptOnce(bak, before, byLog);
    EXPECT_FALSE(fs::exists(bak) || fs::exists(XmlOf(bak))) << bak;
  }
  EXPECT_NE(ServiceLogs().find("Removed [" + held + "], held by cut-off job"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(SweepPath("m1")))
    EXPECT_NE(entry.path().filename().string().rfind(".collecttot_held_", 0), 0u) << "held";
  EXPECT_TRUE(JobLeftovers("m1").empty()) << ::testing::PrintToString(JobLeftovers("m1"));
}

// A sweep killed with a log of m2 in its holding folder, laid out as an
// earlier release left it, and then ended by the job manager: the next
// job meets m2's staging folder away and the ended sweep's copy in m1;
// its records of m2 stay, so that once m2 is back the job after proves the
// held log by them and removes it instead of keeping it held for good,
// and then the records with the ended sweep's copy there.
TEST_F(SweepHeld, AnEndedSweepsRecordsOfAShareDownForOneJobSettleItsHeldLogOnceBack) {
  const std::string log = AddLog("m2", "HR", 1, 4096);
  SetSite("Testing", "HoldHeldFiles", "1");
  Submit(81);
  const std::string held = WaitForAHeldFile({log});
  ASSERT_EQ(held, log);
  RestartHost(SIGKILL);
  SetSite("Testing", "HoldHeldFiles", "0");
  AsHeldBefore(HeldForm::kEarlierRelease, SweepPath("m2"), kJob, held);
  EndJob(kJob);
  ASSERT_EQ(ItemRecords(kJob), 1u);
  const std::string copy = SweepPath("m1") + "/collecttot2_" + std::to_string(kJob) + ".txf";
  AddLog("m1", "HR", 2, 4096);
  std::ofstream(copy) << log << "\n";

  fs::rename(SweepPath("m2"), SweepPath("m2") + ".away");
  CreateJob(kJob + 1, kToken);
  Submit(81, kJob + 1);
  WaitForEnd(kJob + 1);
  EXPECT_EQ(CountLines(Journal(kJob + 1), kDone), 1u)
      << ::testing::PrintToString(Journal(kJob + 1));
  EXPECT_FALSE(fs::exists(copy)) << "the ended sweep's copy goes";
  EXPECT_EQ(ItemRecords(kJob), 1u) << "its record of the share down went";
  fs::rename(SweepPath("m2") + ".away", SweepPath("m2"));

  CreateJob(kJob + 2, kToken);
  Submit(81, kJob + 2);
  WaitForEnd(kJob + 2);
  EXPECT_EQ(CountLines(Journal(kJob + 2), kDone), 1u)
      << ::testing::PrintToString(Journal(kJob + 2));
  const std::string logs = ServiceLogs();
  EXPECT_NE(logs.find("Removed [" + held + "], held by cut-off job [" + std::to_string(kJob) + "]"),
            std::string::npos);
  EXPECT_EQ(logs.find("no record of the cut-off job says what it backed up"), std::string::npos);
  EXPECT_FALSE(fs::exists(held));
  for (const auto& entry : fs::directory_iterator(SweepPath("m2")))
    EXPECT_NE(entry.path().filename().string().rfind(".collecttot_held_", 0), 0u) << "held";
  EXPECT_EQ(ItemRecords(kJob), 0u) << "its record of the path settled stays";
}

// An earlier release's sweep cut between the two renames that make a
// restore copy (the log in its holding folder, that release's form, no
// record of held files) while a fresh marker says a restore of its
// database runs: the restarted job makes it the restore copy, recorded as
// the copies the sweep makes itself, so that it goes with its .xml once the
// restore has ended.
TEST_F(SweepHeld, ALogHeldForItsRestoreCopyByAnEarlierReleaseBecomesIt) {
  Marker("m1", "hr_1", 600);
  std::vector<std::string> logs;
  for (int n = 1; n <= 3; ++n) logs.push_back(AddLog("m1", "HR", n, 4096 + 512 * n));
  std::map<std::string, std::string> before = SweptFolders();
  SetSite("Testing", "HoldHeldFiles", "1");
  Submit(81);
  const std::string held = WaitForAHeldFile(logs);
  ASSERT_FALSE(held.empty());
  RestartHost(SIGKILL);
  SetSite("Testing", "HoldHeldFiles", "0");
  AsHeldBefore(HeldForm::kEarlierRelease, SweepPath("m1"), kJob, held);
  ASSERT_FALSE(fs::exists(held) || fs::exists(held + ".txf"));

  Submit(81, kJob, "phase_4");
  WaitForEnd();
  EXPECT_EQ(CountLines(Journal(kJob), kDone), 1u) << ::testing::PrintToString(Journal(kJob));
  for (const std::string& bak : logs) {
    SCOPED_TRACE(bak);
    EXPECT_FALSE(fs::exists(bak));
    ASSERT_TRUE(fs::exists(bak + ".txf")) << "kept as its restore copy";
    EXPECT_TRUE(Read(bak + ".txf") == before.at(bak));
    EXPECT_TRUE(fs::exists(XmlOf(bak)) && Read(XmlOf(bak)) == before.at(XmlOf(bak)));
  }
  EXPECT_NE(ServiceLogs().find("Renamed [" + held + "] to [" + held + ".txf], held by cut-off job"),
            std::string::npos);

  // The restore ended: its marker is four days old when a fourth log comes.
  Marker("m1", "hr_1", kStaleMarkerAgeSecs);
  logs.push_back(AddLog("m1", "HR", 4, 8192));
  before.merge(SweptFolders());
  CreateJob(kJob + 1, kToken);
  Submit(81, kJob + 1);
  WaitForEnd(kJob + 1);
  EXPECT_EQ(CountLines(Journal(kJob + 1), kDone), 1u);
  const RowsByLog byLog = ByLog(History());
  for (const std::string& bak : logs)
    ExpectSweptOnce(bak, before, byLog, bak == logs.back() ? kJob + 1 : kJob);
  EXPECT_TRUE(LogFiles({"m1"}).empty())
      << "the copies went with their .xml: " << ::testing::PrintToString(LogFiles({"m1"}));
  for (const auto& entry : fs::directory_iterator(SweepPath("m1")))
    EXPECT_NE(entry.path().filename().string().rfind(".collecttot_held_", 0), 0u) << "held";
}

}  // namespace
}  // namespace sweephosttest
