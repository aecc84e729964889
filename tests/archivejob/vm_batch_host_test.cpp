// The batch archive of a virtual-machine backup's child jobs end to end
// through lm-host: ma1 runs the log manager and the index server and holds
// the children's logs and remote file caches (recorded by ma1, whose
// remote-file-cache server the launcher starts); ma2 is the children's
// client. The batch is sent with lm-sim-jobmgr batch.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "archive_site.h"
#include "testsupport/site_programs.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr char kProxy[] = "ma2";
constexpr uint64_t kParent = 500;
constexpr char kParentToken[] = "tok-parent-500";
// The acknowledgement of a batch that failed with error 22: the stored
// code (-22) as an unsigned 32-bit number.
constexpr char kAckOfError22[] = "batch ack 4294967274";

struct Child {
  uint64_t jobId;
  const char* token;
  const char* group;
  const char* guid;
};
constexpr Child kChildren[] = {{501, "tok-child-501", "vm1", "guid-1"},
                               {502, "tok-child-502", "vm2", "guid-2"},
                               {503, "tok-child-503", "vm3", "guid-3"}};

class VmBatchHostTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetSite("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER));
    ASSERT_NO_FATAL_FAILURE(AddMachine(kProxy));
    ASSERT_GE(Start(testsupport::IndexServerCommand(Root(), kMachine, {"vm1:*", "vm2:*", "vm3:*", "vm4:*"}),
                    testsupport::kIndexServerReady),
              0);
    host_ = StartHost();
    ASSERT_GE(host_, 0);
    ASSERT_EQ(Run({LM_SIM_JOBMGR, "create", Root(), "--id", std::to_string(kParent), "--token",
                   kParentToken, "--client", kProxy, "--backupset", "vms"}),
              0);
    for (const Child& c : kChildren) ASSERT_NO_FATAL_FAILURE(BackUpChild(c));
  }
  void TearDown() override {
    StopIfStarted(kMachine, "RemoteFileCacheServer");
    ArchiveSiteTest::TearDown();
  }

  void BackUpChild(const Child& c) {
    ASSERT_EQ(Run({LM_SIM_JOBMGR, "create", Root(), "--id", std::to_string(c.jobId), "--token",
                   c.token, "--client", kProxy, "--backupset", c.group}),
              0);
    // The logs and the cache are written on ma1, which records the cache.
    ASSERT_EQ(Run({LM_SIM_BACKUP, "--site", Root(), "--client", kMachine, "--job",
                   std::to_string(c.jobId), "--backupset", c.group, "--db", "db1", "--streams",
                   "1", "--logs", "3", "--backed-up-client", kProxy, "--rfc-files", "10"}),
              0);
  }
  // lm-sim-jobmgr batch of every child (tokens as given), expected to exit
  // with status (1 unless every child was archived and the batch
  // acknowledged with 0); its stdout lines.
  std::vector<std::string> Batch(int status = 0, const std::string& parentToken = kParentToken,
                                 const std::string& wrongChildToken = "") {
    std::vector<Child> children(std::begin(kChildren), std::end(kChildren));
    if (!wrongChildToken.empty()) children[1].token = wrongChildToken.c_str();
    return BatchOf(children, status, parentToken);
  }
  // lm-sim-jobmgr batch of children as given, expected to exit with status;
  // its stdout lines. from: the machine that sends it (empty: the log
  // manager's own).
  std::vector<std::string> BatchOf(const std::vector<Child>& children, int status = 0,
                                   const std::string& parentToken = kParentToken,
                                   const std::string& from = "", uint64_t parent = kParent) {
    std::vector<std::string> lines;
    EXPECT_EQ(Run(BatchArgv(children, parentToken, "", from, parent), &lines), status);
    return lines;
  }
  std::vector<std::string> BatchArgv(const std::vector<Child>& children,
                                     const std::string& parentToken = kParentToken,
                                     const std::string& options = "",
                                     const std::string& from = "", uint64_t parent = kParent) {
    std::vector<std::string> argv = {LM_SIM_JOBMGR, "batch", Root(), "--id",
                                     std::to_string(parent), "--token", parentToken, "--lm",
                                     kMachine, "--db", "db1", "--wait", "6000"};
    if (!options.empty()) argv.insert(argv.end(), {"--options", options});
    if (!from.empty()) argv.insert(argv.end(), {"--from", from});
    for (const Child& c : children) {
      argv.push_back("--child");
      argv.push_back(std::to_string(c.jobId) + ":" + c.token + ":" + c.guid);
    }
    return argv;
  }



  // Starts the batch of children (every child of the fixture unless given)
  // as requester, vm2's archive waiting up to waitMins (site minutes) for
  // its playback, which the index server holds; returns once the wait has
  // begun.
  void StartBatchHeldAtVm2(testsupport::ChildProcess& requester, const std::string& waitMins,
                           const std::vector<Child>& children = {std::begin(kChildren),
                                                                 std::end(kChildren)}) {
    ASSERT_NO_FATAL_FAILURE(SetIndexing("WAIT_FOR_PLAYBACK", "1"));
    ASSERT_NO_FATAL_FAILURE(SetIndexing("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", waitMins));
    // The wait names the database the children's logs were played into.
    for (const Child& c : children)
      ASSERT_EQ(
          Run({LM_SITE, "backupset", Root(), "--backupset", c.group, "--alt-db-name", "yes"}), 0);
    std::ofstream(MachineDir() + "/IndexServer/index_ops.control") << "hold-job 502\n";
    std::string error;
    ASSERT_TRUE(requester.Start(BatchArgv(children, kParentToken, "-wfi"),
                                Root() + "/requester.err", error))
        << error;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !IndexOps("browse\t502\t").empty(); },
                                       kGuard, "vm2's wait for its held playback"));
  }

  // The index server's record lines that start with prefix.
  std::vector<std::string> IndexOps(const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(Read(MachineDir() + "/IndexServer/index_ops.log"));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }


  int host_ = -1;
};

