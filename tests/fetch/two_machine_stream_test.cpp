// The stream road across two machines: a backup job streams on clientA while
// the index server of its databases is on clientB. clientA's log manager
// ships every log to clientB's log manager, which stores it in clientB's
// index cache and asks clientB's index server to play it back.
#include <gtest/gtest.h>

#include <filesystem>

#include "two_machine_fixture.h"

namespace fetchtest {
namespace {

class TwoMachineStreamTest : public TwoMachineFixture {
 protected:
  // At the test's clock the default inactivity time-out passes in seconds:
  // clientB's host, idle until the first log comes, must outlive a job
  // that starts slowly on a loaded machine.
  void SetUp() override {
    TwoMachineFixture::SetUp();
    SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  }
};

TEST_F(TwoMachineStreamTest, EveryLogIsPlayedBackOnTheOtherMachineInOrderPerStream) {
  ServeOnB();
  StartIndexServer();
  StartHost(kMachineB);
  StartHost(kMachineA);

  const size_t backup = Start({LM_SIM_BACKUP, "--site",
                               Root(),        "--client",
                               kMachineA,     "--log-manager",
                               kMachineA,     "--index-server",
                               kMachineB,     "--job",
                               "21",          "--backupset",
                               backupSet_,    "--db",
                               "dbA",         "--db",
                               "dbB",         "--streams",
                               "3",           "--logs",
                               "8",           "--log-kib",
                               "8",           "--items",
                               "5",           "--await-playback",
                               "60"},
                              "lm-sim-backup sent");
  int status = -1;
  ASSERT_TRUE(Child(backup).WaitForExit(status, std::chrono::seconds(90)));
  const Lines& out = Child(backup).Lines();
  std::string report;
  for (const std::string& line : out) report += line + "\n";
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("logs played back:    30"), std::string::npos) << report;
  EXPECT_NE(report.find("in order per stream: yes"), std::string::npos) << report;

  // The logs lie in clientB's own cache, where its index server read them.
  size_t stored = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(CacheOf(kMachineB) + "/JobLogs/"))
    if (entry.is_regular_file() && entry.path().extension() == ".al") ++stored;
  EXPECT_EQ(stored, 30u);
}

}  // namespace
}  // namespace fetchtest
