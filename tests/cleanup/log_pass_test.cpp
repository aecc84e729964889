// The action-log pass: one row per decision branch, each on a fresh site,
// with the reason and level of its decision line.
#include <cerrno>
#include <functional>
#include <memory>

#include "cleanup_fixture.h"

namespace cleanuptest {
namespace {

constexpr uint64_t kJob = 100;

struct LogPassRow {
  const char* name;
  std::function<void(CleanupFixture&)> arrange;
  const char* reason;
  int level;  // of the decision line: 0 removed, 3 kept
  // The database folder whose decision line and fate are checked (empty:
  // the job log directory's, whichever database it names).
  std::string folder = {};
  bool dbPassFirst = false;  // the database pass runs first, as in a request
};

void ServedHere(CleanupFixture& f) { f.Assign(kSetA, kDb1, "client1"); }

void OldServedHere(CleanupFixture& f, int64_t checkpoint) {
  ServedHere(f);
  f.MakeJob(kSetA, kJob, kDb1, 0, "", true, 1000);
  if (checkpoint >= 0) f.CheckpointDetail("IdxCheckPoint_" + kSetA + ":" + kDb1, checkpoint);
  f.Advance(8);
  f.SetAge(f.JobDir(kSetA, kJob), 8);
}

// A job of two databases, both served here, eight days old, its job time
// 1000: db1 committed and checkpointed at 2000, db2 committed unless
// db2Committed is false.
void TwoDatabases(CleanupFixture& f, bool db2Committed) {
  f.Assign(kSetA, kDb1, "client1");
  f.Assign(kSetA, kDb2, "client1");
  f.MakeJob(kSetA, kJob, kDb1, 0, "", true, 1000);
  f.MakeJob(kSetA, kJob, kDb2, 0, "", db2Committed, 1000);
  f.CheckpointDetail("IdxCheckPoint_" + kSetA + ":" + kDb1, 2000);
  f.Advance(8);
  f.SetAge(f.JobDir(kSetA, kJob), 8);
}

const LogPassRow kLogPassRows[] = {
    {"RunningJobWithoutCommit",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1, 0, "", false);
       f.Running(kJob);
     },
     "job is running", 3},
    {"EndedJobWithoutCommit",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1, 0, "", false);
     },
     "job not running and commit file missing", 0},
    // A running job writes its job-commit files while it archives: its
    // directory stays though its index is checkpointed after it.
    {"RunningJobWithCommit",
     [](CleanupFixture& f) {
       OldServedHere(f, 2000);
       f.Running(kJob);
     },
     "job is running", 3},
    {"RecoveryPoint",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, 200, kDb1);
       f.MakeJob(kSetA + "-RecoveryPoint", kJob, kDb1);
       f.Advance(30);
     },
     "Recovery point db's action logs will cleaned up by the IndexServer after the playback.", 3},
    {"CorruptedCommit",
     [](CleanupFixture& f) {
       ServedHere(f);
       const std::string job = f.MakeJob(kSetA, kJob, kDb1);
       f.WriteFile(job + "/" + kDb1 + "/JobCommit.xml", "<Indexing_JobCommit");
     },
     "corrupted Job commit file", 0},
    {"EmptyCommit",
     [](CleanupFixture& f) {
       ServedHere(f);
       const std::string job = f.MakeJob(kSetA, kJob, kDb1);
       std::string xml;
       (void)Indexing::JobCommit().serialize(xml, false);
       f.WriteFile(job + "/" + kDb1 + "/JobCommit.xml", xml);
     },
     "no valid streams were generated", 0},
    {"CloudPaasLogs",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1, 200115);
       f.Advance(30);
     },
     "Cloud PaaS Logs", 3},
    {"NoIndexServerKnown",
     [](CleanupFixture& f) { f.MakeJob(kSetA, kJob, kDb1); },
     "backupset is deleted", 0},
    {"SiteStoreUnreachable",
     [](CleanupFixture& f) {
       f.MakeJob(kSetA, kJob, kDb1);
       f.Advance(30);
       f.hooks_.indexServerLookup = [](const std::string&, const std::string&, std::string&) {
         return FXErrorUtil::ErrorSQLite(FX_HERE, 14, "unable to open database file");
       };
     },
     "unable to open database file", 3},
    {"ServedHereCtimeSixMtimeEight",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1);
       f.Advance(6);
       f.SetAge(f.JobDir(kSetA, kJob), 8);
     },
     "log retention of 7 days not expired on Index Server DM", 3},
    {"ServedElsewhereFourDays",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client2");
       f.MakeJob(kSetA, kJob, kDb1);
       f.Advance(4);
       f.SetAge(f.JobDir(kSetA, kJob), 4);
     },
     "retention not met", 0},
    {"ServedElsewhereTwoDays",
     [](CleanupFixture& f) {
       f.Assign(kSetA, kDb1, "client2");
       f.MakeJob(kSetA, kJob, kDb1);
       f.Advance(2);
     },
     "log retention of 3 days not expired on Non-Index Server DM", 3},
    {"CheckpointedAfterJob", [](CleanupFixture& f) { OldServedHere(f, 2000); },
     "index is check pointed", 0},
    {"CheckpointAtJobTime", [](CleanupFixture& f) { OldServedHere(f, 1000); },
     "index is not check pointed on Index server DM", 3},
    {"NoCheckpointKnown", [](CleanupFixture& f) { OldServedHere(f, -1); },
     "no checkpoint is known for index", 3},
    {"Reconstruction",
     [](CleanupFixture& f) {
       OldServedHere(f, 2000);
       f.hooks_.isJobInReconTask = [](uint64_t job, const std::string& set) {
         return job == kJob && set == kSetA;
       };
     },
     "reconstruction under progress", 3},
    // A rebuild restoring the job (only its hidden folder so far), or
    // copying it (no job-commit file yet), keeps the directory.
    {"ReconstructionRestoring",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeDir(f.JobDir(kSetA, kJob) + "/." + kDb1 + ".4242.part/stream1");
       f.hooks_.isJobInReconTask = [](uint64_t job, const std::string& set) {
         return job == kJob && set == kSetA;
       };
     },
     "reconstruction under progress", 3},
    {"ReconstructionCopying",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1, 0, "", false);
       f.hooks_.isJobInReconTask = [](uint64_t job, const std::string& set) {
         return job >= kJob && set == kSetA;
       };
     },
     "reconstruction under progress", 3},
    // A rebuild registered after the decision (its checkpoint found), before
    // the removal, keeps the job.
    {"ReconstructionRegisteredAfterTheDecision",
     [](CleanupFixture& f) {
       OldServedHere(f, 2000);
       auto asked = std::make_shared<int>(0);
       f.hooks_.isJobInReconTask = [asked](uint64_t job, const std::string& set) {
         return ++*asked > 1 && job == kJob && set == kSetA;
       };
     },
     "reconstruction under progress", 3},
    // Logs held for delivery to an index server (the job's queues could
    // not deliver them yet) stay, though the job ended without a job-commit
    // file or its index is checkpointed; a failed look at the records keeps
    // the directory with the error.
    {"HeldLogsOfEndedJobWithoutCommit",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1, 0, "", false);
       f.hooks_.isJobLogsHeld = [](const std::string& dir, uint64_t job, const std::string& set,
                                   bool& held) {
         held = job == kJob && set == kSetA && dir.ends_with("/" + std::to_string(kJob));
         return CZuError::Success();
       };
     },
     "logs held for delivery to the index server", 3},
    {"HeldLogsOfCheckpointedJob",
     [](CleanupFixture& f) {
       OldServedHere(f, 2000);
       f.hooks_.isJobLogsHeld = [](const std::string& dir, uint64_t job, const std::string& set,
                                   bool& held) {
         held = job == kJob && set == kSetA && dir.ends_with("/" + std::to_string(kJob));
         return CZuError::Success();
       };
     },
     "logs held for delivery to the index server", 3},
    {"HeldRecordsUnlisted",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1, 0, "", false);
       f.hooks_.isJobLogsHeld = [](const std::string&, uint64_t, const std::string&, bool&) {
         return FXErrorUtil::ErrorErrNo(FX_HERE, 13, "cannot list the held records");
       };
     },
     "cannot list the held records", 3},
    // Each database folder is judged by its own index: the checkpoint of
    // one removes that folder alone.
    {"CheckpointedFolderOfTwo", [](CleanupFixture& f) { TwoDatabases(f, true); },
     "index is check pointed", 0, kDb1},
    {"UncheckpointedFolderBesideACheckpointedOne",
     [](CleanupFixture& f) { TwoDatabases(f, true); }, "no checkpoint is known for index", 3,
     kDb2},
    {"FolderWithoutCommitOfAnEndedJob",
     [](CleanupFixture& f) {
       TwoDatabases(f, false);
       f.CheckpointDetail("IdxCheckPoint_" + kSetA + ":" + kDb1, 1000);
     },
     "job not running and commit file missing", 0, kDb2},
    {"CommittedFolderBesideOneWithoutCommit",
     [](CleanupFixture& f) {
       TwoDatabases(f, false);
       f.CheckpointDetail("IdxCheckPoint_" + kSetA + ":" + kDb1, 1000);
     },
     "index is not check pointed on Index server DM", 3, kDb1},
    // The checkpoints the database pass read are each database's own: not
    // another database's of the same application, nor the same database
    // name's of another backup set.
    {"PropertiesOfAnotherDatabase",
     [](CleanupFixture& f) {
       TwoDatabases(f, true);
       f.IndexCheckpoint(kSetA, kDb1, 2000);
       f.IndexCheckpoint(kSetA, kDb2, 500);
     },
     "index is not check pointed on Index server DM", 3, kDb2, true},
    {"PropertiesOfAnotherBackupSet",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.Assign(kSetB, kDb1, "client1");
       f.IndexCheckpoint(kSetB, kDb1, 2000);
       f.MakeJob(kSetA, kJob, kDb1, 0, "", true, 1000);
       f.Advance(8);
       f.SetAge(f.JobDir(kSetA, kJob), 8);
     },
     "no checkpoint is known for index", 3, kDb1, true},
    {"ForcedOwnSet",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1);
       f.Target(kSetA, kSetA, 1);
     },
     "forced.", 0},
    {"ForcedOtherSetLeavesThisOne",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1);
       f.MakeJob(kSetB, 200, kDb2);
       f.Target(kSetB, kSetB, 1);
     },
     "log retention of 7 days not expired on Index Server DM", 3},
    {"ArchiveIndexDisabledWithinCloudRetention",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1);
       f.ArchiveIndexDisabled(kSetA);
       f.Setting("CLEANUP_CLOUD_IDXLOGS_RETENTION_IN_DAYS", 5);
       f.Advance(4);
       f.SetAge(f.JobDir(kSetA, kJob), 4);
     },
     "archive index is disabled and log retention is met", 3},
    {"ArchiveIndexDisabledPastCloudRetention",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1);
       f.ArchiveIndexDisabled(kSetA);
       f.Setting("CLEANUP_CLOUD_IDXLOGS_RETENTION_IN_DAYS", 5);
       f.Advance(6);
       f.SetAge(f.JobDir(kSetA, kJob), 6);
     },
     "job not running and commit file missing", 0},
    {"ArchiveIndexDisabledRetentionUnset",
     [](CleanupFixture& f) {
       ServedHere(f);
       f.MakeJob(kSetA, kJob, kDb1);
       f.ArchiveIndexDisabled(kSetA);
       f.Advance(300);
       f.SetAge(f.JobDir(kSetA, kJob), 300);
     },
     "archive index is disabled and log retention is met", 3},
};

