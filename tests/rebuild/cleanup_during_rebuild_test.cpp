// A cleanup with every pass and a forced target while the real host of
// machine A rebuilds a database: job 1 from the cache is in playback (the
// index server holds it), job 2 comes from media; nothing the rebuild still
// has to push is removed, and once playback runs both jobs are played with
// all their logs.
#include <filesystem>
#include <fstream>
#include <string>

#include "cleanup/stream_info_reader.h"
#include "messages/message_classes.h"
#include "rebuild_fixture.h"
#include "testsupport/held_requester.h"
#include "testsupport/index_requests.h"

namespace rebuildtest {
namespace {

namespace fs = std::filesystem;

// Job log directories of backup sets with live identifiers are the action
// log pass's to decide.
const std::string kLiveGroup = "aaaaaaaa-1111-4000-8000-0000000000ab";

class CleanupDuringRebuildTest : public RebuildFixture {
 protected:
  CleanupDuringRebuildTest() { group_ = kLiveGroup; }

  // A cleanup of every pass, forced for the group (a target named after its
  // own backup set), sent by this machine, whose session stays open until
  // the cleanup has ended; nothing is answered.
  void ForcedCleanup() {
    const std::string file = Root() + "/cleanup-request.xml";
    std::ofstream(file) << testsupport::CleanupRequestXml(0x98, group_);
    ASSERT_TRUE(testsupport::RunHeldRequester(
        children_,
        {LM_SIM_REQUESTER, "--site", Root(), "--client", kMachineA, "--to", kMachineA,
         "--request", file},
        [&] { return CleanupsEnded(1); }, "the cleanup to end", kGuard));
  }
};

TEST_F(CleanupDuringRebuildTest, ACleanupLeavesEveryJobTheRebuildStillPushes) {
  WriteJob(kMachineA, 1, 2, 3);
  const std::string media = WriteJob(kMachineA, 2, 2, 3);
  const uint32_t afile = Archive(kMachineA, 2, "IdxLogs_V1_2");
  fs::remove_all(media);
  Playback("hold");
  StartHost(kMachineA);
  const size_t server = StartIndexServer(
      {"--rebuild", Request({Job(1, kMachineA), Job(2, kMachineA, "IdxLogs_V1_2", afile)})});
  // Job 1 is in playback and job 2 is back from media, waiting for it.
  Eventually([&] { return fs::exists(media + "/db1/JobCommit.xml"); }, "job 2 from media");
  ASSERT_NO_FATAL_FAILURE(ForcedCleanup());
  const std::string log = CleanupLog();
  EXPECT_NE(log.find(":1] is [Active] for reason [reconstruction under progress]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(":2] is [Active] for reason [reconstruction under progress]"),
            std::string::npos)
      << log;

  Playback("run");
  std::string line;
  EXPECT_TRUE(Child(server).WaitForLine("rebuild complete " + group_ + ":db1", line, kGuard))
      << RebuildLog() << ServiceLog(kMachineA);
  const std::string rebuilt = RebuildLog();
  EXPECT_NE(rebuilt.find("done\t1\t0\tok"), std::string::npos) << rebuilt;
  EXPECT_NE(rebuilt.find("done\t2\t0\tok"), std::string::npos) << rebuilt;
  EXPECT_EQ(rebuilt.find("missing"), std::string::npos) << rebuilt;
}

// The jobs this fixture writes hold real action logs: the cleanup reads each
// one's stream details from its header.
TEST_F(CleanupDuringRebuildTest, TheCleanupReadsTheStreamDetailsOfEveryLogOfAJob) {
  const std::string job = WriteJob(kMachineA, 1, 2, 2);
  size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(job)) {
    if (e.path().extension() != ".al") continue;
    ++logs;
    Indexing::StreamInfo info;
    const CZuError err = GetStreamInfoFromLogFile(e.path().string(), info);
    EXPECT_FALSE(err.IsError()) << e.path() << ": " << err.AsString();
    EXPECT_EQ(info.getstring(5, 5, Indexing::StreamInfo::kTag, 0xa7102a), kDb) << e.path();
  }
  EXPECT_EQ(logs, 4u);
}

}  // namespace
}  // namespace rebuildtest