TEST_F(VmBatchHostTest, EveryChildIsArchivedThroughOnePipelineAndAnsweredInListOrder) {
  const std::vector<std::string> out = Batch();
  const std::vector<std::string> expected = {"batch vm vm1 guid-1 0", "batch vm vm2 guid-2 0",
                                             "batch vm vm3 guid-3 0", "batch ack 0"};
  EXPECT_EQ(out, expected);
  for (const Child& c : kChildren) {
    SCOPED_TRACE(c.group);
    const std::vector<SiteArchiveFile> logs = Named(c.jobId, "IdxLogs_V1");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].state, "closed");
    size_t actionLogs = 0, commits = 0;
    for (const SiteArchiveItem& item : Items(logs[0].afileId)) {
      EXPECT_NE(item.path.find("/" + std::to_string(c.jobId) + "/"), std::string::npos)
          << item.path;
      actionLogs += item.path.find("/ActionLog_") != std::string::npos ? 1 : 0;
      commits += item.path.find("JobCommit.xml") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(actionLogs, 3u);
    EXPECT_EQ(commits, 1u);
    ASSERT_EQ(Named(c.jobId, "RemoteFileCache").size(), 1u);
    EXPECT_EQ(CountLines(Journal(c.jobId), "status status=1 for=1"), 1u)
        << ::testing::PrintToString(Journal(c.jobId));
  }
  const std::vector<std::string> reservations = Reservations();
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_EQ(reservations[0], "reservation 1 job=500 taken=1 released=1");
  const std::string logs = AllLogs();
  EXPECT_EQ(logs.find(kParentToken), std::string::npos);
  for (const Child& c : kChildren) EXPECT_EQ(logs.find(c.token), std::string::npos) << c.group;
  // The pipeline's reservation is the batch's own: no hand-over to doubt.
  EXPECT_EQ(logs.find("was not taken by a pipeline"), std::string::npos);
}

TEST_F(VmBatchHostTest, AMachineWhoseCacheFailedIsNeitherArchivedNorAnswered) {
  ScriptRemoteCacheServer("fail-vm vm2\n");
  const std::vector<std::string> out = Batch(1);
  const std::vector<std::string> expected = {"batch vm vm1 guid-1 0", "batch vm vm3 guid-3 0",
                                             "batch ack 0"};
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(Named(502, "IdxLogs_V1").empty());
  EXPECT_EQ(Named(501, "IdxLogs_V1").size(), 1u);
  EXPECT_EQ(Named(503, "IdxLogs_V1").size(), 1u);
}

