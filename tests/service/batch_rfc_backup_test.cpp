// The remote file caches of a batch's virtual machines backed up in this
// process, on a site whose storage servers dm1 and dm2 run the simulated
// remote-file-cache server the launcher starts; which server recorded which
// child's cache is set with lm-site. What each server received is read back
// from its record; what the step kept from the answers, from backedUp.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "indexclient/rfc_messages.h"
#include "jobclient/job_token.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "runtime/ev_debug.h"
#include "runtime/md_process.h"
#include "service/archive_job_body.h"
#include "sitestore/site_store.h"
#include "service_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/wait_until.h"

namespace svctest {
namespace {

using Fields = std::map<std::string, std::string>;
using Groups = std::vector<std::string>;

constexpr int64_t kBatchJob = 600;
constexpr char kBatchToken[] = "tok-batch-600";
constexpr uint32_t kList = JobManager::ArchiveIndexParamList::kTag;
constexpr uint32_t kEntry = JobManager::ArchiveIndexParam::kTag;
const char* const kServers[] = {"dm1", "dm2"};

struct Child {
  int64_t jobId;
  std::string group;
  std::string token;
  std::string database = "db1";
};

std::vector<Child> ThreeChildren() {
  return {{601, "vm1", "tok-child-601"}, {602, "vm2", "tok-child-602"},
          {603, "vm3", "tok-child-603"}};
}

class BatchRfcBackupTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    level_ = EvDebug::getDebugLevel();
    EvDebug::SetDebugLevel(5);  // the order line and the stored procedure's lines are written
    SetRegistry("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER);
    for (const char* server : kServers) ASSERT_NO_FATAL_FAILURE(AddMachine(server));
    ASSERT_NO_FATAL_FAILURE(StartService(true));
  }
  void TearDown() override {
    StopServers();
    ServiceFixture::TearDown();
    EvDebug::SetDebugLevel(level_);
  }

  // Ends the servers the launcher started, as their endpoints name them.
  void StopServers() {
    for (const char* server : kServers) {
      std::ifstream endpoint(Root() + "/endpoints/" + server + "/RemoteFileCacheServer");
      std::string address, port;
      pid_t pid = 0;
      if (!(endpoint >> address >> port >> pid) || pid <= 0) continue;
      kill(pid, SIGTERM);
      EXPECT_TRUE(testsupport::WaitUntil([&] { return !MDProcess(pid).isAlive(); },
                                         testsupport::kWaitGuard, "the server to end"));
    }
  }

  // lm-site rfc-recorded: server recorded the cache of jobId.
  void Recorded(int64_t jobId, const std::string& server) {
    testsupport::ChildProcess tool;
    std::string error;
    ASSERT_TRUE(tool.Start({LM_SITE, "rfc-recorded", Root(), "--job", std::to_string(jobId),
                            "--server", server},
                           Root() + "/lm-site.err", error))
        << error;
    int status = -1;
    ASSERT_TRUE(tool.WaitForExit(status, testsupport::kWaitGuard));
    ASSERT_EQ(status, 0) << server;
  }
  void Script(const std::string& server, const std::string& text) {
    WriteSiteFile("machines/" + server + "/RemoteFileCacheServer/rfc.control", text);
  }
  // The server's record lines of kind, oldest first.
  std::vector<Fields> Record(const std::string& server, const std::string& kind = "batch") {
    std::ifstream in(Root() + "/machines/" + server + "/RemoteFileCacheServer/rfc.log");
    std::vector<Fields> lines;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream parts(line);
      std::string part;
      std::getline(parts, part, '\t');
      if (part != kind) continue;
      Fields fields;
      while (std::getline(parts, part, '\t')) {
        const size_t eq = part.find('=');
        if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
      }
      lines.push_back(fields);
    }
    return lines;
  }
  // The groups of the server's batch record lines.
  Groups Ordered(const std::string& server) {
    Groups groups;
    for (const Fields& f : Record(server)) groups.push_back(f.at("group"));
    return groups;
  }

