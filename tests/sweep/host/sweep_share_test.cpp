// A sweep path on a mount that refuses rename flags (bindfs, standing for
// an NFS share), through lm-host, on both roads (m1's logs listed by
// loginfo.db rows, or by m1's directory): two sweeps each complete, every
// log they found has one history row and its bytes on media and leaves the
// disk with its .xml (and its row), nothing is held, and each job says once
// that it works without rename flags. Skipped, with its reason, where the
// machine offers no FUSE.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sweep_site.h"
#include "testsupport/refusing_mount.h"

namespace sweephosttest {
namespace {

using archivejobtest::CountLines;
using filebackupjobtest::kDone;
using filebackupjobtest::kJob;
using filebackupjobtest::kToken;

// Whether m1's logs have loginfo.db rows.
class SweepOnAShare : public SweepSiteTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SweepSiteTest::SetUp();
    if (HasFatalFailure()) return;
    // The sweep path goes on the mount, which wants an empty folder.
    std::filesystem::remove_all(Mount("m1") + "/TX_APP_DUMPS");
    std::filesystem::create_directories(Root() + "/m1.share");
    mount_ = std::make_unique<testsupport::RefusingMount>(Root() + "/m1.share", Mount("m1"),
                                                          Root() + "/bindfs.err");
    if (!mount_->Mounted()) GTEST_SKIP() << mount_->Reason();
    std::filesystem::create_directories(SweepPath("m1"));
  }
  void TearDown() override {
    mount_.reset();
    SweepSiteTest::TearDown();
  }

  std::unique_ptr<testsupport::RefusingMount> mount_;
};

TEST_P(SweepOnAShare, TwoSweepsRemoveWhatTheyBackedUpOnceWithOneHistoryRowPerLog) {
  const bool rows = GetParam();
  if (rows) {
    ASSERT_EQ(SqlAgent("m1", {"init"}), 0);
  }
  SetSite("Platform", "DebugLevel", "1");
  RestartHost();  // so that level-1 lines are written
  std::map<std::string, uint64_t> sweptBy;
  std::map<std::string, std::string> before;
  for (const uint64_t job : {kJob, kJob + 1}) {
    const int first = job == kJob ? 1 : 5;
    for (int n = first; n < first + 4; ++n)
      sweptBy[AddLog("m1", "HR", n, 4096 + 512 * n, {}, rows)] = job;
    before.merge(SweptFolders());
    if (job != kJob) CreateJob(job, kToken);
    Submit(81, job);
    WaitForEnd(job);
    const std::vector<std::string> journal = Journal(job);
    EXPECT_EQ(CountLines(journal, kDone), 1u) << ::testing::PrintToString(journal);
  }

  const std::vector<HistoryRow> history = History();
  EXPECT_EQ(history.size(), laid_.size()) << "one history row per log";
  const RowsByLog byLog = ByLog(history);
  for (const auto& [bak, job] : sweptBy) {
    ExpectSweptOnce(bak, before, byLog, job);
    EXPECT_FALSE(std::filesystem::exists(bak) || std::filesystem::exists(XmlOf(bak))) << bak;
  }
  if (rows) {
    EXPECT_TRUE(AgentRows("m1").empty()) << "the rows went with their files";
  }
  EXPECT_TRUE(LogFiles({"m1"}).empty()) << "nothing left";
  for (const auto& entry : std::filesystem::directory_iterator(SweepPath("m1")))
    EXPECT_NE(entry.path().filename().string().rfind(".collecttot_held_", 0), 0u) << "held";
  EXPECT_TRUE(JobLeftovers("m1").empty());
  const std::string logs = ServiceLogs();
  size_t said = 0;
  for (size_t at = 0; (at = logs.find("refuses rename flags", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 2u) << "once per job and sweep path";
}

INSTANTIATE_TEST_SUITE_P(Roads, SweepOnAShare, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LogInfoDb") : std::string("FilesOnly");
                         });

}  // namespace
}  // namespace sweephosttest
