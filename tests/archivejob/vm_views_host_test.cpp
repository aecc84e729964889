// The hypervisor view end to end through lm-host on machine ma1: a
// virtual-machine child job whose logs are missing writes the view of the
// machines the job manager lists and archives it with the job's logs. The
// previous cycle's carry-forward of a synthetic full: ma2, the proxy, is
// the virtual machines' client and runs the index server of their
// databases, which generates the job's logs; the job fetches them from
// ma2's log manager.
#include <filesystem>
#include <fstream>
#include <string>

#include "archive_site.h"
#include "sitestore/site_store.h"
#include "testsupport/site_programs.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr uint64_t kVmViewsJob = 301;
constexpr char kVmViewsToken[] = "tok-301-view";
// The carry-forward: the virtual machines' group "vmg" (subclient "vm1",
// application id 7), its proxy ma2, a previous job and a synthetic full.
constexpr char kViewsProxy[] = "ma2";
constexpr char kVmGroup[] = "vmg";
constexpr char kVmDb[] = "vm1";
constexpr char kVmAppId[] = "7";
constexpr uint64_t kPreviousJob = 401;
constexpr char kPreviousToken[] = "tok-401-prev";
constexpr uint64_t kSyntheticJob = 402;
constexpr char kSyntheticToken[] = "tok-402-synth";

class VmViewsHostTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartMachine());
  }
  void TearDown() override {
    // Services the launchers started on demand (no children of the test).
    for (const char* client : {kMachine, kViewsProxy})
      for (const char* service : {"LogManager", "RemoteFileCacheServer"})
        if (std::string(client) != kMachine || std::string(service) != "LogManager")
          StopIfStarted(client, service);
    ArchiveSiteTest::TearDown();
  }
  void ListVms(const std::vector<std::string>& specs) {
    std::vector<std::string> argv = {LM_SIM_JOBMGR, "vms", Root(), "--id", std::to_string(kVmViewsJob)};
    for (const std::string& spec : specs) {
      argv.push_back("--vm");
      argv.push_back(spec);
    }
    ASSERT_EQ(Run(argv), 0);
  }
  std::vector<SiteArchiveFile> Named(const std::string& name, uint64_t jobId = kVmViewsJob) {
    return ArchiveSiteTest::Named(jobId, name);
  }

  // The proxy ma2 with its index server of the group's databases; the
  // group's subclient.
  void StartProxy() {
    ASSERT_NO_FATAL_FAILURE(SetSite("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER));
    // The catalog's archive group (data type 9).
    ASSERT_NO_FATAL_FAILURE(AddArchiveGroup(6, 9));
    ASSERT_NO_FATAL_FAILURE(AddMachine(kViewsProxy));
    ASSERT_EQ(Run({LM_SITE, "subclients", Root(), "--backupset", kVmGroup, "--app-ids", kVmAppId,
                   kVmDb}),
              0);
    ASSERT_GE(Start(testsupport::IndexServerCommand(Root(), kViewsProxy, {std::string(kVmGroup) + ":*"}),
                    testsupport::kIndexServerReady),
              0);
  }
  // A job of the group whose client is client (reserved data movers:
  // movers).
  void CreateGroupJob(uint64_t jobId, const std::string& token, const std::string& client,
                      const std::string& movers = "") {
    std::vector<std::string> argv = {LM_SIM_JOBMGR, "create",   Root(), "--id",
                                     std::to_string(jobId), "--token", token,
                                     "--client",    client,     "--backupset", kVmGroup};
    if (!movers.empty()) argv.insert(argv.end(), {"--movers", movers});
    ASSERT_EQ(Run(argv), 0);
  }
  // lm-sim-backup's job of the group on ma1 (its log manager's machine):
  // one stream of logs over the group's database.
  void BackUpOnMa1(uint64_t jobId, int logs) {
    ASSERT_EQ(Run({LM_SIM_BACKUP, "--site", Root(), "--client", kMachine, "--job",
                   std::to_string(jobId), "--backupset", kVmGroup, "--db", kVmDb, "--streams", "1",
                   "--logs", std::to_string(logs), "--log-manager", kMachine,
                   "--backed-up-client", kMachine}),
              0);
  }
  // The previous cycle: a job of the group backed up on ma1 and archived
  // with its logs in "IdxLogs_V1".
  void ArchivePreviousCycle() {
    ASSERT_NO_FATAL_FAILURE(CreateGroupJob(kPreviousJob, kPreviousToken, kMachine));
    ASSERT_NO_FATAL_FAILURE(BackUpOnMa1(kPreviousJob, 2));
    const std::vector<std::string> out =
        Archive(kPreviousJob, kPreviousToken, {"--app-id", kVmAppId, "--db", kVmDb});
    ASSERT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
    ASSERT_EQ(LogArchives(kPreviousJob).size(), 1u);
  }
  // The synthetic full's job (client: the proxy unless named), with the
  // data archive file the job record lists; its id.
  uint64_t CreateSyntheticFull(const std::string& client = kViewsProxy,
                               const std::string& movers = kViewsProxy, uint64_t jobId = kSyntheticJob) {
    EXPECT_NO_FATAL_FAILURE(CreateGroupJob(jobId, TokenOf(jobId), client, movers));
    return AddClosedArchiveFile(jobId, "SynthFullData", client, 5);
  }
  static std::string TokenOf(uint64_t jobId) {
    return jobId == kSyntheticJob ? kSyntheticToken : "tok-" + std::to_string(jobId) + "-synth";
  }
  std::vector<std::string> ArchiveSyntheticFull(int status = 0, uint64_t jobId = kSyntheticJob) {
    return ArchiveFileView(jobId, "64", {}, status);
  }
  // The job manager's archive of a file-view job of the group that asks for
  // the previous cycle; more: further arguments of lm-sim-jobmgr archive.
  std::vector<std::string> ArchiveFileView(uint64_t jobId, const std::string& level,
                                           const std::vector<std::string>& more, int status) {
    std::vector<std::string> argv = {"--idx-app-type", "200108", "--level", level,
                                     "--copy-prev-cycle", "--app-id", kVmAppId, "--db", kVmDb};
    argv.insert(argv.end(), more.begin(), more.end());
    return Archive(jobId, TokenOf(jobId), argv, status);
  }
  std::string CarryForwardRecord() {
    return Read(MachineDir(kViewsProxy) + "/IndexServer/index_ops.log");
  }
  // The job manager's archive of the child; status: its console's exit
  // status (1 when the job failed).
  std::vector<std::string> ArchiveChild(int status = 0) {
    return Archive(kVmViewsJob, kVmViewsToken, {"--idx-app-type", "200107", "--level", "1", "--db", "db1"},
                   status);
  }
};

// A child job with no logs at all: the view of the listed machines (the
// skipped one left out) is written twice, and the second goes to media in
// the job's "IdxLogs_V1" and its job-commit file is played by the index
// server. Hostile GUIDs are index
// items only: nothing in the job log directory is named after one.
TEST_F(VmViewsHostTest, AChildWithoutLogsArchivesItsHypervisorView) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kVmViewsJob, kVmViewsToken));
  const std::string longGuid(4096, 'g');
  ASSERT_NO_FATAL_FAILURE(ListVms({"guid-1,grp1,100", "guid-2,grp2,0,skip", "../../etc,grp3",
                                   "a/b,grp4", ",grp5", longGuid + ",grp6"}));
  const std::vector<std::string> out = ArchiveChild();
  const std::string text = ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << text;
  const std::vector<SiteArchiveFile> views = Named("HyperVisorIndex");
  // Missing logs regenerate the view twice (before the collect file and
  // again after the accounting); the second view is the one archived, and
  // the job-commit file lists its archive file alone, once.
  ASSERT_EQ(views.size(), 2u) << text << AllLogs();
  for (const SiteArchiveFile& view : views) EXPECT_EQ(view.state, "closed");
  EXPECT_NE(Read(JobLogDir(kVmViewsJob) + "/bs/JobCommit.xml")
                .find("<archFileIds><item v=\"" + std::to_string(views[1].afileId) +
                      "\"/></archFileIds>"),
            std::string::npos)
      << Read(JobLogDir(kVmViewsJob) + "/bs/JobCommit.xml");
  const std::vector<SiteArchiveFile> logs = Named("IdxLogs_V1");
  ASSERT_EQ(logs.size(), 1u) << text;
  std::vector<std::string> viewLogs;
  for (const SiteArchiveItem& item : Items(logs[0].afileId))
    if (item.path.find("/default/default/ActionLog_") != std::string::npos)
      viewLogs.push_back(item.path);
  ASSERT_EQ(viewLogs.size(), 1u) << ::testing::PrintToString(Items(logs[0].afileId).size());
  const std::string relative = "JobLogs/2/bs/" + std::to_string(kVmViewsJob) + "/bs/";
  EXPECT_EQ(viewLogs[0].rfind(relative, 0), 0u) << viewLogs[0];

  // Root, guid-1, and the four hostile ones; each GUID only inside the log.
  const std::string log = Read(MachineDir() + "/IndexCache/" + viewLogs[0]);
  for (const char* guid : {"guid-1", "../../etc", "a/b"})
    EXPECT_NE(log.find(std::string("\\") + guid), std::string::npos) << guid;
  EXPECT_NE(log.find(longGuid), std::string::npos);
  EXPECT_EQ(log.find("guid-2"), std::string::npos) << "the skipped machine has no folder";
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(Root() + "/machines")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name != "etc" && name != "b" && name != "guid-1" && name != longGuid)
        << entry.path();
  }

  const std::string line = "1\t1\t" + JobLogDir(kVmViewsJob) + "/bs/JobCommit.xml";
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return Read(MachineDir() + "/IndexServer/playback.log").find(line) != std::string::npos;
      },
      kGuard, "the index server's record of " + line, std::chrono::milliseconds(5)));
}