// A job of application type 137 whose playback the site recorded (under
// the bare backup set) at the retention of 10 days after the job, or a
// second before.
void PlayedBack(CleanupFixture& f, int64_t afterJob) {
  ServedHere(f);
  f.MakeJob(kSetA, kJob, kDb1, 137, "", true, 1000);
  f.CheckpointDetail(kSetA, 1000 + afterJob);
}

const LogPassRow kPlaybackRows[] = {
    {"PlaybackPastRetention", [](CleanupFixture& f) { PlayedBack(f, 10 * kDay); },
     "job is played back to index]", 0},
    {"PlaybackWithinRetention", [](CleanupFixture& f) { PlayedBack(f, 10 * kDay - 1); },
     "job is played back to index, but log cleanup retention critera didn't met", 3},
};

class LogPassTest : public CleanupFixture, public ::testing::WithParamInterface<LogPassRow> {};

TEST_P(LogPassTest, DecidesTheJobLogDirectory) {
  const LogPassRow& row = GetParam();
  row.arrange(*this);
  const std::string job = JobDir(std::string(row.name) == "RecoveryPoint"
                                     ? kSetA + "-RecoveryPoint" : kSetA, kJob);
  ASSERT_FALSE((row.dbPassFirst ? RunDbThenLog() : RunLog()).IsError()) << Dump();
  const bool removed = row.level == 0;
  const std::string item = row.folder.empty() ? "" : kSetA + ":" + row.folder;
  const auto line = Find(item + ":" + std::to_string(kJob) + "] is [" +
                         (removed ? "Cleaned" : "Active") + "] for reason [");
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_NE(line->text.find(row.reason), std::string::npos) << Dump();
  EXPECT_EQ(line->level, row.level) << Dump();
  EXPECT_EQ(Exists(row.folder.empty() ? job : job + "/" + row.folder), !removed) << Dump();
}

