// The file backup job run whole in the test process against the site's job
// manager: phases by restart string, the archive-index step's outcomes by
// the site's scripted answer, the backup phase's failures, and what each
// leaves in the restart information and the journal.
#include <string>
#include <thread>
#include <vector>

#include "job_driver_fixture.h"

namespace filebackuptest {
namespace {

// Each row runs one whole job in the same process. The journal keeps growing from row to row, so
// the checks compare with counts taken before the run, and Reset() clears the sweep path in
// between.
TEST_F(JobDriverTest, PhasesByRestartStringAndTheArchiveIndexStepsOutcomes) {
  const std::string done = "status=1 for=1 restart-phase=0";
  const std::string failed = "status=2 for=1 restart-phase=0";
  struct Row {
    const char* name;
    std::string restart;
    std::string answer;   // [Testing] ValidArchiveFilesAnswer
    std::string failing;  // the phase slot that fails
    bool skipInline;
    std::vector<std::string> calls;
    std::vector<std::string> statuses;  // in order
    bool noArchiveFilesEvent;            // the 0x4800006A critical event raised
    std::string restartInfo;             // its phase; "" when none is left
    bool dumpsGone;                      // the old folder removed
    int error;                           // the job's error number, 0 = success
    // The default lets the other rows leave this field out.
    bool nothingListable = false;        // the sweep path holds only a file of its root
  };
  const std::vector<std::string> all = {"scan", "backup", "post-backup", "cleanup"};
  // The archive-index step has no slot of its own in calls. Where it fails or finds an empty list,
  // the calls stop after "backup", and the phase in the restart information tells the two apart: 2
  // repeats the backup, 3 only the archive index.
  const Row rows[] = {
      {"no phase token", "", "", "", false, all, {done}, false, "", true, 0},
      {"phase_4: scan, post-backup, cleanup; nothing backed up is removed", "phase_4", "", "",
       false, {"scan", "post-backup", "cleanup"}, {done}, false, "", false, 0},
      {"phase_6", "phase_6", "", "", false, {}, {done}, false, "", false, 0},
      {"phase_7", "phase_7", "", "", false, {}, {done}, false, "", false, 0},
      {"phase_-1", "phase_-1", "", "", false, {}, {done}, false, "", false, 0},
      {"a failing scan", "", "", "scan", false, {"scan"}, {failed}, false, "", false, 5},
      {"a scan that finds nothing: complete, nothing removed", "", "", "", false, {"scan"}, {done},
       false, "", true, 0, true},
      {"skip-inline: no stored procedure (its answer would fail the job)", "", "garbage", "",
       true, all, {done}, false, "", true, 0},
      {"a failing backup: no collect file got further than a new one", "", "", "backup", false,
       {"scan", "backup"}, {failed}, false, "", false, 5},
      {"empty list: back to the backup phase, no report", "", "empty", "", false,
       {"scan", "backup"}, {}, true, "2", false, 0},
      {"the call fails: the archive-index job runs without and finds no valid stream", "", "fail",
       "", false, {"scan", "backup"}, {failed}, false, "3", false, 22},
      {"a reply that does not read", "", "garbage", "", false, {"scan", "backup"}, {failed}, true,
       "3", false, 31},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for every row, also when empty, so that no row inherits the answer of the one before.
    SetRegistry("Testing", "ValidArchiveFilesAnswer", row.answer);
    // With the timestamp folder gone, only a file directly in the sweep path is left, which the
    // scan does not list. The test itself removes old_ here, so dumpsGone is true in this row
    // without any cleanup.
    if (row.nothingListable) {
      std::filesystem::remove_all(old_);
      MakeFile(sweep_ + "/root.sql", "not a timestamp folder's", kWritten);
    }
    const size_t statusesBefore = Journal("status").size();
    const size_t eventsBefore = Journal("event").size();
    const size_t finishedBefore = Journal("finished").size();
    const size_t phaseFailedBefore = CountWith(Journal("pending-cause"), "code=0x0E0000D0");
    auto job = NewJob(row.restart);
    // The failing slot is recorded before it fails, so it is still the last entry of calls. Its
    // error number is the 5 that RecordingJob returns.
    job->failing = row.failing;
    if (row.skipInline) job->SkipInline();
    LogWriterTap tap;
    CZuError result = job->DoArchive();
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), row.error) << result.AsString();
    EXPECT_EQ(job->calls, row.calls);
    std::vector<std::string> statuses = Journal("status");
    // Drops the lines of earlier rows. If two were there before and the run added one, only that
    // one is left to compare.
    statuses.erase(statuses.begin(), statuses.begin() + static_cast<std::ptrdiff_t>(statusesBefore));
    // The loop below indexes row.statuses by the position in statuses, so unequal sizes must end
    // the test here.
    ASSERT_EQ(statuses.size(), row.statuses.size()) << ::testing::PrintToString(statuses);
    for (size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_NE(statuses[i].find(row.statuses[i]), std::string::npos) << statuses[i];
    }
    std::vector<std::string> events = Journal("event");
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(eventsBefore));
    EXPECT_EQ(CountWith(events, "code=0x4800006A"), row.noArchiveFilesEvent ? 1u : 0u);
    EXPECT_EQ(Journal("finished").size(), finishedBefore + 1) << "unregistered once";
    // A job that ends with an error leaves exactly one such cause, and a successful one leaves
    // none. The empty list counts as success here, although the job goes back to the backup phase.
    EXPECT_EQ(CountWith(Journal("pending-cause"), "code=0x0E0000D0") - phaseFailedBefore,
              row.error != 0 ? 1u : 0u);
    // These are the rows for phase_6, phase_7 and phase_-1: no slot runs, yet the job still
    // reports success and is unregistered.
    if (row.calls.empty()) {
      EXPECT_EQ(tap.Count("No collect files to process. Mark phase as successful."), 1u);
    }
    const std::string info = sweep_ + "/collecttot_1_77.restartinfo";
    if (row.restartInfo.empty()) {
      EXPECT_FALSE(There(info));
    } else {
      // Only the leading phase digit is compared, as the times after it depend on the scan.
      EXPECT_EQ(Slurp(info).substr(0, 1), row.restartInfo);
    }
    EXPECT_EQ(There(old_), !row.dumpsGone);
    if (row.nothingListable) {
      EXPECT_TRUE(There(sweep_ + "/root.sql"));
    }
    Reset();  // the next row starts from a fresh job manager record and sweep path
  }
}

