// One job run three times, cut off twice, while the agent keeps writing:
// nothing leaves the sweep paths unless its bytes are in a closed archive
// file on media; a run after a cut cleanup does not archive the job's index
// a second time; a run that throws ends the job as failed and frees its
// sweep paths.
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "indexutils/idx_named_mutex.h"
#include "job_driver_fixture.h"

namespace filebackuptest {
namespace {

class InterruptedRunsTest : public JobDriverTest {
 protected:
  void SetUp() override {
    JobDriverTest::SetUp();
    for (const char* name : {"a.sql", "b.sql"}) dumps_[old_ + "/" + name] = Slurp(old_ + "/" + name);
  }

  // A dump the agent writes into an old timestamp folder of sweep.
  void AgentWrites(const std::string& sweep, const std::string& name) {
    const std::string path = sweep + "/" + std::to_string(kNow - 9000) + "/" + name;
    MakeFile(path, "dump " + path, kWritten);
    dumps_[path] = Slurp(path);
  }

  // One run of the job; cut off before its cleanup when asked.
  void RunJob(const std::string& restart, const std::string& answer, bool cutBeforeCleanup) {
    SetRegistry("Testing", "ValidArchiveFilesAnswer", answer);
    RecordJob();
    auto job = NewJob(restart);
    if (cutBeforeCleanup) job->failing = "cleanup";
    (void)job->DoArchive();
  }

  // Every dump that left its sweep path is on media with its bytes.
  void ExpectNothingGoneThatIsNotOnMedia() {
    for (const auto& [path, bytes] : dumps_) {
      if (!There(path)) {
        EXPECT_TRUE(OnMedia(path, bytes)) << path << " was deleted but is not on media";
      }
    }
  }

  // The second run at "phase_3", cut off before its cleanup, then a third
  // without a phase token: nothing gone that is not on media, and at the
  // end every dump gone but those written after the last scan of their
  // sweep path (left for the next job).
  void CutThenFinish(const std::set<std::string>& writtenAfterTheLastScan = {}) {
    RunJob("phase_3", "", true);
    ExpectNothingGoneThatIsNotOnMedia();
    RunJob("", "", false);
    ExpectNothingGoneThatIsNotOnMedia();
    for (const auto& [path, bytes] : dumps_)
      EXPECT_EQ(There(path), writtenAfterTheLastScan.count(path) != 0) << path;
  }

  std::map<std::string, std::string> dumps_;
};

// A first run that backed the dumps up but did not finish, the agent
// writing meanwhile and a sweep path that sorts earlier getting its first
// dump, a second run at "phase_3" cut off before its cleanup (the new path
// scanned, not backed up), a third without a phase token: each run deletes
// only what is on media. A collect file keeps its number for the job's
// life, so the one already backed up is restored as done, never rescanned:
// the dump written after its scan stays for the next job.
TEST_F(InterruptedRunsTest, AnEarlierSweepPathsFirstDumpMovesNoNumber) {
  RunJob("", "fail", false);  // backed up, then failed at the archive-index step
  const std::string first = At("mnt/m0");
  AddMountPath(first);
  AgentWrites(SweepPath(first), "first.sql");
  AgentWrites(sweep_, "c.sql");
  CutThenFinish({sweep_ + "/" + std::to_string(kNow - 9000) + "/c.sql"});
}

TEST_F(InterruptedRunsTest, OneSweepPathBackToTheBackupPhaseByAnEmptyValidArchiveFileList) {
  RunJob("", "empty", false);
  AgentWrites(sweep_, "c.sql");
  CutThenFinish();
}

TEST_F(InterruptedRunsTest, ARunAfterACutCleanupDoesNotArchiveTheIndexAgain) {
  RunJob("", "", true);
  EXPECT_EQ(RestartInfo().substr(0, 1), "5");
  const size_t indexFiles = ArchiveFiles("IdxLogs_V1").size();
  ASSERT_GT(indexFiles, 0u);
  LogWriterTap tap;
  RecordJob();
  auto job = NewJob();
  CZuError result = job->DoArchive();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(ArchiveFiles("IdxLogs_V1").size(), indexFiles);
  EXPECT_EQ(tap.Count("the archive-index step is done"), 1u);
  EXPECT_EQ(tap.Count("ArchiveIndex will be started"), 0u);
  EXPECT_FALSE(There(old_));
  ExpectNothingGoneThatIsNotOnMedia();
}

TEST_F(InterruptedRunsTest, ARunThatThrowsEndsTheJobAsFailedAndFreesItsSweepPaths) {
  auto job = NewJob();
  job->beforeBackup = [] { throw std::runtime_error("thrown in a worker"); };
  const size_t finished = Journal("finished").size();
  LogWriterTap tap;
  EXPECT_EQ(I2::BackupFilesInLogManager::doThreadedArchive(job.release()), nullptr);
  EXPECT_EQ(tap.Count("The job ended by an exception [thrown in a worker]: it failed"), 1u);
  EXPECT_EQ(CountWith(Journal("status"), "status=2 for=1"), 1u);
  EXPECT_EQ(CountWith(Journal("pending-cause"), "code=0x0E0000D0"), 1u);
  EXPECT_EQ(Journal("finished").size(), finished + 1);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(sweep_.c_str(), real), nullptr);
  I2::Utils::IdxNamedMutex lock(std::string("BackupFilesInLogManager:") + real,
                                I2::Utils::QuitFlagChecker_t(&quit_));
  EXPECT_TRUE(lock.lock(0)) << "the sweep path is free for the next job";
  EXPECT_TRUE(There(old_));
}

}  // namespace
}  // namespace filebackuptest
