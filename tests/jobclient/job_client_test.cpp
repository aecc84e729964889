// Job clients against the site's job manager (site.db): registration with
// the job's token, what registered and unregistered clients may report, the
// quit request, the pending-cause helpers and events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "jobclient/bkp_job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "jobclient/job_token.h"
#include "jobclient/pending_causes.h"
#include "runtime/clock.h"
#include "runtime/ev_event.h"
#include "runtime/job_hooks.h"
#include "runtime/quit_flag_checker.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

constexpr long long kJob = 4711;
constexpr const char kToken[] = "tok-4711";

// SetUp stores one unfinished job, kJob, and the tests act on it through clients or helpers. They
// then look at the job manager's side through the same shared store: Job gives the job's state,
// Journal its recorded lines. Several tests pick journal lines by position, so one more or one
// fewer recorded line shifts every index after it.
class JobClientTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    runtime::SetClock(&clock_);
    ASSERT_FALSE(SiteStore::Shared(store_).IsError());
    CreateJob(kJob, kToken);
  }
  void TearDown() override {
    // The runtime holds a plain pointer to clock_, which dies with the fixture, so it is taken
    // back here.
    runtime::SetClock(nullptr);
    // Lets go of the store before the base fixture's teardown runs.
    store_.reset();
    SiteFixture::TearDown();
  }

  // The store gets only a digest of the token, while clients present the token itself. A failed
  // ASSERT leaves this helper only, not the test that called it.
  void CreateJob(long long id, const std::string& token) {
    SiteManagedJob job;
    job.jobId = static_cast<uint64_t>(id);
    job.tokenDigest = JobTokenDigest(token);
    job.client = ClientName();
    job.backupSet = "bs";
    ASSERT_FALSE(store_->PutManagedJob(job).IsError());
  }

  // "kind detail" of every entry of the job's journal.
  std::vector<std::string> Journal(long long id = kJob) {
    std::vector<SiteJobEntry> entries;
    EXPECT_FALSE(store_->ListJobEntries(static_cast<uint64_t>(id), entries).IsError());
    std::vector<std::string> lines;
    for (const SiteJobEntry& e : entries) lines.push_back(e.kind + " " + e.detail);
    return lines;
  }

  // An unknown job fails the test but still returns, with a default-made job.
  SiteManagedJob Job(long long id = kJob) {
    bool found = false;
    SiteManagedJob job;
    EXPECT_FALSE(store_->GetManagedJob(static_cast<uint64_t>(id), found, job).IsError());
    EXPECT_TRUE(found);
    return job;
  }

  // The token stays a character pointer, so that the table of refused registrations can pass
  // nullptr as well as an empty string.
  bool RegisterControl(TXJobCtrlClient& client, long long id = kJob, const char* token = kToken) {
    return client.Init(id, "cs", 1, 2, true, true, token, "client1", true);
  }

  runtime::ManualClock clock_;
  std::shared_ptr<SiteStore> store_;
};

TEST_F(JobClientTest, RegistrationNeedsAKnownUnfinishedJobAndItsToken) {
  TXJobCtrlClient finisher;
  CreateJob(99, "t99");
  // Job 99 is registered for and finished first, so the "finished job" row below, which gives the
  // right token, can be refused only for the job's state.
  ASSERT_TRUE(RegisterControl(finisher, 99, "t99"));
  ASSERT_TRUE(finisher.finishedWorkWithoutExit(120000));

  struct Case {
    const char* name;
    long long jobId;
    const char* token;
  };
  const Case refused[] = {
      {"unknown job", 12345, kToken},
      {"wrong token", kJob, "tok-4712"},
      {"empty token", kJob, ""},
      {"no token", kJob, nullptr},
      {"finished job", 99, "t99"},
      {"job id 0", 0, kToken},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    TXBkpJobClient backup;
    TXJobCtrlClient control;
    EXPECT_FALSE(backup.init("cs", c.jobId, 1, 2, false, c.token));
    EXPECT_FALSE(RegisterControl(control, c.jobId, c.token));
    // A refused client keeps job id 0, the id of a client that never registered.
    EXPECT_EQ(backup.getJobId(), 0);
    EXPECT_EQ(control.GetJobID(), 0);
  }
  // The rows with a bad token named kJob, and even they left nothing in its journal.
  EXPECT_TRUE(Journal().empty());

  TXBkpJobClient backup;
  ASSERT_TRUE(backup.init("cs", kJob, 1, 2, false, kToken));
  EXPECT_EQ(backup.getJobId(), kJob);
  // A registered client is not registered again, for any job.
  EXPECT_FALSE(backup.init("cs", kJob, 1, 2, false, kToken));
  // Still one line: the refused second init recorded nothing.
  ASSERT_EQ(Journal().size(), 1u);
  // rfind with position 0 looks at the start of the line only, so this tests a prefix.
  EXPECT_EQ(Journal()[0].rfind("register backup-job client host=cs", 0), 0u);
  // Each registration names its process, as the job manager knows a
  // phase's: a registration whose process is gone is held by no host.
  const std::string process = " pid=" + std::to_string(::getpid());
  EXPECT_TRUE(Journal()[0].ends_with(process)) << Journal()[0];
  EXPECT_EQ(Journal(99)[0].rfind("register job-control client host=cs", 0), 0u);
  EXPECT_TRUE(Journal(99)[0].ends_with(process)) << Journal(99)[0];
  for (const std::string& line : Journal(0)) EXPECT_EQ(line.find("t99"), std::string::npos);
}