  // The batch list as the job manager sends it.
  std::unique_ptr<JobManager::ArchiveIndexParamList> List(const std::vector<Child>& children) {
    auto list = std::make_unique<JobManager::ArchiveIndexParamList>();
    list->setint64(1, 1, kBatchJob, kList, 0x9a9b8);
    list->setint64(2, 2, 2, kList, 0xabf829);
    list->setint64(3, 3, 7, kList, 0x8b7f1c);
    list->setint64(4, 4, 1, kList, WQFieldNameHash("batchBackupType"));
    list->setstring(5, 5, kBatchToken, kList, 0x1efc3c);
    std::vector<WQMessageBase>& entries =
        list->getlistobject(6, 6, kList, WQFieldNameHash("vmArchiveParams"), true);
    for (const Child& c : children) {
      JobManager::ArchiveIndexParam vm;
      vm.setint64(1, 1, 2, kEntry, 0xabf829);
      vm.setint64(2, 2, c.jobId, kEntry, 0x9a9b8);
      vm.setstring(8, 11, c.group, kEntry, 0xe949e9);
      vm.setstring(13, 19,
                   "IdxArchive -j " + std::to_string(c.jobId) + " -jt " + c.token + " -vm lm1",
                   kEntry, 0x2dd0e0);
      vm.setstring(14, 23, c.database, kEntry, 0xa7102a);
      vm.setstring(27, 39, "guid-" + c.group, kEntry, 0x7de5e0);
      entries.push_back(vm);
    }
    return list;
  }
  // The step on the list of children; backedUp sorted.
  CZuError BackUp(const std::vector<Child>& children, Groups& backedUp) {
    std::unique_ptr<JobManager::ArchiveIndexParamList> list = List(children);
    CZuError result = service_->BatchBackupRFCForAllVMs(list.get(), backedUp);
    std::sort(backedUp.begin(), backedUp.end());
    return result;
  }

  // Every log line the site's machines hold.
  std::string Logs() {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Root() + "/machines"))
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        std::ifstream in(entry.path());
        std::stringstream part;
        part << in.rdbuf();
        text += part.str();
      }
    return text;
  }
  bool Logged(const std::string& text) { return Logs().find(text) != std::string::npos; }

 private:
  int level_ = 0;
};

TEST_F(BatchRfcBackupTest, OneServerEntryCarriesEveryMachineAndTheLinesHoldNoToken) {
  for (const Child& c : ThreeChildren()) ASSERT_NO_FATAL_FAILURE(Recorded(c.jobId, "dm1"));
  Groups backedUp;
  CZuError result = BackUp(ThreeChildren(), backedUp);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(backedUp, (Groups{"vm1", "vm2", "vm3"}));
  EXPECT_EQ(Ordered("dm1"), (Groups{"vm1", "vm2", "vm3"}));
  ASSERT_EQ(Record("dm1", "batch-ack").size(), 1u);
  EXPECT_EQ(Record("dm1", "batch-ack")[0].at("batch-job"), std::to_string(kBatchJob));
  EXPECT_TRUE(Logged("RemoteFileCache batch backup succeeded for [3] job(s) on DM [dm1"));
  EXPECT_TRUE(Logged("[3/3] RemoteFileCache for vms were successfully backed up"));

  const std::string logs = Logs();
  for (const char* line : {"Input of SP [", "Result of SP [", "Sent backup request message ["})
    EXPECT_NE(logs.find(line), std::string::npos) << line << " not logged";
  for (const std::string& token :
       {std::string(kBatchToken), std::string("tok-child-601"), std::string("tok-child-602"),
        std::string("tok-child-603")})
    EXPECT_EQ(logs.find(token), std::string::npos) << token << " reached a log line";
}

TEST_F(BatchRfcBackupTest, EachServerIsSentTheMachinesItRecorded) {
  ASSERT_NO_FATAL_FAILURE(Recorded(601, "dm1"));
  ASSERT_NO_FATAL_FAILURE(Recorded(602, "dm1"));
  ASSERT_NO_FATAL_FAILURE(Recorded(603, "dm2"));
  Groups backedUp;
  CZuError result = BackUp(ThreeChildren(), backedUp);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(backedUp, (Groups{"vm1", "vm2", "vm3"}));
  EXPECT_EQ(Ordered("dm1"), (Groups{"vm1", "vm2"}));
  EXPECT_EQ(Ordered("dm2"), (Groups{"vm3"}));
  EXPECT_TRUE(Logged("RemoteFileCache batch backup succeeded for [2] job(s) on DM [dm1"));
  EXPECT_TRUE(Logged("RemoteFileCache batch backup succeeded for [1] job(s) on DM [dm2"));
}