// A child job backed up on ma1 whose reserved storage server (ma9) is
// down: the failed fetch is passed over, its logs are replaced by the view,
// its stream archive files are not accounted for (the backup job is marked
// failed) and the view is written again and archived.
TEST_F(VmViewsHostTest, AChildWhoseStorageServerIsDownGetsItsViewAndAFailureMark) {
  ASSERT_NO_FATAL_FAILURE(AddMachine("ma9"));
  ASSERT_NO_FATAL_FAILURE(CreateJob(kVmViewsJob, kVmViewsToken, "ma9"));
  ASSERT_EQ(Backup(kVmViewsJob, kMachine, kMachine, 1, 2), 0);
  ASSERT_NO_FATAL_FAILURE(ListVms({"guid-1,grp1,100", "guid-2,grp2,0,skip", "guid-3,grp3"}));
  // ma9's log manager cannot be started.
  ASSERT_EQ(Run({LM_SITE, "set", Root(), "OnDemand", "HostProgram", "/bin/false"}), 0);
  const std::vector<std::string> out = ArchiveChild(1);
  const std::string text = ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << text;
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("Skip fetching logs from DataMovers. Go ahead and see if we can generate "
                      "the logs ourself."),
            std::string::npos);
  ASSERT_EQ(Named("HyperVisorIndex").size(), 2u) << text << logs;
  const std::vector<SiteArchiveFile> archived = Named("IdxLogs_V1");
  ASSERT_EQ(archived.size(), 1u) << text;
  std::vector<std::string> viewLogs;
  size_t others = 0;
  for (const SiteArchiveItem& item : Items(archived[0].afileId)) {
    if (item.path.find("/default/default/ActionLog_") != std::string::npos)
      viewLogs.push_back(item.path);
    else if (item.path.find("/ActionLog_") != std::string::npos)
      ++others;
  }
  ASSERT_EQ(viewLogs.size(), 1u);
  EXPECT_EQ(others, 0u) << "the backup's own logs were replaced by the view";
  const std::string log = Read(MachineDir() + "/IndexCache/" + viewLogs[0]);
  EXPECT_NE(log.find("guid-1"), std::string::npos);
  EXPECT_NE(log.find("guid-3"), std::string::npos);
  EXPECT_EQ(log.find("guid-2"), std::string::npos);
  EXPECT_TRUE(HasLine(Journal(kVmViewsJob), "mark backup-job-failure"))
      << ::testing::PrintToString(Journal(kVmViewsJob));
  const std::string line = "1\t1\t" + JobLogDir(kVmViewsJob) + "/bs/JobCommit.xml";
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return Read(MachineDir() + "/IndexServer/playback.log").find(line) != std::string::npos;
      },
      kGuard, "the index server's record of " + line, std::chrono::milliseconds(5)));
}