TEST_F(JobClientTest, UnregisteredClientsAreRefusedAndChangeNothing) {
  TXBkpJobClient backup;
  TXJobCtrlClient control;
  EXPECT_FALSE(backup.complete(1, 1, 0, 0));
  EXPECT_FALSE(backup.setIndexingInfo("<restart/>"));
  EXPECT_FALSE(backup.updateInfo(true, nullptr));
  EXPECT_FALSE(backup.setReferenceTime(77));
  EXPECT_FALSE(backup.setPendingCause(0x0E0000CE, {}, false, 300));
  EXPECT_FALSE(control.checkQuitFlag());
  // A client lent nothing cannot finish a job someone else registered for.
  TXJobCtrlClient lender;
  // Another client in this process now holds a registration for kJob. The unregistered one must
  // still be refused, as a registration belongs to the client object and not to the process.
  ASSERT_TRUE(RegisterControl(lender));
  EXPECT_FALSE(control.finishedWorkWithoutExit(120000));

  const SiteManagedJob job = Job();
  EXPECT_FALSE(job.finished);
  // Not the 77 that the refused setReferenceTime gave.
  EXPECT_EQ(job.referenceTime, 0);
  EXPECT_EQ(job.restartInfo, "");
  EXPECT_EQ(Journal().size(), 1u);  // the lender's registration only
}

TEST_F(JobClientTest, RegisteredClientsReportInOrderAndFinishOnce) {
  TXBkpJobClient backup;
  TXJobCtrlClient control;
  ASSERT_TRUE(backup.init("cs", kJob, 1, 2, false, kToken));
  ASSERT_TRUE(RegisterControl(control));

  EXPECT_TRUE(backup.setIndexingInfo("<restart phase=\"2\"/>"));
  EXPECT_TRUE(backup.setReferenceTime(1700000000));
  EXPECT_TRUE(backup.updateInfo(false, nullptr));
  EXPECT_TRUE(backup.setPendingCause(0x0E0000CE, {"a", "b"}, false, 300));
  EXPECT_TRUE(backup.complete(2, 1, 3, 0));
  EXPECT_TRUE(control.finishedWorkWithoutExit(120000));
  // Finished: nothing more is taken, from either client.
  EXPECT_FALSE(control.finishedWorkWithoutExit(120000));
  TXJobCtrlClient again;
  // Even the right token does not register with a job that has finished.
  EXPECT_FALSE(RegisterControl(again));

  const SiteManagedJob job = Job();
  EXPECT_TRUE(job.finished);
  EXPECT_EQ(job.referenceTime, 1700000000);
  EXPECT_EQ(job.restartInfo, "<restart phase=\"2\"/>");
  const std::vector<std::string> journal = Journal();
  // Two registrations at 0 and 1, then the six accepted reports at 2 to 7. The second finish and
  // the late registration were refused and add no line.
  ASSERT_EQ(journal.size(), 8u);
  EXPECT_EQ(journal[2], "restart-info <restart phase=\"2\"/>");
  EXPECT_EQ(journal[3], "reference-time 1700000000");
  EXPECT_EQ(journal[4], "update-info flag=0");
  EXPECT_EQ(journal[5], "pending-cause code=0x0E0000CE type=300 flag=0 params=[a, b] values=0,0");
  EXPECT_EQ(journal[6], "status status=2 for=1 restart-phase=3 value=0");
  EXPECT_EQ(journal[7], "finished timeout-ms=120000");
  for (const std::string& line : journal) EXPECT_EQ(line.find(kToken), std::string::npos);
}