// The batch's child 602 throws (the archive road's job body, where tests
// play a job); 601 and 603 succeed.
CZuError ChildJob(JobManager::ArchiveIndexParam& request) {
  if (request.getint64(2, kEntry, 0x9a9b8) == 602) throw std::runtime_error("child 602 broke off");
  return CZuError::Success();
}

// A batch whose child throws: that child is answered as failed, the others
// are archived and answered, the batch is acknowledged with 0, and neither
// its stream reservation nor a child's running-archive entry is left.
TEST_F(BatchRfcBackupTest, AChildThatThrowsFailsAloneAndTheBatchEndsClean) {
  SetRegistry("CentralServer", "HostName", "cs");
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  std::vector<std::pair<int64_t, std::string>> jobs = {{kBatchJob, kBatchToken}};
  for (const Child& c : ThreeChildren()) jobs.emplace_back(c.jobId, c.token);
  for (const auto& [jobId, token] : jobs) {
    SiteManagedJob job;
    job.jobId = static_cast<uint64_t>(jobId);
    job.tokenDigest = JobTokenDigest(token);
    job.client = ClientName();
    job.backupSet = "vms";
    ASSERT_FALSE(store->PutManagedJob(job).IsError());
  }
  for (const Child& c : ThreeChildren()) ASSERT_NO_FATAL_FAILURE(Recorded(c.jobId, "dm1"));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  I2::SetArchiveJobBody(ChildJob);
  Send(*List(ThreeChildren()));
  ASSERT_TRUE(queue_.WaitForItems(1));
  queue_.RunAll();
  I2::SetArchiveJobBody(nullptr);

  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<WQMessageBase> answer = Receive();
    ASSERT_NE(answer, nullptr) << "after " << ::testing::PrintToString(answers);
    constexpr uint32_t kAnswer = JobManager::ArchiveIndexParamListResp::kTag;
    if (answer->getTagID() == Common::Ack::kTag)
      answers.push_back("ack " + std::to_string(answer->getint64(1, Common::Ack::kTag, 0x9cb015)));
    else
      answers.push_back(answer->getstring(1, 1, kAnswer, 0xe949e9) + " " +
                        std::to_string(answer->getint64(3, kAnswer,
                                                        WQFieldNameHash("vmArchiveStatus"))));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"vm1 0", "vm2 1", "vm3 0", "ack 0"}));
  std::vector<SiteStreamReservation> reservations;
  ASSERT_FALSE(store->ListStreamReservations(0, reservations).IsError());
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_TRUE(reservations[0].released);
  EXPECT_EQ(service_->GetArchiversRunning(), 0u);
  EXPECT_TRUE(Logged("child 602 broke off"));
}

// The order carries each field of its table as the batch sets it, a 0 and
// an empty text too: the batch-wide part's backup type and application id,
// each machine's database, group and command line.
TEST_F(BatchRfcBackupTest, TheOrderCarriesEveryFieldOfItsTableZeroOrEmptyToo) {
  std::unique_ptr<JobManager::ArchiveIndexParamList> list = List({{601, "vm1", "tok", ""}});
  list->setint64(3, 3, 0, kList, 0x8b7f1c);
  list->setint64(4, 4, 0, kList, WQFieldNameHash("batchBackupType"));
  list->getlistobject(6, 6, kList, WQFieldNameHash("vmArchiveParams"), true)[0].setstring(
      13, 19, "", kEntry, 0x2dd0e0);
  Indexing::RFCBatchBackupReq order;
  service_->FormRFCBatchBackupReq(list.get(), order, {});
  constexpr uint32_t kOrder = Indexing::RFCBackupReq::kTag;
  const Indexing::RFCBackupReq wide = RfcFields::BatchWidePart(order);
  EXPECT_TRUE(wide.isSet(12, kOrder, WQFieldNameHash("batchBackupType")));
  EXPECT_TRUE(wide.isSet(13, kOrder, 0x8b7f1c));
  const std::vector<Indexing::RFCBackupReq> entries = RfcFields::BatchEntries(order);
  ASSERT_EQ(entries.size(), 1u);
  for (const auto& [ordinal, hash] :
       {std::pair<int, uint32_t>{4, 0xa7102a}, {5, 0xe949e9}, {6, 0x2dd0e0}})
    EXPECT_TRUE(entries[0].isSet(ordinal, kOrder, hash)) << "field " << ordinal;
}

