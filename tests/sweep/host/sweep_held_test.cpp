// The SQL log sweep killed through lm-host while a log it was removing lies
// in its holding folder (on media, its history row written): the restarted
// job removes that very log, as its record of held files says, instead of
// putting it back to be swept again; every log has one history row and
// leaves the disk with its .xml, and nothing is held.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sweep_site.h"
#include "testsupport/wait_until.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;

namespace fs = std::filesystem;

class SweepHeld : public SweepSiteTest {};

TEST_F(SweepHeld, ALogHeldAtAKillIsRemovedByTheRestartedJob) {
  std::vector<std::string> logs;
  for (int n = 1; n <= 3; ++n) logs.push_back(AddLog("m1", "HR", n, 4096 + 512 * n));
  const std::map<std::string, std::string> before = SweptFolders();
  SetSite("Testing", "HoldHeldFiles", "1");
  Submit(81);
  std::string held;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string text = ServiceLogs();
        for (const std::string& bak : logs)
          if (text.find("[" + bak + "] waits in the holding folder") != std::string::npos) {
            held = bak;
            return true;
          }
        return false;
      },
      testsupport::kWaitGuard, "a log waiting in the holding folder",
      std::chrono::milliseconds(10)));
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

}  // namespace
}  // namespace sweephosttest
