// lm-sim-jobmgr, run as a program: jobs it creates take registrations, a
// quit it asks for reaches a client in this process, and show prints what
// the job manager recorded, never the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "jobclient/bkp_job_client.h"
#include "jobclient/job_client.h"
#include "jobclient/job_ctrl_client.h"
#include "jobclient/pending_causes.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"

namespace {

class SimJobMgrTest : public testsupport::SiteFixture {
 protected:
  // Runs lm-sim-jobmgr; its exit status, its stdout lines in lines.
  int Run(const std::vector<std::string>& args, std::vector<std::string>* lines = nullptr) {
    std::vector<std::string> argv{LM_SIM_JOBMGR_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess child;
    std::string error;
    if (!child.Start(argv, Root() + "/jobmgr.err", error)) {
      ADD_FAILURE() << "lm-sim-jobmgr did not start: " << error;
      return -1;
    }
    std::string line;
    // Reads to the end of its output (no line has this prefix).
    child.WaitForLine("\x01", line, std::chrono::seconds(60));
    int status = -1;
    EXPECT_TRUE(child.WaitForExit(status, std::chrono::seconds(60)))
        << "lm-sim-jobmgr did not end within 60 s";
    if (lines != nullptr) *lines = child.Lines();
    return status;
  }

  void SetUp() override {
    SiteFixture::SetUp();
    std::unique_ptr<SiteStore> store;  // creates site.db
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
  }
};

TEST_F(SimJobMgrTest, CreatesJobsAsksThemToQuitAndPrintsTheRecord) {
  ASSERT_EQ(Run({"create", Root(), "--id", "42", "--token", "secret-42", "--client", "client1",
                 "--backupset", "bs", "--movers", "dm1,dm2"}),
            0);
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  std::vector<std::string> movers;
  ASSERT_FALSE(store->ListJobClients(42, movers).IsError());
  EXPECT_EQ(movers, (std::vector<std::string>{"dm1", "dm2"}));

  TXBkpJobClient backup;
  TXJobCtrlClient control;
  ASSERT_TRUE(backup.init("cs", 42, 1, 2, false, "secret-42"));
  ASSERT_TRUE(control.Init(42, "cs", 1, 2, true, true, "secret-42", "client1", true));
  EXPECT_FALSE(control.checkQuitFlag());
  ASSERT_EQ(Run({"quit", Root(), "--id", "42"}), 0);
  TXJobCtrlClient fresh;  // reads the job manager on its first check
  ASSERT_TRUE(fresh.Init(42, "cs", 1, 2, true, true, "secret-42", "client1", true));
  EXPECT_TRUE(fresh.checkQuitFlag());
  ASSERT_FALSE(I2::Utils::SetHardIndexingFailure(42).IsError());
  ASSERT_TRUE(backup.setXmlBlob("<x/>", 0));
  backup.setOraBackupParameters("a\x12" "b");
  backup.setBkpAttributes(0x2000);
  ASSERT_TRUE(backup.complete(2, 2, 0, 0));
  ASSERT_TRUE(control.finishedWorkWithoutExit(120000));

  std::vector<std::string> lines;
  ASSERT_EQ(Run({"show", Root(), "--id", "42"}, &lines), 0);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0],
            "job 42 client=client1 backupset=bs quit=1 finished=1 reference-time=0");
  EXPECT_EQ(lines[3], "  42 quit-requested ");
  EXPECT_EQ(lines[5], "  42 mark hard-indexing-failure");
  EXPECT_EQ(lines[6], "  42 xml-blob value=0 <x/>");
  EXPECT_EQ(lines[7], "  42 ora-backup-parameters a\\x12b");
  EXPECT_EQ(lines[8], "  42 bkp-attributes 0x2000");
  EXPECT_EQ(lines[9], "  42 status status=2 for=2 restart-phase=0 value=0");
  EXPECT_EQ(lines[10], "  42 finished timeout-ms=120000");
  for (const std::string& line : lines) EXPECT_EQ(line.find("secret-42"), std::string::npos);

  struct Bad {
    std::vector<std::string> args;
    int status;
  };
  const Bad bad[] = {
      {{"quit", Root(), "--id", "43"}, 1},
      {{"end", Root(), "--id", "43"}, 1},
      {{"create", Root(), "--id", "0", "--token", "t", "--client", "c", "--backupset", "b"}, 2},
      {{"create", Root(), "--id", "44", "--client", "c", "--backupset", "b"}, 2},
      {{"show"}, 2},
      {{"nonsense", Root()}, 2},
  };
  for (const Bad& b : bad) EXPECT_EQ(Run(b.args), b.status) << b.args[0];
}