// Only the count of job ids is compared: a child recorded by no server, or
// by two, fails the step before any order.
TEST_F(BatchRfcBackupTest, AChildRecordedByNoServerOrByTwoSendsNoOrder) {
  ASSERT_NO_FATAL_FAILURE(Recorded(601, "dm1"));
  ASSERT_NO_FATAL_FAILURE(Recorded(602, "dm1"));
  for (const char* what : {"603 recorded by none", "603 recorded by two"}) {
    SCOPED_TRACE(what);
    Groups backedUp;
    CZuError result = BackUp(ThreeChildren(), backedUp);
    ASSERT_TRUE(result.IsError());
    EXPECT_NE(result.AsString().find(
                  "Failed: RemoteFileCache DMs missing for some jobids. outXml=["),
              std::string::npos)
        << result.AsString();
    EXPECT_TRUE(backedUp.empty());
    EXPECT_TRUE(Record("dm1").empty());
    EXPECT_TRUE(Record("dm2").empty());
    ASSERT_NO_FATAL_FAILURE(Recorded(603, "dm1"));
    ASSERT_NO_FATAL_FAILURE(Recorded(603, "dm2"));
  }
}

// Only the count of job ids is compared: a child recorded by two servers
// makes up for one recorded by none, and each server is sent what it
// recorded.
TEST_F(BatchRfcBackupTest, OnlyTheCountOfRecordedJobsIsCompared) {
  ASSERT_NO_FATAL_FAILURE(Recorded(601, "dm1"));
  ASSERT_NO_FATAL_FAILURE(Recorded(601, "dm2"));
  ASSERT_NO_FATAL_FAILURE(Recorded(602, "dm1"));
  Groups backedUp;
  CZuError result = BackUp(ThreeChildren(), backedUp);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(Ordered("dm1"), (Groups{"vm1", "vm2"}));
  EXPECT_EQ(Ordered("dm2"), (Groups{"vm1"}));
  EXPECT_EQ(backedUp, (Groups{"vm1", "vm1", "vm2"}));
  EXPECT_TRUE(Logged("[3/3] RemoteFileCache for vms were successfully backed up"));
}

