// Answers the index utilities take from the site store: index servers of a
// database, the central server's yes/no answers, the running-jobs query.
#include <memory>
#include <string>
#include <vector>

#include "indexutils/command_line.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/idx_db_info_cache.h"
#include "indexutils/job_mgr_sp.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

// Checks which answers the index utilities take from the site store and how long they keep them.
// The tests write rows through store_ and then ask through the index-server cache, the
// central-server helper or the running-jobs query. Index servers stay cached per backup set, so a
// changed assignment shows only after ClearCache, while the backup set's yes/no answers follow the
// store at once. The command-line test at the end needs neither store nor fixture.
class SiteAnswersTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    CZuError err = SiteStore::Shared(store_);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // Without this, servers cached for "bs" by an earlier test in the same process could answer in
    // place of this test's rows.
    ASSERT_FALSE(Cache().ClearCache("bs").IsError());
  }

  static I2::Utils::IdxDbInfoCache& Cache() { return *I2::Utils::IdxDbInfoCache::Instance(); }

  // With serverName left empty the answer shows the client name, as in "idx1:1"; a given name such
  // as "idx2-mangled" is shown instead of "idx2".
  void Assign(const std::string& db, const std::string& server, int32_t engine,
              const std::string& serverName = "") {
    SiteIndexServer row;
    row.backupSet = "bs";
    row.dbName = db;
    row.serverClient = server;
    row.serverName = serverName;
    row.engineType = engine;
    ASSERT_FALSE(store_->AssignIndexServer(row).IsError());
  }

  // "name:engine,engine;name:engine" of the servers of db, or the error code.
  static std::string Servers(const std::string& db) {
    std::vector<I2::Utils::IdxSrvrInfo> servers;
    CZuError err = Cache().FetchOrSetIdxSrvrForDb(db, "bs", 1, "client1", servers);
    // Turning the error into text lets a test compare success and failure with the same kind of
    // expectation.
    if (err.IsError()) return "error " + std::to_string(FXErrorUtil::GetErrNo(err));
    std::string text;
    for (const I2::Utils::IdxSrvrInfo& s : servers) {
      text += (text.empty() ? "" : ";") + s.serverName + ":";
      for (size_t i = 0; i < s.engineTypes.size(); ++i)
        text += (i == 0 ? "" : ",") + std::to_string(static_cast<int>(s.engineTypes[i]));
    }
    return text;
  }

  // The fields are derived from id with different offsets so that a mixed-up field is noticed: id
  // 3 gives "bs3", appType 4, "alt3" and jobAttribute 5.
  void PutJob(uint64_t id, const std::string& client, bool running) {
    SiteJob job;
    job.jobId = id;
    job.client = client;
    job.backupSet = "bs" + std::to_string(id);
    job.appType = static_cast<uint32_t>(id + 1);
    job.running = running;
    job.altDbName = "alt" + std::to_string(id);
    job.jobAttribute = static_cast<uint32_t>(id + 2);
    ASSERT_FALSE(store_->PutJob(job).IsError());
  }

  // The client name goes into a nested client entity of the query, not into a field of the query
  // itself.
  static JobManager::GetRunningJobsForDmReq RunningJobsQuery(const std::string& client) {
    JobManager::GetRunningJobsForDmReq query;
    query.getObjectAccessor(true, true, 1, 1, query.getTagID(), 0xb0ef19, 18, 4)
        ->setstring(1, 1, client, TxEntities::ClientEntity::kTag, 0xb304f6);
    return query;
  }

  std::shared_ptr<SiteStore> store_;
};

TEST_F(SiteAnswersTest, IndexServersComeFromTheSiteAndStayCachedUntilCleared) {
  Assign("db", "idx1", 1);
  Assign("db", "idx2", 1, "idx2-mangled");
  Assign("db", "idx1", 2);
  Assign("*", "fallback", 1);
  // The two rows of idx1 are folded into one server with engine types 1 and 2, although idx2 was
  // assigned between them. The "*" row does not appear, since "db" has rows of its own.
  EXPECT_EQ(Servers("db"), "idx1:1,2;idx2-mangled:1");
  EXPECT_EQ(Servers("anyOther"), "fallback:1");

  Assign("db", "idx3", 1);
  // idx3 is already in the store, but the cached list still answers.
  EXPECT_EQ(Servers("db"), "idx1:1,2;idx2-mangled:1");
  ASSERT_FALSE(Cache().ClearCache("bs").IsError());
  EXPECT_EQ(Servers("db"), "idx1:1,2;idx2-mangled:1;idx3:1");
}

TEST_F(SiteAnswersTest, DatabaseWithoutServerIsAnErrorAndNotCached) {
  // 2 is ENOENT on Linux. The failed lookup leaves no entry behind, so the row assigned next is
  // found without a ClearCache.
  EXPECT_EQ(Servers("db"), "error 2");
  Assign("db", "idx1", 1);
  EXPECT_EQ(Servers("db"), "idx1:1");
}