INSTANTIATE_TEST_SUITE_P(Branches, LogPassTest, ::testing::ValuesIn(kLogPassRows),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(PlaybackRule, LogPassTest, ::testing::ValuesIn(kPlaybackRows),
                         [](const auto& info) { return std::string(info.param.name); });

using LogPassCases = CleanupFixture;

// A backup set the site lists no server for is logged as deleted first.
TEST_F(LogPassCases, UnknownServerIsLoggedBeforeRemoval) {
  MakeJob(kSetA, kJob, kDb1);
  ASSERT_FALSE(RunLog().IsError());
  const auto line = Find("is treated as deleted due to");
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_EQ(line->level, -1);
}

// A rebuild registered once the job's database folder went keeps the
// directory, where its restore writes.
TEST_F(LogPassCases, AReconstructionRegisteredAfterTheFolderWentKeepsTheDirectory) {
  OldServedHere(*this, 2000);
  const std::string job = JobDir(kSetA, kJob);
  hooks_.isJobInReconTask = [this, job](uint64_t id, const std::string&) {
    return id == kJob && !Exists(job + "/" + kDb1);
  };
  ASSERT_FALSE(RunLog().IsError()) << Dump();
  EXPECT_TRUE(Find(":" + std::to_string(kJob) + "] is [Cleaned] for reason [").has_value())
      << Dump();
  EXPECT_FALSE(Exists(job + "/" + kDb1)) << Dump();
  EXPECT_TRUE(Exists(job)) << Dump();
}

// The switch keeps everything, says so once, and asks nothing.
TEST_F(LogPassCases, DisabledPassTouchesNothing) {
  MakeJob(kSetA, kJob, kDb1, 0, "", false);
  Setting("CLEANUP_LOG_DISABLE", 1);
  ASSERT_FALSE(RunLog().IsError());
  ASSERT_EQ(lines_.size(), 1u) << Dump();
  EXPECT_EQ(lines_[0].level, -1);
  EXPECT_TRUE(Exists(JobDir(kSetA, kJob)));
}

// A second job folder of the same job (a name with more after the digits)
// is judged as that job: running keeps both.
TEST_F(LogPassCases, SiblingFolderOfARunningJobIsKept) {
  MakeJob(kSetA, kJob, kDb1, 0, "", false);
  MakeDir(Cache("JobLogs/1/" + kSetA + "/100_1/" + kDb1));
  Running(kJob);
  ASSERT_FALSE(RunLog().IsError());
  EXPECT_TRUE(Exists(JobDir(kSetA, kJob))) << Dump();
  EXPECT_TRUE(Exists(Cache("JobLogs/1/" + kSetA + "/100_1"))) << Dump();
}

// The job-commit file of a database folder named by its own database (not
// the backup set) is found: the job is judged by it, not as uncommitted.
TEST_F(LogPassCases, CommitFileInTheDatabaseFolderCounts) {
  Assign(kSetA, kDb2, "client1");
  MakeJob(kSetA, kJob, kDb2);
  ASSERT_FALSE(RunLog().IsError());
  EXPECT_TRUE(Find("log retention of 7 days not expired on Index Server DM").has_value())
      << Dump();
  EXPECT_TRUE(Exists(JobDir(kSetA, kJob)));
}


// A removal is announced with its reason before its first file goes: one
// that fails (or is cut) partway leaves the reason for what did go.
TEST_F(LogPassCases, ARemovalThatFailsPartwayHasItsReasonLoggedFirst) {
  ServedHere(*this);
  MakeJob(kSetA, kJob, kDb1, 0, "", false);
  FailRemoval(JobDir(kSetA, kJob) + "/" + kDb1);
  ASSERT_FALSE(RunLog().IsError());
  const auto before = Find("Cleaning Action log [" + kSetA + ":" + kDb1 + ":" +
                           std::to_string(kJob) + "] for reason [" +
                           "job not running and commit file missing].");
  ASSERT_TRUE(before.has_value()) << Dump();
  EXPECT_EQ(before->level, 0);
  EXPECT_TRUE(Find("Can't clean Action log [").has_value()) << Dump();
  EXPECT_FALSE(Find("] is [Cleaned] for reason [").has_value()) << Dump();
}

// A committed job whose directory cannot be listed is kept with the error,
// not taken for a job without its job-commit file.
TEST_F(LogPassCases, UnlistableJobDirectoryIsKeptWithTheError) {
  ServedHere(*this);
  MakeJob(kSetA, kJob, kDb1);
  FailListing(JobDir(kSetA, kJob), EMFILE, -1);
  ASSERT_FALSE(RunLog().IsError());
  EXPECT_TRUE(Exists(JobDir(kSetA, kJob))) << Dump();
  const auto line = Find(":" + std::to_string(kJob) + "] is [Active] for reason [");
  ASSERT_TRUE(line.has_value()) << Dump();
  EXPECT_EQ(line->text.find("commit file missing"), std::string::npos) << Dump();
  EXPECT_NE(line->text.find(std::to_string(EMFILE)), std::string::npos) << Dump();
}


// A second listing of the job log directories that fails is the pass's
// error: nothing is decided, nothing removed.
TEST_F(LogPassCases, FailedSecondListingIsThePassError) {
  ServedHere(*this);
  MakeJob(kSetA, kJob, kDb1, 0, "", false);
  BeforeListing(Cache("JobLogs"), 2, [this] { FailListing(Cache("JobLogs"), EIO); });
  EXPECT_TRUE(RunLog().IsError()) << Dump();
  EXPECT_TRUE(Exists(JobDir(kSetA, kJob))) << Dump();
  EXPECT_FALSE(Find("] is [").has_value()) << Dump();
}

// A job that starts after the first listing (its directory made, its id in
// the running jobs, just before the second listing) is judged as running.
TEST_F(LogPassCases, JobStartingBeforeTheSecondListingIsRunning) {
  ServedHere(*this);
  MakeJob(kSetA, kJob, kDb1);
  BeforeListing(Cache("JobLogs/1/" + kSetA), 2, [this] {
    MakeDir(JobDir(kSetA, kJob + 1) + "/" + kDb1);
    Running(kJob + 1);
  });
  ASSERT_FALSE(RunLog().IsError());
  EXPECT_TRUE(Exists(JobDir(kSetA, kJob + 1))) << Dump();
  EXPECT_TRUE(Find(":" + std::to_string(kJob + 1) + "] is [Active] for reason [job is running]")
                  .has_value())
      << Dump();
}

}  // namespace
}  // namespace cleanuptest
