// The cleanup request through the real host (lm-host) on a test site whose
// log manager's calendar runs 8 days ahead: backup jobs streamed by
// lm-sim-backup, job-commit files written by the service, a checkpoint
// recorded by lm-sim-index-server, the request sent by lm-sim-requester; the
// index-server lookups made to fail through the site-store stand-in's fault
// switch ([Testing] FailIndexServerLookupAfterPopulation).
// The job-commit files are written as the job's commit leaves them (one
// stream, its log count and the job time).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/held_requester.h"
#include "testsupport/host_site_fixture.h"
#include "testsupport/index_requests.h"
#include "testsupport/job_commit_file.h"
#include "testsupport/ready_child.h"
#include "testsupport/site_programs.h"
#include "testsupport/site_rows.h"
#include "testsupport/tool_run.h"
#include "testsupport/wait_until.h"

namespace cleanuptest {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kGuard = testsupport::kWaitGuard;

const std::string kA = "aaaaaaaa-1111-4000-8000-00000000000a";
const std::string kDbA = "da000000-2222-4000-8000-0000000000da";
const std::string kB = "bbbbbbbb-1111-4000-8000-00000000000b";
const std::string kDbB = "db000000-2222-4000-8000-0000000000db";
const std::string kGone = "cccccccc-1111-4000-8000-00000000000c";
const std::string kStaleDb = "dc000000-2222-4000-8000-0000000000dc";
constexpr int kHubgroup = 2;

class CleanupHostTest : public testsupport::HostSiteFixture {
 protected:
  void SetUp() override {
    HostSiteFixture::SetUp();
    SetHostRegistry("3", false);
    SetMachineRegistry("Platform", "WallClockOffsetSecs", std::to_string(8 * 86400));
    // The host idles between the test's steps: at the site's time scale
    // the default inactivity time-out (12 s of real time) could end it
    // before a slow machine reaches the cleanup request.
    SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
    // The requester plays the site's central server machine, which may ask
    // for a cleanup.
    SetRegistry("CentralServer", "HostName", "requester");
  }
  std::string Cache(const std::string& relative) const {
    return MachineDir() + "/IndexCache/" + relative;
  }
  std::string JobDir(const std::string& set, int job) const {
    return Cache("JobLogs/" + std::to_string(kHubgroup) + "/" + set + "/" + std::to_string(job));
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  void MakeDir(const std::string& path) {
    ASSERT_EQ(std::system(("mkdir -p '" + path + "'").c_str()), 0);
  }
  // A child that runs to its end, its stderr in <name>-stderr.txt.
  std::unique_ptr<testsupport::ChildProcess> StartNamed(const std::vector<std::string>& argv,
                                                        const std::string& name,
                                                        const std::string& ready) {
    auto child = std::make_unique<testsupport::ChildProcess>();
    testsupport::StartWhenReady(*child, argv, Root() + "/" + name + "-stderr.txt", ready, kGuard);
    return child;
  }
  int RunToEnd(const std::vector<std::string>& argv, const std::string& name) {
    return testsupport::RunTool(argv, Root() + "/" + name + "-stderr.txt", nullptr, kGuard);
  }

  void StartServers() {
    StartIndexServer(ClientName(), {kA + ":" + kDbA, kB + ":" + kDbB});
    host_ = StartHost();
  }

  // A backup job of one stream, then its job-commit file with jobTime; the
  // job then ends at the job manager.
  void BackupJob(const std::string& set, const std::string& db, int job, int64_t jobTime) {
    ASSERT_EQ(RunToEnd({LM_SIM_BACKUP, "--site", Root(), "--client", ClientName(), "--job",
                        std::to_string(job), "--backupset", set, "--db", db, "--streams", "1",
                        "--logs", "2"},
                       "backup-" + std::to_string(job)),
              0)
        << Read(Root() + "/backup-" + std::to_string(job) + "-stderr.txt")
        << children_.ErrText(host_);
    ASSERT_TRUE(Exists(JobDir(set, job) + "/" + db + "/stream1/node1/1/ActionLog_2.al"))
        << JobDir(set, job);
    // The job's commit: its one stream of two logs, at jobTime.
    testsupport::WriteJobCommit(JobDir(set, job) + "/" + db + "/JobCommit.xml",
                                {{"stream1", "node1", "1", 2}}, jobTime);
    ASSERT_TRUE(Exists(JobDir(set, job) + "/" + db + "/JobCommit.xml")) << JobDir(set, job);
    // Its archive phase is over: the job manager ended it.
    testsupport::PutEndedJob(static_cast<uint64_t>(job), ClientName(), set);
  }

  void Checkpoint(const std::string& set, const std::string& db, int64_t at) {
    ASSERT_EQ(RunToEnd({LM_SIM_INDEX_SERVER, "--site", Root(), "--client", ClientName(),
                        "--checkpoint", set + ":" + db, "--at", std::to_string(at)},
                       "checkpoint"),
              0);
  }

  // Sends a cleanup request and waits for its worker to end (the n-th
  // "Cleanup thread exiting." of the cleanup log), the requester's session
  // open until then; nothing is answered.
  void Cleanup(int64_t flags, const std::string& forcedSet, int n) {
    const std::string file = Root() + "/cleanup-request.xml";
    std::ofstream(file) << testsupport::CleanupRequestXml(flags, forcedSet);
    ASSERT_TRUE(testsupport::RunHeldRequester(
        children_,
        {LM_SIM_REQUESTER, "--site", Root(), "--client", "requester", "--to", ClientName(),
         "--request", file},
        [&] { return CleanupsEnded(n); }, "cleanup " + std::to_string(n) + " to end", kGuard));
  }

  // The line of text holding what (empty when none).
  static std::string LineWith(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - begin - 1);
  }