// What a server answers decides: a machine answered non-zero is out; a
// failing acknowledgement keeps the answers before it and the next server
// is still asked; messages of another class are skipped.
TEST_F(BatchRfcBackupTest, AnswersDecideWhichMachinesAreBackedUp) {
  ASSERT_NO_FATAL_FAILURE(Recorded(601, "dm1"));
  ASSERT_NO_FATAL_FAILURE(Recorded(602, "dm1"));
  ASSERT_NO_FATAL_FAILURE(Recorded(603, "dm2"));
  struct Case {
    const char* what;
    const char* dm1Script;
    Groups backedUp;
    const char* logged;
  };
  const Case cases[] = {
      {"vm2 answered non-zero", "fail-vm vm2\n", {"vm1", "vm3"},
       "RemoteFileCache batch backup send failed for [2] job(s) on DM [dm1"},
      {"a failing acknowledgement after two answers", "ack 7 scripted ack failure\n",
       {"vm1", "vm2", "vm3"},
       "Remote File Cache Batch archiving failed [scripted ack failure] for DM [dm1"},
      {"another class first", "other\n", {"vm1", "vm2", "vm3"},
       "RemoteFileCache batch backup succeeded for [2] job(s) on DM [dm1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script("dm1", c.dm1Script);
    const size_t dm2Orders = Record("dm2").size();
    Groups backedUp;
    CZuError result = BackUp(ThreeChildren(), backedUp);
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(backedUp, c.backedUp);
    EXPECT_EQ(Record("dm2").size(), dm2Orders + 1) << "the next server was not asked";
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
}

// A silent server holds the step only until the quit flag is seen: that
// server fails and the step itself succeeds.
TEST_F(BatchRfcBackupTest, QuitWhileAServerIsSilentEndsTheWait) {
  for (const Child& c : ThreeChildren()) ASSERT_NO_FATAL_FAILURE(Recorded(c.jobId, "dm1"));
  Script("dm1", "silent\n");
  Groups backedUp;
  std::future<CZuError> step =
      std::async(std::launch::async, [&] { return BackUp(ThreeChildren(), backedUp); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Record("dm1", "batch-ack").size() == 1; },
                                     testsupport::kWaitGuard, "the silent server's order"));
  ASSERT_FALSE(service_->KillAllJobs().IsError());
  const bool ended = testsupport::WaitUntil(
      [&] { return step.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
      std::chrono::seconds(20), "the wait to see the quit flag");
  if (!ended) StopServers();  // a closed session ends a wait that does not see it
  CZuError result = step.get();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(backedUp.empty());
  EXPECT_TRUE(Logged("RemoteFileCache batch backup send failed for [3] job(s) on DM [dm1"));
  EXPECT_TRUE(Logged("Quit flag received"));
}

// A storage server whose program cannot be started, or whose host object
// names no plain machine, is refused by the launcher; the next is asked.
TEST_F(BatchRfcBackupTest, AServerThatCannotBeStartedIsSkipped) {
  struct Case {
    const char* what;
    const char* server;
  };
  const Case cases[] = {{"a machine not on the site", "absent"},
                        {"a host holding ..", ".."},
                        {"a host holding /", "../x"},
                        {"a host holding / inside", "a/b"}};
  ASSERT_NO_FATAL_FAILURE(Recorded(601, "dm1"));
  ASSERT_NO_FATAL_FAILURE(Recorded(602, "dm1"));
  int64_t job = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Recorded(job, c.server));
    std::vector<Child> children = {{601, "vm1", "t1"}, {602, "vm2", "t2"}, {job, "vm9", "t9"}};
    Groups backedUp;
    CZuError result = BackUp(children, backedUp);
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(backedUp, (Groups{"vm1", "vm2"}));
    EXPECT_TRUE(Logged("Failed to submit task to TXD to lock the server [" + std::string(c.server)))
        << c.server;
    ++job;
  }
  EXPECT_FALSE(std::filesystem::exists(Root() + "/machines/absent/RemoteFileCacheServer"));
}

// Database names and groups that are not plain names are refused by the
// server: the machine is answered non-zero, its cache folder is not read,
// and the other machines are backed up.
TEST_F(BatchRfcBackupTest, HostileDatabaseNamesAreRefusedByTheServer) {
  struct Case {
    const char* what;
    std::string group;
    std::string database;
  };
  const Case cases[] = {{"group ../x", "../x", "db1"},
                        {"group a/b", "a/b", "db1"},
                        {"database ../x", "vm7", "../x"},
                        {"database a/b", "vm7", "a/b"}};
  for (const Child& c : ThreeChildren()) ASSERT_NO_FATAL_FAILURE(Recorded(c.jobId, "dm1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Child> children = ThreeChildren();
    children[1].group = c.group;
    children[1].database = c.database;
    const size_t before = Record("dm1").size();
    Groups backedUp;
    CZuError result = BackUp(children, backedUp);
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(backedUp, (Groups{"vm1", "vm3"}));
    const std::vector<Fields> record = Record("dm1");
    ASSERT_EQ(record.size(), before + 3);
    const Fields& hostile = record[before + 1];
    EXPECT_EQ(hostile.at("outcome"), "22");
    EXPECT_EQ(hostile.at("files"), "0");
    EXPECT_EQ(hostile.at("afile"), "0");
  }
}

}  // namespace
}  // namespace svctest