// Nothing is done for a sender before its tokens are proven: a batch whose
// parent token is wrong (with every child's wrong too, or right), or whose
// parent is a running job with its own token but an id its stream and
// pipeline cannot carry (beyond 32 bits), is refused before any cache is
// backed up or stream reserved, and leaves the job manager's record as it
// was.
TEST_F(VmBatchHostTest, AWrongBatchTokenGetsNothingDone) {
  constexpr uint64_t kWideParent = 5000000000ull;
  constexpr char kWideParentToken[] = "tok-parent-wide";
  ASSERT_EQ(Run({LM_SIM_JOBMGR, "create", Root(), "--id", std::to_string(kWideParent), "--token",
                 kWideParentToken, "--client", kProxy, "--backupset", "vms"}),
            0);
  struct Case {
    const char* what;
    const char* childToken;  // every child's; null: their own
    uint64_t parent;
    const char* parentToken;
  };
  const Case cases[] = {
      {"every token wrong", "tok-wrong", kParent, "not-the-token"},
      {"only the parent's wrong", nullptr, kParent, "not-the-token"},
      {"the parent's id beyond 32 bits", nullptr, kWideParent, kWideParentToken}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Child> children(std::begin(kChildren), std::end(kChildren));
    if (c.childToken != nullptr)
      for (Child& child : children) child.token = c.childToken;
    // The job manager's record of each job: its journal and archive files.
    auto record = [this](uint64_t jobId) {
      std::vector<std::string> lines = Journal(jobId);
      for (const SiteArchiveFile& f : ArchiveFiles(jobId))
        lines.push_back(std::to_string(f.afileId) + " " + f.name + " " + f.state);
      return lines;
    };
    std::map<uint64_t, std::vector<std::string>> before;
    for (uint64_t jobId : {kParent, kWideParent, kWideParent & 0xFFFFFFFFu, uint64_t{501},
                           uint64_t{502}, uint64_t{503}})
      before[jobId] = record(jobId);
    EXPECT_EQ(BatchOf(children, 1, c.parentToken, "", c.parent),
              std::vector<std::string>{kAckOfError22});
    for (const auto& [jobId, lines] : before) EXPECT_EQ(record(jobId), lines) << jobId;
    EXPECT_TRUE(Reservations().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(Root() + "/endpoints/" + kMachine + "/RemoteFileCacheServer"))
      << "the storage server was asked for a cache";
}

// A child whose token is wrong is left out and answered as failed in its
// place: its cache is not backed up either, and it runs on while the
// children archived have ended; no token reaches a log.
TEST_F(VmBatchHostTest, AChildWithAWrongTokenFailsAloneAndNoTokenIsLogged) {
  const std::vector<std::string> out = Batch(1, kParentToken, "tok-wrong-502");
  const std::vector<std::string> expected = {"batch vm vm1 guid-1 0", "batch vm vm2 guid-2 1",
                                             "batch vm vm3 guid-3 0", "batch ack 0"};
  EXPECT_EQ(out, expected);
  for (const Child& c : kChildren) EXPECT_EQ(JobRunning(c.jobId), c.jobId == 502) << c.group;
  EXPECT_TRUE(Named(502, "RemoteFileCache").empty());
  EXPECT_TRUE(Named(502, "IdxLogs_V1").empty());
  EXPECT_EQ(Named(501, "RemoteFileCache").size(), 1u);
  EXPECT_EQ(Named(503, "RemoteFileCache").size(), 1u);
  const std::string logs = AllLogs();
  for (const char* token : {kParentToken, "tok-child-501", "tok-child-503", "tok-wrong-502"})
    EXPECT_EQ(logs.find(token), std::string::npos) << token;
}

TEST_F(VmBatchHostTest, EveryChildFailingIsAnsweredAndTheBatchStillAcknowledged) {
  std::vector<Child> children(std::begin(kChildren), std::end(kChildren));
  for (Child& c : children) c.token = "tok-wrong";
  const std::vector<std::string> out = BatchOf(children, 1);
  const std::vector<std::string> expected = {"batch vm vm1 guid-1 1", "batch vm vm2 guid-2 1",
                                             "batch vm vm3 guid-3 1", "batch ack 0"};
  EXPECT_EQ(out, expected);
  for (const Child& c : kChildren) {
    EXPECT_TRUE(Named(c.jobId, "RemoteFileCache").empty()) << c.group;
    EXPECT_TRUE(Named(c.jobId, "IdxLogs_V1").empty()) << c.group;
  }
}

TEST_F(VmBatchHostTest, AnEmptyListReservesItsStreamAndIsOnlyAcknowledged) {
  const std::vector<std::string> out = BatchOf({});
  EXPECT_EQ(out, std::vector<std::string>{"batch ack 0"});
  const std::vector<std::string> reservations = Reservations();
  ASSERT_EQ(reservations.size(), 1u);
  // taken=1: the pipeline was set up on the reservation.
  EXPECT_EQ(reservations[0], "reservation 1 job=500 taken=1 released=1");
}

// Without a stream or a central server name the batch stops before any
// machine: no answer, the acknowledgement carries the failure's code.
TEST_F(VmBatchHostTest, NoStreamStopsTheBatchAfterTheCaches) {
  ASSERT_EQ(Run({LM_SITE, "set", Root(), "Media", "Streams", "1"}), 0);
  ASSERT_EQ(Run({LM_SIM_JOBMGR, "create", Root(), "--id", "900", "--token", "tok-other-900",
                 "--client", kProxy, "--backupset", "other"}),
            0);
  ASSERT_EQ(Run({LM_SIM_JOBMGR, "reserve", Root(), "--id", "900", "--token", "tok-other-900"}), 0);
  EXPECT_EQ(Batch(1), std::vector<std::string>{kAckOfError22});
  EXPECT_NE(AllLogs().find("Unable to allocate streams (asked for [1] and got [0]"),
            std::string::npos);
  for (const Child& c : kChildren) {
    EXPECT_EQ(Named(c.jobId, "RemoteFileCache").size(), 1u) << c.group;
    EXPECT_TRUE(Named(c.jobId, "IdxLogs_V1").empty()) << c.group;
  }
}

TEST_F(VmBatchHostTest, NoCentralServerNameStopsTheBatchBeforeTheCaches) {
  ASSERT_EQ(Run({LM_SITE, "set", Root(), "CentralServer", "HostName", ""}), 0);
  EXPECT_EQ(Batch(1), std::vector<std::string>{kAckOfError22});
  EXPECT_NE(AllLogs().find("Failed to get Hubvaner name"), std::string::npos);
  EXPECT_TRUE(Reservations().empty());
  for (const Child& c : kChildren) {
    EXPECT_TRUE(Named(c.jobId, "RemoteFileCache").empty()) << c.group;
    EXPECT_TRUE(Named(c.jobId, "IdxLogs_V1").empty()) << c.group;
  }
}

// The host's clock at a tenth of real time: the stopping host waits 45 s of
// it for the batch to end, which a busy machine then still meets.
class VmBatchQuitHostTest : public VmBatchHostTest {
 protected:
  VmBatchQuitHostTest() { timeScale_ = "0.1"; }
};

// The host told to stop while vm2's archive waits for its playback, which
// the index server holds: vm2 is answered and its restart information is
// with the job manager, the acknowledgement carries the code of the quit,
// and vm3 is not touched.
TEST_F(VmBatchQuitHostTest, AQuitWhileAMachineIsArchivedEndsTheBatchAfterItsAnswer) {
  testsupport::ChildProcess requester;
  ASSERT_NO_FATAL_FAILURE(StartBatchHeldAtVm2(requester, "60"));
  kill(Pid(host_), SIGTERM);
  int status = -1;
  ASSERT_TRUE(requester.WaitForExit(status, kGuard));
  const std::vector<std::string> expected = {"batch vm vm1 guid-1 0", "batch vm vm2 guid-2 1",
                                             kAckOfError22};
  EXPECT_EQ(requester.Lines(), expected);
  EXPECT_EQ(status, 1) << "the batch did not complete";
  EXPECT_NE(AllLogs().find("Quit flag received"), std::string::npos);
  const std::vector<std::string> vm2 = Journal(502);
  EXPECT_TRUE(HasLine(vm2, "restart-info")) << "vm2's restart information handed over: "
                                            << ::testing::PrintToString(vm2);
  for (const std::string& line : IndexOps("browse\t502\t"))
    EXPECT_NE(line.find("\theld"), std::string::npos) << line;
  EXPECT_EQ(Named(501, "IdxLogs_V1").size(), 1u);
  EXPECT_TRUE(IndexOps("browse\t503\t").empty());
  EXPECT_TRUE(Named(503, "IdxLogs_V1").empty());
  EXPECT_TRUE(Journal(503).empty()) << ::testing::PrintToString(Journal(503));
}

// The host killed in the middle of a batch (vm2's archive waits for its
// playback, which the index server holds): the batch's stream reservation
// stays held while the host is down and is released when it starts again.
// The job manager's own reservation of another job is left to it.
TEST_F(VmBatchHostTest, TheReservationOfABatchCutByAKillIsReleasedAtTheNextStart) {
  ASSERT_EQ(Run({LM_SIM_JOBMGR, "create", Root(), "--id", "900", "--token", "tok-other-900",
                 "--client", kMachine, "--backupset", "other"}),
            0);
  ASSERT_EQ(Run({LM_SIM_JOBMGR, "reserve", Root(), "--id", "900", "--token", "tok-other-900"}), 0);
  testsupport::ChildProcess requester;
  ASSERT_NO_FATAL_FAILURE(StartBatchHeldAtVm2(requester, "600"));
  const std::vector<std::string> held = {"reservation 1 job=900 taken=0 released=0",
                                         "reservation 2 job=500 taken=1 released=0"};
  ASSERT_EQ(Reservations(), held);

  Stop(host_, SIGKILL);
  kill(requester.Pid(), SIGKILL);
  int status = 0;
  ASSERT_TRUE(requester.WaitForExit(status, kGuard));
  EXPECT_EQ(Reservations(), held);

  host_ = StartHost();
  ASSERT_GE(host_, 0);
  const std::vector<std::string> after = {"reservation 1 job=900 taken=0 released=0",
                                          "reservation 2 job=500 taken=1 released=1"};
  EXPECT_EQ(Reservations(), after);
  EXPECT_NE(ServiceLogs().find("Streams: reservation 2 of a holder gone"), std::string::npos);
}

// The batch's children are archives that run: a single request for one of
// them (the one archived, one still to come) while the batch works on them
// is refused as a second archive of a running job is, and taken once the
// batch has answered it.
TEST_F(VmBatchHostTest, ASingleRequestForAChildMidBatchIsRefusedAndTakenAfterIt) {
  testsupport::ChildProcess requester;
  ASSERT_NO_FATAL_FAILURE(StartBatchHeldAtVm2(requester, "600"));
  for (uint64_t jobId : {uint64_t{502}, uint64_t{503}}) {
    SCOPED_TRACE(jobId);
    // The refused submit ran no job: the job manager's command fails.
    EXPECT_TRUE(HasLine(Archive(jobId, "tok-child-" + std::to_string(jobId), {}, 1),
                        "archive submit status 2"));
  }
  std::ofstream(MachineDir() + "/IndexServer/index_ops.control") << "";
  int status = -1;
  ASSERT_TRUE(requester.WaitForExit(status, kGuard));
  const std::vector<std::string> expected = {"batch vm vm1 guid-1 0", "batch vm vm2 guid-2 0",
                                             "batch vm vm3 guid-3 0", "batch ack 0"};
  EXPECT_EQ(requester.Lines(), expected);
  EXPECT_EQ(Named(502, "IdxLogs_V1").size(), 1u);
  ASSERT_EQ(Run({LM_SIM_JOBMGR, "create", Root(), "--id", "502", "--token", "tok-child-502",
                 "--client", kProxy, "--backupset", "vm2"}),
            0);
  std::vector<std::string> single;
  (void)Run(ArchiveArgv(502, "tok-child-502", {"--idx-app-type", "200108", "--level", "1", "--db",
                                               "db1"}),
            &single);
  EXPECT_TRUE(HasLine(single, "archive submit status 0")) << ::testing::PrintToString(single);
}

// The batch road end to end, with a fourth child, vm4, whose job id does
// not fit 32 bits. Sent alone on the single road, vm4's cache backup is
// refused (its order's job field is 32 bits) before the storage server
// hears of it; in a batch, whose cache order and archive requests carry job
// ids whole, it is archived under its own id. vm3's cache fails; the host
// is killed while vm2 waits for its playback, a single request for vm2
// having been refused meanwhile; the host starts again and the job manager
// sends the batch again; then ma2, a client machine of the site, sends a
// batch whose every token is wrong. Every child archived has its logs and
// cache on media under its own id only, nothing is filed under vm4's low
// 32 bits, the wrong batch changed nothing and every reservation of the
// batches is released. (The rebuild's road, a job-commit file rewritten
// with a huge count, is RebuildHostTest's.)
TEST_F(VmBatchHostTest, AKilledBatchSentAgainLeavesEachChildsDataUnderItsOwnId) {
  const Child wide{5000000000ull, "tok-child-wide", "vm4", "guid-4"};
  constexpr uint64_t kWideLowBits = 5000000000ull & 0xFFFFFFFFu;
  ASSERT_NO_FATAL_FAILURE(BackUpChild(wide));
  std::vector<Child> children(std::begin(kChildren), std::end(kChildren));
  children.push_back(wide);
  std::vector<uint64_t> jobs = {kParent, kWideLowBits};
  for (const Child& c : children) jobs.push_back(c.jobId);
  // The job manager's record of each job: its journal and archive files.
  auto record = [this](uint64_t jobId) {
    std::vector<std::string> lines = Journal(jobId);
    for (const SiteArchiveFile& f : ArchiveFiles(jobId))
      lines.push_back(std::to_string(f.afileId) + " " + f.name + " " + f.state);
    return lines;
  };

  // vm4 alone on the single road: refused before anything is sent or
  // registered; the job manager's command fails, the job's record is as it
  // was.
  const std::vector<std::string> wideBefore = record(wide.jobId);
  const std::vector<std::string> single =
      Archive(wide.jobId, wide.token,
              {"--idx-app-type", "200108", "--level", "1", "--db", "db1", "--rfc"}, 1);
  EXPECT_TRUE(HasLine(single, "archive completed")) << ::testing::PrintToString(single);
  EXPECT_NE(ServiceLogs().find("Job id [5000000000] does not fit the 32-bit job field of the "
                               "remote file cache order"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Root() + "/endpoints/" + kMachine +
                                       "/RemoteFileCacheServer"))
      << "the storage server was asked for vm4's cache";
  EXPECT_EQ(record(wide.jobId), wideBefore);
  EXPECT_TRUE(ArchiveFiles(kWideLowBits).empty());

  ScriptRemoteCacheServer("fail-vm vm3\n");
  testsupport::ChildProcess requester;
  ASSERT_NO_FATAL_FAILURE(StartBatchHeldAtVm2(requester, "600", children));
  EXPECT_TRUE(HasLine(Archive(502, "tok-child-502", {}, 1), "archive submit status 2"));
  Stop(host_, SIGKILL);
  kill(requester.Pid(), SIGKILL);
  int status = 0;
  ASSERT_TRUE(requester.WaitForExit(status, kGuard));
  host_ = StartHost();
  ASSERT_GE(host_, 0);
  std::ofstream(MachineDir() + "/IndexServer/index_ops.control") << "";

  // vm1 ended with the first batch: left out and answered as failed now;
  // vm3, whose cache fails again, is not answered.
  const std::vector<std::string> again = BatchOf(children, 1);
  const std::vector<std::string> expected = {"batch vm vm1 guid-1 1", "batch vm vm2 guid-2 0",
                                             "batch vm vm4 guid-4 0", "batch ack 0"};
  EXPECT_EQ(again, expected);

  std::map<uint64_t, std::vector<std::string>> before;
  for (uint64_t jobId : jobs) before[jobId] = record(jobId);
  std::vector<Child> wrong = children;
  for (Child& c : wrong) c.token = "tok-wrong";
  EXPECT_EQ(BatchOf(wrong, 1, "tok-wrong", kProxy), std::vector<std::string>{kAckOfError22});
  for (const auto& [jobId, lines] : before) EXPECT_EQ(record(jobId), lines) << jobId;

  for (uint64_t jobId : {uint64_t{501}, uint64_t{502}, wide.jobId}) {
    SCOPED_TRACE(jobId);
    // vm2's first archive file was closed before its wait: the batch sent
    // again writes a second.
    const std::vector<SiteArchiveFile> logs = LogArchives(jobId);
    const std::vector<SiteArchiveFile> caches = Named(jobId, "RemoteFileCache", "closed");
    ASSERT_FALSE(logs.empty());
    ASSERT_FALSE(caches.empty());
    for (const std::vector<SiteArchiveFile>* files : {&logs, &caches})
      for (const SiteArchiveFile& archived : *files)
        for (const SiteArchiveItem& item : Items(archived.afileId))
          EXPECT_NE(item.path.find("/" + std::to_string(jobId) + "/"), std::string::npos)
              << item.path;
    EXPECT_TRUE(Named(jobId, "IdxLogs_V1", "open").empty());
  }
  EXPECT_TRUE(ArchiveFiles(kWideLowBits).empty());
  EXPECT_TRUE(Named(503, "IdxLogs_V1").empty());
  EXPECT_TRUE(Named(503, "RemoteFileCache").empty());
  const std::vector<std::string> reservations = Reservations();
  ASSERT_EQ(reservations.size(), 2u);
  for (const std::string& r : reservations) EXPECT_NE(r.find("released=1"), std::string::npos) << r;
  EXPECT_EQ(AllLogs().find("was not taken by a pipeline"), std::string::npos);
}

// A requester that closes its session while the caches are backed up (the
// storage server holds the batch's requests until the requester is gone): the
// batch goes on, and each answer's and the acknowledgement's failure to be
// sent is logged.
TEST_F(VmBatchHostTest, ARequesterThatLeavesMidBatchDoesNotStopIt) {
  ScriptRemoteCacheServer("hold\n");
  testsupport::ChildProcess requester;
  std::string error;
  ASSERT_TRUE(requester.Start(BatchArgv({std::begin(kChildren), std::end(kChildren)}),
                              Root() + "/requester.err", error))
      << error;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string record = "\n" + Read(MachineDir() + "/RemoteFileCacheServer/rfc.log");
        return record.find("\nheld\t") != std::string::npos;
      },
      kGuard, "the storage server to hold the batch's first request"));
  kill(requester.Pid(), SIGKILL);
  int status = 0;
  ASSERT_TRUE(requester.WaitForExit(status, kGuard));
  ScriptRemoteCacheServer("");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return AllLogs().find("Failed to send Acknowledgment") != std::string::npos; },
      kGuard, "the batch to end"));
  for (const Child& c : kChildren) EXPECT_EQ(Named(c.jobId, "IdxLogs_V1").size(), 1u) << c.group;
  EXPECT_NE(AllLogs().find("Failed to send AI response"), std::string::npos);
  EXPECT_TRUE(requester.Lines().empty()) << ::testing::PrintToString(requester.Lines());
}

// A child whose database group is no plain name is refused by the storage
// server: it gets no answer and is not archived; the others are.
TEST_F(VmBatchHostTest, AChildWithAHostileGroupIsNeitherArchivedNorAnswered) {
  for (const char* group : {"../x", "a/b"}) {
    SCOPED_TRACE(group);
    ASSERT_EQ(Run({LM_SIM_JOBMGR, "create", Root(), "--id", "502", "--token", "tok-child-502",
                   "--client", kProxy, "--backupset", group}),
              0);
    // vm1 and vm3 are answered each time (archived by the first batch).
    const std::vector<std::string> out = Batch(1);
    ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0].rfind("batch vm vm1 guid-1 ", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind("batch vm vm3 guid-3 ", 0), 0u) << out[1];
    EXPECT_EQ(out[2], "batch ack 0");
    EXPECT_TRUE(Named(502, "IdxLogs_V1").empty());
    EXPECT_TRUE(Named(502, "RemoteFileCache").empty());
  }
  EXPECT_EQ(Named(501, "IdxLogs_V1").size(), 1u);
  EXPECT_EQ(Named(503, "IdxLogs_V1").size(), 1u);
}

}  // namespace
}  // namespace archivejobtest
