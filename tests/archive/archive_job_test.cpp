// The archive-index job in this process on a site of its own: each row of
// the failure table it reaches, with what the job manager recorded; the
// main road with logs of a stream written for an archive file; the restart
// road; and the requests it refuses before registering.
#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "archive/archiver.h"
#include "archive_fixture.h"
#include "archive_requests.h"
#include "foundation/directory.h"
#include "foundation/path.h"
#include "indexclient/idx_logging_client.h"
#include "runtime/clock.h"
#include "shipping/held_job_commits.h"

namespace {

using archivetest::ArchiveJobFixture;
using archivetest::kJob;
using archivetest::kToken;

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

class ArchiveJobTest : public ArchiveJobFixture {
 protected:
  void SetUp() override {
    ArchiveJobFixture::SetUp();
    SetRegistry("CentralServer", "HostName", "cs");
    SiteArchiveGroup logs;
    logs.groupNumber = 5;
    logs.installationId = 2;
    logs.dataType = 2;
    ASSERT_FALSE(store_->PutArchiveGroup(logs).IsError());
    jobDir_ = cache_ + "/JobLogs/2/bs/" + std::to_string(kJob);
  }

  CZuError Run(JobManager::ArchiveIndexParam& request, std::atomic<bool>* quit = nullptr) {
    I2::Archiver archiver;
    (void)archiver.Initialize(quit != nullptr ? I2::Utils::QuitFlagChecker_t(quit)
                                              : I2::Utils::QuitFlagChecker_t());
    return archiver.DoArchive(request);
  }
  JobManager::ArchiveIndexParam Request(const std::string& extra = "") {
    return archivetest::Request(kJob, archivetest::CommandLine(kJob, kToken) + extra);
  }

