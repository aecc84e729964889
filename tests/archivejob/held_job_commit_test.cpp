// Job-commit files through lm-host whose sends the host could not finish:
// the index server of the backup set is on machine ma2, which is down
// (index server and log manager) while the archive job on ma1 sends them,
// and ma1's host is SIGKILLed once the job has logged "Sending job commit
// file". After both machines start again, ma2's index server records each
// job-commit file once. And the archive request is answered only once its
// job-commit files were delivered.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "archive_site.h"
#include "testsupport/site_programs.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr uint64_t kJob = 301;
constexpr char kToken[] = "tok-301-held";
constexpr char kServer[] = "ma2";
constexpr const char* kDbs[] = {"db1", "db2"};

class HeldJobCommitTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(AddMachine(kServer));
    // ma2's index server assigns itself to every database of the backup
    // set, and goes down again.
    const int server = StartServer();
    ASSERT_GE(server, 0);
    ASSERT_NO_FATAL_FAILURE(Stop(server));
    host_ = StartHost(kMachine);
    ASSERT_GE(host_, 0);
    ASSERT_NO_FATAL_FAILURE(CreateJob(kJob, kToken));
    ASSERT_EQ(Backup(kJob, kMachine, kMachine, 2, 5), 0);
  }

  int StartServer() {
    return Start(testsupport::IndexServerCommand(Root(), kServer, {std::string(kBackupSet) + ":*"}),
                 testsupport::kIndexServerReady);
  }

  // ma1's host has begun the sends; it is killed and both machines start
  // again (ma1's host last).
  void KillAfterTheSendsBeganAndRestart() {
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return ServiceLogs().find("Sending job commit file") != std::string::npos; },
        kGuard, "the job's \"Sending job commit file\" line", std::chrono::milliseconds(5)));
    ASSERT_NO_FATAL_FAILURE(Stop(host_, SIGKILL));
    ASSERT_GE(StartServer(), 0);
    ASSERT_GE(StartHost(kServer), 0);
    host_ = StartHost(kMachine);
    ASSERT_GE(host_, 0);
  }

  // How often ma2's index server recorded the job-commit file of each
  // database (file type 1, engine type 1).
  std::vector<size_t> CommitRecords() {
    const std::string journal = Read(MachineDir(kServer) + "/IndexServer/playback.log");
    std::vector<size_t> counts;
    for (const char* db : kDbs) {
      const std::string line =
          "1\t1\t" + JobLogDir(kJob, kServer) + "/" + db + "/JobCommit.xml\t";
      size_t n = 0;
      for (size_t at = journal.find(line); at != std::string::npos;
           at = journal.find(line, at + 1))
        ++n;
      counts.push_back(n);
    }
    return counts;
  }

  // Nothing of the job-commit sends held any more at ma1.
  bool NoneHeld() {
    const std::string held = MachineDir() + "/IndexCache/Temp/HeldJobCommits";
    std::error_code ec;
    return std::filesystem::is_empty(held, ec) || !std::filesystem::exists(held, ec);
  }

  // Each job-commit file recorded, and nothing of them held any more at ma1.
  void ExpectEachRecordedOnce() {
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          const std::vector<size_t> counts = CommitRecords();
          return counts[0] != 0 && counts[1] != 0;
        },
        kGuard, "ma2's record of both job-commit files", std::chrono::milliseconds(5)));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return NoneHeld(); }, kGuard,
                                       "the end of ma1's held sends",
                                       std::chrono::milliseconds(5)));
    EXPECT_EQ(CommitRecords(), (std::vector<size_t>{1, 1}));
  }

  int host_ = -1;
};

// Wait for playback off: the job reports complete, then sends; the host
// dies before ma2 could take them.
TEST_F(HeldJobCommitTest, AJobReportedCompleteHasItsJobCommitFilesDeliveredAfterAKill) {
  const std::vector<std::string> out = Archive(kJob, kToken);
  ASSERT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_EQ(CountLines(Journal(kJob), "status status=1 for=1"), 1u)
      << ::testing::PrintToString(Journal(kJob));
  ASSERT_NO_FATAL_FAILURE(KillAfterTheSendsBeganAndRestart());
  ExpectEachRecordedOnce();
}

// The same with a clock twenty times faster than real time, and the job's
// wait for its deliveries set to a day of that clock: longer than the
// test's guard, so the wait is still open however slowly ma2 starts, and
// what the test sees is the order of answer and delivery.
class HeldJobCommitAnswerTest : public HeldJobCommitTest {
 protected:
  HeldJobCommitAnswerTest() { timeScale_ = "0.05"; }
  void SetUp() override {
    HeldJobCommitTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetIndexing("JOB_COMMIT_WAIT_SECS", "86400"));
  }
};

// Wait for playback off: ma2 is down when the job reports complete and
// sends. The archive request is not answered while ma2 is down; once ma2
// is up again it is, with the job-commit files delivered (nothing held).
TEST_F(HeldJobCommitAnswerTest, TheArchiveIsAnsweredOnlyOnceItsJobCommitFilesAreDelivered) {
  std::future<std::vector<std::string>> archive =
      std::async(std::launch::async, [&] { return Archive(kJob, kToken); });
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return ServiceLogs().find("Sending job commit file") != std::string::npos; }, kGuard,
      "the job's \"Sending job commit file\" line", std::chrono::milliseconds(5)));
  EXPECT_EQ(archive.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "answered with ma2 down";
  ASSERT_GE(StartServer(), 0);
  ASSERT_GE(StartHost(kServer), 0);
  const std::vector<std::string> out = archive.get();
  ASSERT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_TRUE(NoneHeld()) << "answered before the job-commit files were delivered";
  EXPECT_EQ(CountLines(Journal(kJob), "status status=1 for=1"), 1u)
      << ::testing::PrintToString(Journal(kJob));
  ExpectEachRecordedOnce();
}

}  // namespace
}  // namespace archivejobtest