// A job that failed for good is ended by the job manager: its registration
// finished, asked to quit, so that a run of it still going stops, and done
// on every machine it reserved; a job that has ended is left as it was. A
// job whose registration ended on its own (one phase attempt's end) still
// runs until the job manager ends it, and a job made again runs again.
TEST_F(SimJobMgrTest, EndsAJobThatFailedForGood) {
  ASSERT_EQ(Run({"create", Root(), "--id", "45", "--token", "secret-45", "--client", "client1",
                 "--backupset", "bs", "--movers", "dm1,dm2"}),
            0);
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  auto running = [&](uint64_t id) {
    bool known = false, runs = false;
    EXPECT_FALSE(store->GetJobState(id, known, runs).IsError());
    EXPECT_TRUE(known) << id;
    return runs;
  };
  EXPECT_TRUE(running(45));
  TXJobCtrlClient control;
  ASSERT_TRUE(control.Init(45, "cs", 1, 2, true, true, "secret-45", "client1", true));
  std::vector<std::string> lines;
  ASSERT_EQ(Run({"end", Root(), "--id", "45"}, &lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"job 45 ended"}));
  EXPECT_FALSE(running(45));
  EXPECT_TRUE(control.checkQuitFlag());
  EXPECT_FALSE(control.finishedWorkWithoutExit(120000)) << "a job ended twice";
  ASSERT_EQ(Run({"end", Root(), "--id", "45"}, &lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"job 45 had finished"}));

  ASSERT_EQ(Run({"show", Root(), "--id", "45"}, &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "job 45 client=client1 backupset=bs quit=1 finished=1 reference-time=0");
  size_t finished = 0;
  for (const std::string& line : lines) finished += line.find(" finished ") != std::string::npos;
  EXPECT_EQ(finished, 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  45 finished ended by the job manager"),
            lines.end())
      << ::testing::PrintToString(lines);

  ASSERT_EQ(Run({"create", Root(), "--id", "46", "--token", "secret-46", "--client", "client1",
                 "--backupset", "bs", "--movers", "dm1"}),
            0);
  TXJobCtrlClient attempt;
  ASSERT_TRUE(attempt.Init(46, "cs", 1, 2, true, true, "secret-46", "client1", true));
  ASSERT_TRUE(attempt.finishedWorkWithoutExit(120000));
  EXPECT_TRUE(running(46)) << "a phase attempt's end ended the job";
  ASSERT_EQ(Run({"end", Root(), "--id", "46"}, &lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"job 46 ended"}));
  EXPECT_FALSE(running(46));
  ASSERT_EQ(Run({"create", Root(), "--id", "46", "--token", "secret-46", "--client", "client1",
                 "--backupset", "bs"}),
            0);
  EXPECT_TRUE(running(46)) << "a job made again does not run";
}

// A job made without naming its data movers is recorded on its client, as
// the job manager records every job it creates: it runs, and the end the
// job manager records is the end the housekeeping of ended jobs' files
// reads (TXJobClient::ReadJobEnded).
TEST_F(SimJobMgrTest, AJobMadeWithoutMoversRunsAndIsSeenToEnd) {
  ASSERT_EQ(Run({"create", Root(), "--id", "47", "--token", "secret-47", "--client", "client1",
                 "--backupset", "bs"}),
            0);
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  bool known = false, running = false;
  ASSERT_FALSE(store->GetJobState(47, known, running).IsError());
  EXPECT_TRUE(known && running) << "known=" << known << " running=" << running;
  std::vector<std::string> movers;
  ASSERT_FALSE(store->ListJobClients(47, movers).IsError());
  EXPECT_EQ(movers, (std::vector<std::string>{"client1"}));
  bool ended = true;
  ASSERT_FALSE(TXJobClient::ReadJobEnded(47, ended).IsError());
  EXPECT_FALSE(ended);

  std::vector<std::string> lines;
  ASSERT_EQ(Run({"end", Root(), "--id", "47"}, &lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"job 47 ended"}));
  ASSERT_FALSE(TXJobClient::ReadJobEnded(47, ended).IsError());
  EXPECT_TRUE(ended) << "the housekeeping never sees the job end";
}

}  // namespace
