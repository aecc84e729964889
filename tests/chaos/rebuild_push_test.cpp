// The judge of a rebuild that got no push: one whose host and index server
// both lived through its wait, that asked for jobs and was neither answered
// as complete nor told of a failure, breaches unless a job of its request
// was pushed for it (request kind 3) within the wait's stretch of the
// playback journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "playback_record.h"
#include "rebuild_invariants.h"
#include "testsupport/temp_dir.h"

namespace {

using chaos::RebuildRun;

class RebuildPushTest : public ::testing::Test {
 protected:
  RebuildPushTest() {
    std::filesystem::create_directories(root_.Join("machines/lm1/IndexServer"));
  }
  // Appends a playback of job's first log, of a request of kind; the
  // journal's size after it.
  size_t Played(uint64_t job, int64_t kind) {
    text_ += "1\t0\t/c/JobLogs/2/bs/" + std::to_string(job) +
             "/db1/s1/node1/1/ActionLog_1.al\tbs\tdb1\ts1\t" + std::to_string(job) + "\t" +
             std::to_string(kind) + "\n";
    std::ofstream(root_.Join("machines/lm1/IndexServer/playback.log")) << text_;
    return text_.size();
  }
  // A rebuild of lm1 asking for jobs 1 and 2 whose wait saw the journal
  // from from to to, both its peers living through it.
  static RebuildRun Run(size_t from, size_t to) {
    RebuildRun run;
    run.machine = "lm1";
    run.host = 400;
    run.server = 500;
    run.requested = true;
    run.asked = {1, 2};
    run.livedThrough = true;
    run.playbackFrom = from;
    run.playbackTo = to;
    return run;
  }
  bool Breached(const RebuildRun& run) const {
    return !chaos::RebuildsThatLivedGotAPush(root_.Path(), {run}).breach.empty();
  }

  testsupport::TempDir root_{"lm-rebuild-push"};
  std::string text_;
};

TEST_F(RebuildPushTest, ARebuildWhosePeersLivedNeedsAPushWithinItsWait) {
  const size_t other = Played(9, simbackup::kRebuildRequestKind);
  const size_t beside = Played(1, 0);
  const size_t pushed = Played(2, simbackup::kRebuildRequestKind);
  const size_t after = Played(1, simbackup::kRebuildRequestKind);
  EXPECT_FALSE(Breached(Run(beside, pushed))) << "job 2 pushed within the wait";
  EXPECT_TRUE(Breached(Run(other, beside))) << "only a playback beside it";
  EXPECT_TRUE(Breached(Run(pushed, pushed))) << "nothing within the wait";
  EXPECT_TRUE(Breached(Run(0, other))) << "a push of a job it did not ask for";
  EXPECT_TRUE(Breached(Run(0, beside))) << "job 2's push after the wait";
  RebuildRun run = Run(pushed, pushed);
  run.livedThrough = false;
  EXPECT_FALSE(Breached(run)) << "its host or server died in its wait";
  run = Run(pushed, pushed);
  run.failureNoticed = true;
  EXPECT_FALSE(Breached(run)) << "told of a failure";
  run = Run(pushed, pushed);
  run.complete = true;
  EXPECT_FALSE(Breached(run)) << "answered as complete";
  run = Run(pushed, after);
  run.asked.clear();
  EXPECT_FALSE(Breached(run)) << "a request of no jobs";
}

}  // namespace