// A synthetic full of a virtual-machine file view whose previous cycle is
// on media: the proxy's index server generates the job's logs from it, the
// job fetches them from the proxy's log manager and archives them, and the
// catalog copied from the previous cycle gets its archive file.
TEST_F(VmViewsHostTest, ASyntheticFullCarriesThePreviousCycleForward) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_NO_FATAL_FAILURE(ArchivePreviousCycle());
  const uint64_t data = CreateSyntheticFull();
  const std::vector<std::string> out = ArchiveSyntheticFull();
  const std::string text = ::testing::PrintToString(out);
  const std::string logs = AllLogs();
  EXPECT_TRUE(HasLine(out, "archive completed")) << text << logs;
  EXPECT_NE(logs.find("Copy remote file cache from previous afiles was selected, but previous RFC "
                      "afile is missing. Returning success"),
            std::string::npos);
  EXPECT_NE(logs.find("Valid streams [<Indexing_FetchValidStreamsResp><archFileIds><item v=\"" +
                      std::to_string(data) + "\"/>"),
            std::string::npos)
      << "the proxy's log manager reports the generated logs as the job's";
  EXPECT_NE(logs.find("All streams are successfully downloaded From Data Mover [ma2]"),
            std::string::npos);
  const std::string record = CarryForwardRecord();
  EXPECT_NE(record.find("carryforward\t" + std::to_string(kSyntheticJob) + "\t" + kVmAppId +
                        "\tfrom " + std::to_string(kPreviousJob)),
            std::string::npos)
      << record;

  // The logs generated on the proxy name the job's data archive file, and
  // are the ones fetched and archived.
  const std::vector<SiteArchiveFile> archived = LogArchives(kSyntheticJob);
  ASSERT_GE(archived.size(), 1u) << text << logs;
  size_t actionLogs = 0;
  const std::string relative = "JobLogs/2/" + std::string(kVmGroup) + "/" +
                               std::to_string(kSyntheticJob) + "/" + kVmDb + "/";
  for (const SiteArchiveItem& item : Items(archived[0].afileId))
    if (item.path.rfind(relative, 0) == 0 && item.path.find("/ActionLog_") != std::string::npos)
      ++actionLogs;
  EXPECT_EQ(actionLogs, 2u) << ::testing::PrintToString(Items(archived[0].afileId).size());
  EXPECT_NE(logs.find("Copied catalog from the previous cycle successfully - job will be marked "
                      "as cataloged."),
            std::string::npos)
      << logs;
  std::vector<SiteArchiveFile> catalogs;
  for (const SiteArchiveFile& f : Named("IdxLogs_V1", kSyntheticJob))
    if (f.dataType == 9) catalogs.push_back(f);
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_EQ(catalogs[0].backupLevel, 64);
  const std::vector<std::string> journal = Journal(kSyntheticJob);
  const std::string journalText = ::testing::PrintToString(journal);
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << journalText;
}

// The catalog-job notice marks the source job (the virtual-machine backup
// job indexed) cataloged on every way out of the job, but a synthetic full
// sends none. Each row is the carried-forward synthetic full above with a
// source job of its own; only the level differs. The source job moves the
// job to the source job's log directory, where no logs are, so both rows
// end alike, and the row at another level shows that this way out sends
// the notice.
TEST_F(VmViewsHostTest, ASyntheticFullSendsNoCatalogJobNotice) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_NO_FATAL_FAILURE(ArchivePreviousCycle());
  struct Case {
    const char* level;
    bool carriedForward;
    size_t notices;
  };
  const Case cases[] = {{"64", true, 0}, {"1", false, 1}};
  uint64_t jobId = 420;
  for (const Case& c : cases) {
    const uint64_t source = ++jobId;
    const uint64_t synthetic = ++jobId;
    ASSERT_NO_FATAL_FAILURE(
        CreateGroupJob(source, "tok-" + std::to_string(source) + "-vm", kViewsProxy));
    (void)CreateSyntheticFull(kViewsProxy, kViewsProxy, synthetic);
    const std::vector<std::string> out =
        ArchiveFileView(synthetic, c.level, {"--options", "-srcJob " + std::to_string(source)}, 1);
    EXPECT_TRUE(HasLine(out, "archive outcome status=[status=2 for=1 restart-phase=0 value=0] "
                             "failure=[hard-indexing-failure]"))
        << c.level << ::testing::PrintToString(out);
    const std::string line = "carryforward\t" + std::to_string(synthetic) + "\t" + kVmAppId +
                             "\tfrom " + std::to_string(kPreviousJob);
    EXPECT_EQ(CarryForwardRecord().find(line) != std::string::npos, c.carriedForward)
        << c.level << CarryForwardRecord();
    // Any notice, and the one this way out sends (commit flag 0).
    const std::vector<std::string> journal = Journal(source);
    const std::string text = std::string(c.level) + ::testing::PrintToString(journal);
    EXPECT_EQ(CountLines(journal, "mark cataloged"), c.notices) << text;
    EXPECT_EQ(CountLines(journal, "mark cataloged commit=0 by-job=" + std::to_string(synthetic) +
                                      " installation=2 snap=0"),
              c.notices)
        << text;
  }
}