TEST_F(SiteAnswersTest, BackupSetAnswersAreReadAfresh) {
  I2::Utils::HubvaneCallHelper& helper = *I2::Utils::HubvaneCallHelper::Instance(false);
  ASSERT_FALSE(helper.Initialize(ClientName()).IsError());
  // Both start as true so that the false expected below proves the calls wrote their results.
  bool altName = true;
  bool serverTime = true;
  ASSERT_FALSE(helper.UseAltDbName("bs", altName, true).IsError());
  ASSERT_FALSE(helper.UseServerTimeStamp("bs", serverTime).IsError());
  EXPECT_FALSE(altName);
  EXPECT_FALSE(serverTime);

  // Only the second answer, the server time stamp, changes; the same helper must report it without
  // being cleared or initialized again.
  ASSERT_FALSE(store_->SetBackupSetAnswers("bs", {false, true}).IsError());
  ASSERT_FALSE(helper.UseAltDbName("bs", altName, true).IsError());
  ASSERT_FALSE(helper.UseServerTimeStamp("bs", serverTime).IsError());
  EXPECT_FALSE(altName);
  EXPECT_TRUE(serverTime);
}

TEST_F(SiteAnswersTest, RunningJobsQueryListsTheDataMoversRunningJobs) {
  // Job 5 is stored before 3, yet the answer is expected in ascending order of id. Job 4 is not
  // running and job 6 belongs to another client, so both stay out.
  PutJob(5, "client1", true);
  PutJob(3, "client1", true);
  PutJob(4, "client1", false);
  PutJob(6, "client2", true);

  JobManager::GetRunningJobsForDmReq query = RunningJobsQuery("client1");
  WQMessageBase* answer = nullptr;
  ASSERT_FALSE(I2::Utils::ExecuteJobMgrSP(JobManager::GetRunningJobsForDmResp::kTag, query, answer)
                   .IsError());
  // The caller owns the answer; taking it over before the next fatal assertion keeps a failure
  // from leaking it.
  std::unique_ptr<WQMessageBase> owned(answer);
  ASSERT_EQ(answer->getTagID(), 0x15bff2ceu);
  auto& jobs = answer->getlistobject(1, 1, answer->getTagID(), 0x2e7549, true);
  // The size check is fatal because the loop below indexes two entries.
  ASSERT_EQ(jobs.size(), 2u);
  // The getters on a list entry take the tag of the entry's type, while getlistobject above took
  // the answer's own tag.
  constexpr uint32_t kTag = JobManager::RunningJobInfo::kTag;
  const uint64_t ids[] = {3, 5};
  for (size_t i = 0; i < 2; ++i) {
    const WQMessageBase& job = jobs[i];
    const uint64_t id = ids[i];
    EXPECT_EQ(job.getint64(1, kTag, 0x9a9b8), static_cast<int64_t>(id));
    EXPECT_EQ(job.getstring(2, 2, kTag, 0xbeb2c4), "bs" + std::to_string(id));
    // For id 3 this field, the job attribute, is 5, and field 13 below, the application type, is
    // 4.
    EXPECT_EQ(job.getint64(6, kTag, 0xae6b77), static_cast<int64_t>(id + 2));
    EXPECT_EQ(job.getstring(4, 7, kTag, 0xa78c4a), "alt" + std::to_string(id));
    EXPECT_EQ(job.getint64(13, kTag, 0x4de77e), static_cast<int64_t>(id + 1));
  }
}

TEST_F(SiteAnswersTest, UnknownQueriesAndQueriesWithoutDataMoverAreRefused) {
  WQMessageBase* answer = nullptr;
  // Three refusals follow, each with EINVAL (22 on Linux): a query without a client, an answer tag
  // that does not fit the query, and a request of the wrong type.
  JobManager::GetRunningJobsForDmReq noClient;
  EXPECT_EQ(FXErrorUtil::GetErrNo(I2::Utils::ExecuteJobMgrSP(
                JobManager::GetRunningJobsForDmResp::kTag, noClient, answer)),
            22);
  EXPECT_EQ(FXErrorUtil::GetErrNo(
                I2::Utils::ExecuteJobMgrSP(Common::Ack::kTag, RunningJobsQuery("client1"), answer)),
            22);
  EXPECT_EQ(FXErrorUtil::GetErrNo(I2::Utils::ExecuteJobMgrSP(
                JobManager::GetRunningJobsForDmResp::kTag, Common::Ack(), answer)),
            22);
  // None of the refused calls handed out an answer, so there is nothing to free.
  EXPECT_EQ(answer, nullptr);
}

TEST(CommandLineTest, ReloadFlagFollowsTheArguments) {
  struct Case {
    std::vector<std::string> args;
    bool reload;
  };
  // An empty argument list is valid and means no reload, and "-reload" counts even in first place,
  // where the program name usually stands.
  const Case cases[] = {
      {{}, false},
      {{"lm-host", "--site", "/s", "--client", "c"}, false},
      {{"lm-host", "--site", "/s", "-reload"}, true},
      {{"-reload"}, true},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // The pointers lead into the strings of c.args, which outlive argv; the cast is only there to
    // fit the char** parameter.
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // Starting from the opposite of the expected value catches a parser that leaves reload
    // untouched: the empty list starts at true and must end at false.
    bool reload = !c.reload;
    ASSERT_FALSE(
        I2::Utils::ParseLogMgrCommandLineArgs(static_cast<int>(argv.size()), argv.data(), reload)
            .IsError());
    EXPECT_EQ(reload, c.reload);
  }
  bool reload = true;
  // A count of 2 with a null argv is refused as an invalid argument, not read.
  EXPECT_EQ(FXErrorUtil::GetErrNo(I2::Utils::ParseLogMgrCommandLineArgs(2, nullptr, reload)), 22);
}

}  // namespace