  std::string jobDir_;
};

TEST_F(ArchiveJobTest, FailuresBeforeTheBackupRecordWhatTheTableSays) {
  struct Case {
    const char* what;
    std::function<void(JobManager::ArchiveIndexParam&)> prepare;
    const char* error;
    std::vector<std::string> recorded;     // journal lines that must be there
    std::vector<std::string> notRecorded;  // and must not
  };
  const Case cases[] = {
      {"arguments that do not parse", [](auto& r) {
         r.setstring(13, 19, "", JobManager::ArchiveIndexParam::kTag, 0x2dd0e0);
       },
       "Backup Object failed to Parse Args [-1]",
       {"event code=0x0E0000CE", "pending-cause code=0x0E0000CE type=2"},
       {"register"}},
      {"a wrong job token", [](auto& r) {
         r.setstring(13, 19, archivetest::CommandLine(kJob, "wrong"),
                     JobManager::ArchiveIndexParam::kTag, 0x2dd0e0);
       },
       "Failed to initialize Job Client", {}, {"register", "status", "event"}},
      {"no job log directory", [](auto&) {}, "Failed to Initialize Archival of logs",
       {"event code=0x0E0000CE", "mark hard-indexing-failure", "status status=2 for=1",
        "finished"},
       {"pending-cause"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateJob(kJob, kToken);  // running again, its journal kept
    const size_t before = Journal().size();
    JobManager::ArchiveIndexParam request = Request();
    c.prepare(request);
    CZuError result = Run(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_NE(result.AsString().find(c.error), std::string::npos) << result.AsString();
    std::vector<std::string> journal = Journal();
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before));
    for (const std::string& line : c.recorded)
      EXPECT_TRUE(Has(journal, line)) << line << "\n" << ::testing::PrintToString(journal);
    for (const std::string& line : c.notRecorded)
      EXPECT_FALSE(Has(journal, line)) << line << "\n" << ::testing::PrintToString(journal);
  }
}


// Every attempt of the remote file cache backup failed (a request without
// an application type): the job is failed for the phase; the pause before
// the next attempt ends as soon as the service is told to quit.
TEST_F(ArchiveJobTest, AFailedRemoteCacheStepFailsThePhaseAndItsPauseSeesTheQuitFlag) {
  runtime::ManualClock clock;
  runtime::SetClock(&clock);
  JobManager::ArchiveIndexParam noAppType;
  constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
  noAppType.setint64(1, 1, 2, kTag, 0xabf829);
  noAppType.setint64(2, 2, kJob, kTag, 0x9a9b8);
  noAppType.setstring(8, 11, "bs", kTag, 0xe949e9);
  noAppType.setstring(13, 19, archivetest::CommandLine(kJob, kToken), kTag, 0x2dd0e0);
  std::atomic<bool> quit{false};
  auto job = std::async(std::launch::async, [&] { return Run(noAppType, &quit); });
  EXPECT_TRUE(clock.WaitForWaiters(1)) << "the job never paused before its next attempt";
  quit.store(true);
  // One slice of the pause passes: the job sees the flag and gives up at
  // once, not after the whole minute.
  clock.Advance(std::chrono::seconds(1));
  const bool ended = job.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the pause did not see the quit flag";
  if (!ended) clock.Advance(std::chrono::minutes(2));
  CZuError result = job.get();
  runtime::SetClock(nullptr);
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(result.AsString().find("Apptype not set archive index param"), std::string::npos);
  const std::vector<std::string> journal = Journal();
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(Has(journal, "event code=0x0E0000CE")) << text;
  EXPECT_TRUE(Has(journal, "pending-cause code=0x0E0000CE type=2")) << text;
  EXPECT_TRUE(Has(journal, "status status=2 for=1")) << text;
  EXPECT_TRUE(Has(journal, "finished")) << text;
  EXPECT_FALSE(Has(journal, "mark")) << text;
}

// Requests refused before the job registers: nothing is recorded at the job
// manager and nothing is removed.
TEST_F(ArchiveJobTest, ADatabaseGroupThatIsNotAPlainNameIsRefusedBeforeRegistration) {
  const std::string victim = cache_ + "/JobLogs/2/x";
  ASSERT_FALSE(CZuDirectory::Create(victim + "/keep", true).IsError());
  for (const char* group : {"../x", "a/b", "..", ""}) {
    SCOPED_TRACE(group);
    JobManager::ArchiveIndexParam request = Request();
    request.setstring(8, 11, group, JobManager::ArchiveIndexParam::kTag, 0xe949e9);
    CZuError result = Run(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
    EXPECT_TRUE(Journal().empty()) << ::testing::PrintToString(Journal());
  }
  EXPECT_TRUE(CZuPath::Exists(victim + "/keep"));
}

// A request whose command line's job ("-j", the job whose token is
// checked) is not the request's job is refused before registration, so
// one job's token never acts on another; a "-snaptape" job may name its
// snapshot job (field 3).
TEST_F(ArchiveJobTest, TheCommandLinesJobMustBeTheRequestsJob) {
  constexpr long long kOther = 990;
  CreateJob(kOther, "t990");
  const std::string victim = cache_ + "/JobLogs/2/bs/990";
  ASSERT_FALSE(CZuDirectory::Create(victim + "/keep", true).IsError());
  // Job 880's own command line and token in a request for job 990.
  JobManager::ArchiveIndexParam request = archivetest::Request(kOther, archivetest::CommandLine(kJob, kToken));
  CZuError result = Run(request);
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("is not the request's job"), std::string::npos)
      << result.AsString();
  EXPECT_TRUE(Journal(kJob).empty()) << ::testing::PrintToString(Journal(kJob));
  EXPECT_TRUE(Journal(kOther).empty()) << ::testing::PrintToString(Journal(kOther));
  EXPECT_TRUE(CZuPath::Exists(victim + "/keep"));

  // A "-snaptape" job registers as its snapshot job: accepted (it goes on
  // to its missing log directory).
  JobManager::ArchiveIndexParam snap =
      archivetest::Request(kOther, archivetest::CommandLine(kJob, kToken) + " -snaptape");
  snap.setint64(3, 3, kJob, JobManager::ArchiveIndexParam::kTag, 0x9ed29b);
  result = Run(snap);
  EXPECT_EQ(result.AsString().find("is not the request's job"), std::string::npos)
      << result.AsString();
  EXPECT_TRUE(Has(Journal(kJob), "register backup-job client"))
      << ::testing::PrintToString(Journal(kJob));
}

// The wait switch: "WAIT_FOR_PLAYBACK" is read first (at its preset 0 the
// wait is off and the job archives without an index-server entry); with
// the wait on and no entry the job is refused before it registers.
TEST_F(ArchiveJobTest, TheWaitSwitchNeedsAnIndexServerEntry) {
  JobManager::ArchiveIndexParam off = Request(" -wfi");
  CZuError result = Run(off);
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(result.AsString().find("Failed to Initialize Archival of logs"), std::string::npos)
      << result.AsString();
  EXPECT_NE(ArchiveLog().find("Disabling wait for playback as regkey is present"),
            std::string::npos);

  SetRegistry("Indexing", "WAIT_FOR_PLAYBACK", "1");
  CreateJob(kJob, kToken);
  const size_t before = Journal().size();
  JobManager::ArchiveIndexParam none = Request(" -wfi");
  result = Run(none);
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("lists no index server"), std::string::npos)
      << result.AsString();
  EXPECT_EQ(Journal().size(), before) << "registered: " << ::testing::PrintToString(Journal());

  // An entry without engine types is not served by the CTree engine: the
  // switch goes off and the job goes on (to its missing log directory).
  CreateJob(kJob, kToken);
  JobManager::ArchiveIndexParam noTypes = Request(" -wfi");
  archivetest::AddIndexServer(noTypes, "srv", {});
  result = Run(noTypes);
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(result.AsString().find("Failed to Initialize Archival of logs"), std::string::npos);
  EXPECT_NE(ArchiveLog().find("Disabling wait for playback as agent [33] is not using CTree engine."),
            std::string::npos);
}

TEST_F(ArchiveJobTest, TheCommandLineIsLoggedWithItsTokenMasked) {
  JobManager::ArchiveIndexParam request = Request();
  (void)Run(request);
  const std::string log = ArchiveLog();
  EXPECT_NE(log.find("Begin Archival of Remote Loose Files (if available) and Action Logs, Argv "
                     "[-j 880 -jt **** -r 1700000000 -a 2:12 -t 1]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the job token reached the log";
}

TEST_F(ArchiveJobTest, TheLogsOfTheJobsArchiveFilesGoToMediaAndThePhaseCompletes) {
  WriteStream("s1", 41, 4);
  WriteStream("s2", 42, 3);
  WriteStream("other", 77, 2);  // a stream of another archive file: not the job's
  JobManager::ArchiveIndexParam request = Request();
  archivetest::SetJobRecord(request, {41, 42});
  CZuError result = Run(request);
  // The request lists no index server: the job-commit files, sent last,
  // have nowhere to go (the host-level tests send them).
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(result.AsString().find("IndexServer host name is empty"), std::string::npos)
      << result.AsString();
  bool found = false;
  SiteArchiveFile afile;
  ASSERT_FALSE(store_->GetArchiveFile(1, found, afile).IsError());
  ASSERT_TRUE(found);
  EXPECT_EQ(afile.name, "IdxLogs_V1");
  EXPECT_EQ(afile.state, "closed");
  EXPECT_EQ(afile.itemCount, 7u + 2u) << "seven logs and two job-commit files";
  EXPECT_FALSE(CZuPath::Exists(jobDir_ + "/collect_file.txt"));
  const std::vector<std::string> journal = Journal();
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(Has(journal, "restart-info ")) << text;
  EXPECT_TRUE(Has(journal, "reference-time 1700000000")) << text;
  EXPECT_TRUE(Has(journal, "status status=1 for=1")) << text;
  EXPECT_TRUE(Has(journal, "finished")) << text;
}

// The job-commit sends are held before the job is reported done: when they
// cannot be held (the index server's name is damaged) the phase fails, so
// no job shows complete whose job-commit files can never go.
TEST_F(ArchiveJobTest, AJobWhoseJobCommitSendsCannotBeHeldIsNotReportedComplete) {
  WriteStream("s1", 41, 2);
  JobManager::ArchiveIndexParam request = Request();
  archivetest::SetJobRecord(request, {41});
  archivetest::AddIndexServer(request, "*", {1});
  CZuError result = Run(request);
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(result.AsString().find("Failed to send Job Commit file to Index Server"),
            std::string::npos)
      << result.AsString();
  const std::vector<std::string> journal = Journal();
  EXPECT_FALSE(Has(journal, "status status=1")) << ::testing::PrintToString(journal);
  std::vector<std::string> held;
  ASSERT_FALSE(I2::HeldJobCommits::ListRecords(held).IsError());
  EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
}

TEST_F(ArchiveJobTest, CollectFileAndAccountingFailuresFailThePhaseWithTheirMarks) {
  struct Case {
    const char* what;
    std::vector<unsigned int> valid;
    bool writeLogs;
    std::vector<std::string> recorded;
    const char* error;
  };
  const Case cases[] = {
      {"no database directory", {}, false,
       {"pending-cause code=0x0E0000CF type=2", "event code=0x0E0000CF",
        "mark hard-indexing-failure", "status status=2 for=1", "finished"},
       "Error while generating collect file"},
      {"a valid archive file without logs", {41, 999}, true,
       {"pending-cause code=0x0E000113 type=150 flag=0 params=[client1]", "mark hard-indexing-failure",
        "status status=2 for=1", "finished"},
       "Not all valid afiles are present in logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateJob(kJob, kToken);
    const size_t before = Journal().size();
    ASSERT_FALSE(CZuDirectory::Create(jobDir_, true).IsError());
    if (c.writeLogs) WriteStream("s1", 41, 2);
    JobManager::ArchiveIndexParam request = Request();
    archivetest::SetJobRecord(request, c.valid);
    CZuError result = Run(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_NE(result.AsString().find(c.error), std::string::npos) << result.AsString();
    std::vector<std::string> journal = Journal();
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before));
    for (const std::string& line : c.recorded)
      EXPECT_TRUE(Has(journal, line)) << line << "\n" << ::testing::PrintToString(journal);
    EXPECT_FALSE(CZuPath::Exists(jobDir_)) << "the failed logs stayed";
  }
}

TEST_F(ArchiveJobTest, ARestartedJobRunsOnlyTheIndexOperationsAndReportsAsTheRestartRoadSays) {
  struct Case {
    const char* what;
    const char* waitSetting;
    bool fails;
    std::vector<std::string> recorded;
    std::vector<std::string> notRecorded;
  };
  const Case cases[] = {
      {"the wait switched off by the setting's preset", nullptr, false,
       {"reference-time 1700000000", "update-info flag=1", "status status=1 for=1", "finished"},
       {"restart-info", "backup-reference"}},
      {"the wait for playback not available", "1", true,
       {"update-info flag=1", "status status=2 for=1", "finished"},
       {"reference-time", "backup-reference"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateJob(kJob, kToken);
    const size_t before = Journal().size();
    if (c.waitSetting != nullptr) SetRegistry("Indexing", "WAIT_FOR_PLAYBACK", c.waitSetting);
    JobManager::ArchiveIndexParam request = Request(" -wfi");
    archivetest::AddIndexServer(request, "srv", {1});
    archivetest::SetJobRecord(request, {41}, 1699990000);
    CZuError result = Run(request);
    EXPECT_EQ(result.IsError(), c.fails) << result.AsString();
    std::vector<std::string> journal = Journal();
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before));
    for (const std::string& line : c.recorded)
      EXPECT_TRUE(Has(journal, line)) << line << "\n" << ::testing::PrintToString(journal);
    for (const std::string& line : c.notRecorded)
      EXPECT_FALSE(Has(journal, line)) << line << "\n" << ::testing::PrintToString(journal);
    bool found = true;
    SiteArchiveFile afile;
    ASSERT_FALSE(store_->GetArchiveFile(1, found, afile).IsError());
    EXPECT_FALSE(found) << "a restarted job backed logs up";
  }
}

}  // namespace