TEST_F(JobDriverTest, ADelayedValidArchiveFilesAnswerIsWaitedForOnTheClock) {
  SetRegistry("Testing", "ValidArchiveFilesAnswer", "delay:3600");
  auto job = NewJob();
  // Counted before the job starts, so that one more waiter can only be the job waiting for its
  // answer.
  const size_t parked = clock_.Waiters();  // the upload handler's loop
  CZuError result;
  std::thread runner([&] { result = job->DoArchive(); });
  // Once the job is parked on the clock it writes nothing more, so the restart information and the
  // journal can be read without racing it.
  ASSERT_TRUE(clock_.WaitForWaiters(parked + 1));
  EXPECT_EQ(Slurp(sweep_ + "/collecttot_1_77.restartinfo").substr(0, 1), "3")
      << "every collect file is at phase 3 while the answer is awaited";
  EXPECT_TRUE(Journal("status").empty());
  // Nothing else moves the clock, so without this step the job would not return and the join would
  // hang. The step is the full delay of 3600 seconds.
  clock_.Advance(std::chrono::seconds(3600));
  runner.join();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(CountWith(Journal("status"), "status=1 for=1"), 1u);
  EXPECT_FALSE(There(old_));
}

TEST_F(JobDriverTest, NoCentralServerNameFailsBeforeAnythingIsTouched) {
  // Overrides the name that SetUp stored; the rest of the site stays valid, so the missing name is
  // the only reason to fail.
  SetRegistry("CentralServer", "HostName", "");
  auto job = NewJob();
  CZuError result = job->DoArchive();
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("Failed to get Hubvaner name"), std::string::npos);
  EXPECT_TRUE(job->calls.empty());
  EXPECT_FALSE(There(sweep_ + "/collecttot1.txf"));
  // Unlike a job that fails in one of its phases, this one is not even unregistered: it ends
  // before it reports anything to the job manager.
  EXPECT_TRUE(Journal("finished").empty());
  EXPECT_TRUE(Journal("status").empty());
}

TEST_F(JobDriverTest, LogsOnlyGoesIntoTheJobsCopyOfTheRequestAndTheTokenIsMasked) {
  // Built by hand instead of with NewJob, so that the caller's request stays at hand to be
  // compared with the job's own copy.
  JobManager::ArchiveIndexParam request = Request(104);
  const std::string line = "-j 77 -a 2:12 -jt " + std::string(kToken);
  request.setstring(13, 19, line, kTag, 0x2dd0e0);
  request.setint64(39, 63, 1, kTag, 0xe67f3e);
  RecordingJob job(request);
  LogWriterTap tap;
  (void)job.DoArchive();
  EXPECT_EQ(I2::ArchiveRequest::CommandLine(request), line);
  // The job works on a copy: its line becomes "-j 77 -a 2:12 -jt tok-77 -logsonly", while the
  // caller's line above keeps its old text.
  EXPECT_EQ(I2::ArchiveRequest::CommandLine(*job.getParam()), line + " -logsonly");
  EXPECT_TRUE(I2::ArchiveRequest::IsSilent(*job.getParam()));
  // This message prints the parameters, so it is where the token could show. Requiring it keeps
  // the loop below from passing just because nothing was logged.
  ASSERT_EQ(tap.Count("ArchiveIndex will be started with parameters"), 1u);
  for (const auto& logged : tap.Lines()) {
    EXPECT_EQ(logged.text.find(kToken), std::string::npos) << logged.text;
  }
}

}  // namespace
}  // namespace filebackuptest