TEST_F(JobClientTest, OracleDetailsAreRecordedOneLineEach) {
  TXBkpJobClient unregistered;
  EXPECT_FALSE(unregistered.setXmlBlob("<a/>", 0));
  // This call gives no result to check, so the empty journal below is what shows that it was
  // refused.
  unregistered.setOraBackupParameters("x");
  EXPECT_TRUE(Journal().empty());

  TXBkpJobClient backup;
  ASSERT_TRUE(backup.init("cs", kJob, 1, 2, false, kToken));
  EXPECT_TRUE(backup.setXmlBlob("<JobManager_BkpJobDetailsXml a=\"1\"/>", 0));
  // The escape ends at 12, because the s after it is no hex digit. The journal writes control
  // characters as a backslash, x and two hex digits: byte 0x12 becomes \x12 and a newline becomes
  // \x0a, which keeps each entry on one line.
  backup.setOraBackupParameters("scn1\x12scn2");
  backup.setOraBackupParameters("line\nfeed");
  backup.setBkpAttributes(0x12000);
  const std::vector<std::string> journal = Journal();
  // The registration, then one line for each of the four calls.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[1], "xml-blob value=0 <JobManager_BkpJobDetailsXml a=\"1\"/>");
  EXPECT_EQ(journal[2], "ora-backup-parameters scn1\\x12scn2");
  EXPECT_EQ(journal[3], "ora-backup-parameters line\\x0afeed");
  EXPECT_EQ(journal[4], "bkp-attributes 0x12000");
}

TEST_F(JobClientTest, QuitRequestReachesTheCheckerAtMostOnceASecond) {
  TXJobCtrlClient control;
  ASSERT_TRUE(RegisterControl(control));
  std::atomic<bool> serviceQuit{false};
  // Both checkers are given the address of serviceQuit, which is declared before them and so
  // outlives them.
  I2::Utils::QuitFlagChecker_t checker(&serviceQuit);
  I2::Utils::QuitFlagChecker_t withoutClient(&serviceQuit);
  checker.SetJobCtrlClient(&control);

  // The first check reads the job manager and starts the one-second wait. The quit asked for next
  // is not seen at 999 ms, when the client still answers from that read, but is seen at 1000 ms,
  // when it reads again.
  EXPECT_FALSE(checker.ShouldQuit());
  ASSERT_FALSE(store_->RequestJobQuit(kJob).IsError());
  // Read less than a second ago: the client answers from what it read.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(checker.ShouldQuit());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(checker.ShouldQuit());
  EXPECT_TRUE(control.checkQuitFlag());
  // With no client set, a checker knows only the service's own flag, so the job's quit does not
  // reach it.
  EXPECT_FALSE(withoutClient.ShouldQuit());
  serviceQuit = true;
  EXPECT_TRUE(withoutClient.ShouldQuit());
}

TEST_F(JobClientTest, HelpersRecordAgainstTheJobGivenAndRefuseUnknownJobs) {
  // The helpers take a job id and need no client. None is registered in this test, so the journal
  // below has no register lines.
  EXPECT_FALSE(I2::Utils::NoParamSetPendingCause(kJob, 2, 0x0E0000CE).IsError());
  EXPECT_FALSE(
      I2::Utils::StrParamsSetPendingCause(kJob, 2, 0x0E000135, {"client1"}).IsError());
  EXPECT_FALSE(I2::Utils::SetHardIndexingFailure(kJob).IsError());
  EXPECT_FALSE(I2::Utils::SetBackupJobFailure(kJob).IsError());
  // Each triple becomes one item joined by colons: {2, 5, 10} is recorded as 2:5:10.
  EXPECT_FALSE(I2::Utils::SetIdxRestoreAfiles(kJob, {{2, 5, 10}, {2, 5, 11}}).IsError());
  EXPECT_EQ(Journal(), (std::vector<std::string>{
                           "pending-cause code=0x0E0000CE type=2 params=[]",
                           "pending-cause code=0x0E000135 type=2 params=[client1]",
                           "mark hard-indexing-failure",
                           "mark backup-job-failure",
                           "restore-afiles 2:5:10 2:5:11",
                       }));

  CZuError err = I2::Utils::SetBackupJobFailure(555);
  EXPECT_TRUE(err.IsError());
  // 2 is ENOENT: job 555 was never created, and the failed call must not start a journal for it.
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 2);
  EXPECT_TRUE(Journal(555).empty());
}

TEST_F(JobClientTest, MajorEventsAreRecordedAgainstTheJobTheThreadWorksFor) {
  CreateJob(8, "t8");
  EvEvent event;
  // The argument goes with the next event raised and is then used up: the second event records
  // arguments=[].
  event << "first";
  event.MajorEvent(0x0E0000CE, kJob, 0);
  {
    runtime::WorkingJobScope working(8);
    // With job id 0 the event goes to the job of the enclosing scope, here 8. The scope ends at
    // the brace, so the event after it has no job to go to.
    event.MajorEvent(0x0E0000CF, 0, 3);
  }
  event.MajorEvent(0x0E000112, 0, 0);  // working for no job: logged only
  EXPECT_EQ(Journal(), (std::vector<std::string>{"event code=0x0E0000CE detail=0 arguments=[first]"}));
  EXPECT_EQ(Journal(8), (std::vector<std::string>{"event code=0x0E0000CF detail=3 arguments=[]"}));
  // The event object keeps all three, including the one that reached no journal.
  EXPECT_EQ(event.raised().size(), 3u);
}

}  // namespace