  int host_ = -1;
};

TEST_F(CleanupHostTest, RemovesWhatTheRulesOrderAndKeepsTheRest) {
  StartServers();
  BackupJob(kA, kDbA, 1, 1000);
  BackupJob(kA, kDbA, 2, 3000);
  BackupJob(kB, kDbB, 3, 3000);
  Checkpoint(kA, kDbA, 2000);
  MakeDir(Cache("IdxDb/1/abc/x"));
  MakeDir(Cache("Reports/2/" + kA + "/1"));
  MakeDir(Cache("Reports/2/" + kB + "/3"));
  MakeDir(Cache("Reports/2/" + kGone + "/5"));
  MakeDir(Cache("Maintenance/2/" + kA + "/m1"));
  MakeDir(Cache("Maintenance/2/" + kB + "/m3"));
  MakeDir(Cache("Temp/PendingPlayback/kept"));

  Cleanup(0x98, "", 1);
  const std::string log = CleanupLog();
  EXPECT_FALSE(Exists(JobDir(kA, 1))) << log;
  EXPECT_NE(log.find(":1] is [Cleaned] for reason [index is check pointed]"), std::string::npos)
      << log;
  EXPECT_TRUE(Exists(JobDir(kA, 2))) << log;
  EXPECT_NE(log.find(":2] is [Active] for reason [index is not check pointed on Index server DM]"),
            std::string::npos) << log;
  EXPECT_FALSE(Exists(Cache("IdxDb/1/abc"))) << log;
  EXPECT_FALSE(Exists(Cache("Reports/2/" + kGone))) << log;
  EXPECT_TRUE(Exists(Cache("Reports/2/" + kA + "/1"))) << log;
  EXPECT_TRUE(Exists(Cache("Maintenance/2/" + kA + "/m1"))) << log;
  EXPECT_TRUE(Exists(Cache("Temp/IdxProcLocks"))) << log;
  EXPECT_TRUE(Exists(Cache("Temp/PendingPlayback/kept"))) << log;
  // The running host still holds its single-instance lock.
  auto second = StartNamed(testsupport::HostCommand(Root(), ClientName()), "second-host", "");
  int status = 0;
  ASSERT_TRUE(second->WaitForExit(status, kGuard));
  EXPECT_NE(status, 0);

  // A forced cleanup of A leaves B alone while the site knows B.
  Cleanup(0x98, kA, 2);
  const std::string forced = CleanupLog();
  EXPECT_FALSE(Exists(JobDir(kA, 2))) << forced;
  EXPECT_FALSE(Exists(Cache("Reports/2/" + kA))) << forced;
  EXPECT_FALSE(Exists(Cache("Maintenance/2/" + kA + "/m1"))) << forced;
  EXPECT_TRUE(Exists(JobDir(kB, 3))) << forced;
  EXPECT_TRUE(Exists(Cache("Reports/2/" + kB + "/3"))) << forced;
  EXPECT_TRUE(Exists(Cache("Maintenance/2/" + kB + "/m3"))) << forced;
  EXPECT_TRUE(Exists(Cache("Temp/IdxProcLocks"))) << forced;
}

TEST_F(CleanupHostTest, KeepsEveryItemWhileTheIndexServerLookupFails) {
  StartServers();
  BackupJob(kA, kDbA, 1, 1000);
  BackupJob(kB, kDbB, 2, 1000);
  Checkpoint(kA, kDbA, 2000);
  Checkpoint(kB, kDbB, 2000);
  // A database of a known set that nothing serves and has no properties.
  MakeDir(Cache("IdxDb/1/" + kA + "/" + kStaleDb));

  // The site store answers the population, then no per-database lookup.
  SetRegistry("Testing", "FailIndexServerLookupAfterPopulation", "1");
  Cleanup(0x98, "", 1);
  const std::string failing = CleanupLog();
  EXPECT_TRUE(Exists(JobDir(kA, 1))) << failing;
  EXPECT_TRUE(Exists(JobDir(kB, 2))) << failing;
  EXPECT_TRUE(Exists(Cache("IdxDb/1/" + kA + "/" + kStaleDb))) << failing;
  for (const std::string& item :
       {"Action log [" + kA + ":" + kDbA + ":1]", "Action log [" + kB + ":" + kDbB + ":2]",
        "Database [" + kA + ":" + kStaleDb + "]", "Database [" + kA + ":" + kDbA + "]"}) {
    const std::string line = LineWith(failing, item + " is [");
    EXPECT_NE(line.find("is [Active] for reason ["), std::string::npos) << item << "\n" << failing;
    EXPECT_NE(line.find("disk I/O error"), std::string::npos) << item << "\n" << failing;
  }

  // With the site store answering, the same cleanup removes them.
  SetRegistry("Testing", "FailIndexServerLookupAfterPopulation", "0");
  Cleanup(0x98, "", 2);
  const std::string answering = CleanupLog();
  EXPECT_FALSE(Exists(JobDir(kA, 1))) << answering;
  EXPECT_FALSE(Exists(JobDir(kB, 2))) << answering;
  EXPECT_FALSE(Exists(Cache("IdxDb/1/" + kA + "/" + kStaleDb))) << answering;
}

}  // namespace
}  // namespace cleanuptest
