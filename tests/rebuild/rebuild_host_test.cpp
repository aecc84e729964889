// Rebuilding bs1:db1 end to end: the real host on machine A, the simulated
// index server asking for the rebuild and answering each job's playback;
// each job's logs come from the cache, from media, from machine B or from
// the index-upgrade tool.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rebuild_fixture.h"

namespace rebuildtest {
namespace {

namespace fs = std::filesystem;

class RebuildHostTest : public RebuildFixture {
 protected:
  // The playback journal holds, job after job, each stream's logs in order
  // and the job-commit file last.
  void ExpectPlayedInOrder(const std::vector<uint64_t>& jobs, int streams, int logs) {
    std::vector<std::string> expected, got;
    for (uint64_t job : jobs) {
      for (int s = 1; s <= streams; ++s)
        for (int n = 1; n <= logs; ++n)
          expected.push_back(std::to_string(job) + " s" + std::to_string(s) + "/p2/p3/ActionLog_" +
                             std::to_string(n) + ".al");
      expected.push_back(std::to_string(job) + " JobCommit.xml");
    }
    for (const Played& p : Playbacks()) {
      const fs::path path(p.path);
      const std::string tail = p.fileType == 1
                                   ? path.filename().string()
                                   : path.parent_path().parent_path().parent_path().filename().string() +
                                         "/p2/p3/" + path.filename().string();
      got.push_back(std::to_string(p.jobId) + " " + tail);
    }
    EXPECT_EQ(got, expected);
  }
  void AwaitComplete(size_t server) {
    std::string line;
    EXPECT_TRUE(Child(server).WaitForLine("rebuild complete bs1:db1", line, kGuard))
        << RebuildLog() << ServiceLog(kMachineA);
  }
  bool ReplayQueued(long long from) const {
    return ServiceLog(kMachineA).find(
               "Replay of live-update transactions queued for DB [bs1:db1] from transactionId [" +
               std::to_string(from) + "]") != std::string::npos;
  }
};

TEST_F(RebuildHostTest, JobsFromTheCacheAndFromMediaArePlayedInOrderThenTheReplayIsQueued) {
  WriteJob(kMachineA, 101, 2, 3);
  const std::string media = WriteJob(kMachineA, 102, 2, 3);
  const uint32_t afile = Archive(kMachineA, 102, "IdxLogs_V1_102");
  fs::remove_all(media);
  const std::string request =
      Request({Job(101, kMachineA), Job(102, kMachineA, "IdxLogs_V1_102", afile)});
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", request});
  AwaitComplete(server);
  ExpectPlayedInOrder({101, 102}, 2, 3);
  AwaitThat([&] { return ReplayQueued(1); }, "the replay of bs1:db1 from 1");
  EXPECT_NE(RebuildLog().find("done\t101\t0\tok"), std::string::npos) << RebuildLog();
  EXPECT_NE(RebuildLog().find("done\t102\t0\tok"), std::string::npos) << RebuildLog();
}

TEST_F(RebuildHostTest, FourJobsFromCacheMediaAnotherMachineAndTheUpgradeToolArePlayedInOrder) {
  WriteJob(kMachineA, 1, 2, 3);
  const std::string media = WriteJob(kMachineA, 2, 2, 3);
  const uint32_t mediaFile = Archive(kMachineA, 2, "IdxLogs_V1_2");
  fs::remove_all(media);
  WriteJob(kMachineB, 3, 2, 3);
  const std::string old = WriteJob(kMachineA, 4, 2, 3);
  const uint32_t oldFile = Archive(kMachineA, 4, "OldKind_4");
  fs::remove_all(old);
  const std::string tool = InstallCreateIndex();
  const std::string request =
      Request({Job(1, kMachineA), Job(2, kMachineA, "IdxLogs_V1_2", mediaFile), Job(3, kMachineB),
               Job(4, kMachineA, "OldKind_4", oldFile)},
              [](WQMessageBase& r) {
                r.setint64(12, 27, 40, Indexing::FetchLogsAndPushReq::kTag, 0x77fb0d);
              });
  StartHost(kMachineA);
  const size_t server = StartIndexServer({"--rebuild", request});
  AwaitComplete(server);
  ExpectPlayedInOrder({1, 2, 3, 4}, 2, 3);
  AwaitThat([&] { return ReplayQueued(40); }, "the replay of bs1:db1 from 40");
  EXPECT_EQ(Read(tool + ".args"), "-UpgradeV2ByAfile\nnothing\n-afileId\n" +
                                      std::to_string(oldFile) + "\n-hgId\n1\n-cn\nmachinea\n-vm\nmachinea\n");
}

}  // namespace
}  // namespace rebuildtest