// A carry-forward answered by a machine that is not the job's client: that
// host is dropped, nothing is fetched from it, and the job's own logs do
// not account for its data archive file.
TEST_F(VmViewsHostTest, ACarryForwardFromAnotherMachineThanTheClientIsNotFetched) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_NO_FATAL_FAILURE(ArchivePreviousCycle());
  const uint64_t data = CreateSyntheticFull(kMachine, "");
  ASSERT_NO_FATAL_FAILURE(BackUpOnMa1(kSyntheticJob, 1));
  const std::vector<std::string> out = ArchiveSyntheticFull(1);
  const std::string logs = AllLogs();
  EXPECT_NE(CarryForwardRecord().find("\tfrom " + std::to_string(kPreviousJob)),
            std::string::npos)
      << CarryForwardRecord();
  EXPECT_EQ(logs.find("Sending request to [ma2]"), std::string::npos) << logs;
  EXPECT_FALSE(std::filesystem::exists(Root() + "/endpoints/" + kViewsProxy + "/LogManager"));
  EXPECT_NE(logs.find("Valid Afile [" + std::to_string(data) + "] is not found in generated logs"),
            std::string::npos)
      << logs;
  EXPECT_TRUE(LogArchives(kSyntheticJob).empty());
}

// The proxy's index server scripted: a session closed before any answer
// and an engine error fail the job with their texts; an answer in another
// view runs no browse, and the job finds no logs (none fetched from the
// proxy). Nothing is archived.
TEST_F(VmViewsHostTest, TheProxysScriptedAnswersEndTheCarryForward) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_NO_FATAL_FAILURE(ArchivePreviousCycle());
  struct Case {
    const char* control;
    const char* record;  // the carry-forward's outcome; "": no browse
    const char* logged;
  };
  // The job manager's archive fails in each: a failed carry-forward ends
  // the job before its phase is reported, which is no completion.
  const Case cases[] = {
      {"carry-forward fail", "fail",
       "Failed to copy items from the previous cycle - log carry forward was unsuccessful."},
      {"carry-forward error disk full", "error",
       "Failed to copy items from the previous cycle - engine returned error [disk full]"},
      {"view OTHERVIEW", "", "does not exist!, Setting Hard Indexing Failure"},
  };
  uint64_t jobId = 410;
  std::filesystem::create_directories(MachineDir(kViewsProxy) + "/IndexServer");
  for (const Case& c : cases) {
    ++jobId;
    std::ofstream(MachineDir(kViewsProxy) + "/IndexServer/index_ops.control") << c.control << "\n";
    (void)CreateSyntheticFull(kViewsProxy, kViewsProxy, jobId);
    const std::vector<std::string> out = ArchiveSyntheticFull(1, jobId);
    const std::string record = CarryForwardRecord();
    const std::string line = "carryforward\t" + std::to_string(jobId) + "\t" + kVmAppId + "\t";
    if (*c.record != '\0')
      EXPECT_NE(record.find(line + c.record), std::string::npos) << c.control << record;
    else
      EXPECT_EQ(record.find(line), std::string::npos) << c.control << record;
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find(c.logged), std::string::npos) << c.control << ::testing::PrintToString(out);
    EXPECT_TRUE(LogArchives(jobId).empty()) << c.control;
  }
}

// The same group with no previous cycle: nothing to pull forward, and no
// catalog to mark; the job archives the logs its log manager holds.
TEST_F(VmViewsHostTest, ASyntheticFullWithoutAPreviousCycleHasNothingToPullForward) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  ASSERT_NO_FATAL_FAILURE(CreateGroupJob(kSyntheticJob, kSyntheticToken, kViewsProxy, kViewsProxy));
  ASSERT_NO_FATAL_FAILURE(BackUpOnMa1(kSyntheticJob, 1));
  const std::vector<std::string> out = ArchiveSyntheticFull();
  const std::string logs = AllLogs();
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out) << logs;
  EXPECT_EQ(LogArchives(kSyntheticJob).size(), 1u) << logs;
  EXPECT_NE(CarryForwardRecord().find("\tnothing"), std::string::npos) << CarryForwardRecord();
  EXPECT_NE(logs.find("Nothing to pull forward from the previous cycle"), std::string::npos);
  EXPECT_NE(logs.find("No catalog copied from the previous cycle - do not mark as cataloged."),
            std::string::npos);
}

}  // namespace
}  // namespace archivejobtest
