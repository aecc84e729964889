// The file-system quota check of the archive-index job in this process: the
// size browse's answer handler, the check against a scripted index server
// (and once against the simulated one) with the site's quota played by
// site.db, and the job-failure notice of the phase, read back from the
// transaction manager's recording sender.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "archive/quota_check.h"
#include "archive_requests.h"
#include "foundation/os.h"
#include "index_ops_fixture.h"
#include "indexutils/idx_db_info_cache.h"
#include "messages/catalogue.h"
#include "runtime/ev_debug.h"
#include "runtime/ev_event.h"
#include "transactions/transaction_mgr.h"
#include "transactions/transaction_updater.h"

namespace {

using archivetest::AckAnswer;
using archivetest::BrowseAnswer;
using archivetest::CloseAnswer;
using archivetest::kJob;
using archivetest::kToken;

constexpr uint32_t kResponseTag = databrowse::BrowseResponse::kTag;
constexpr uint32_t kRequestTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kFailJobTag = Indexing::FailJob::kTag;
constexpr int kQuotaAppId = 12;  // the command line's "-a 2:12"

constexpr char kSkipInit[] = "Quota check will be skipped.";
// Logged when the browse itself gives no usable outcome: its wait runs out, quit is raised, or the
// session closes before an answer arrived. The test for a session closed after data expects
// kSkipIncomplete instead, so the two texts must stay distinct.
constexpr char kSkipBrowse[] =
    "Failed to browse to determine the size of job [880]. Quota check will be skipped.";
// The case between a failed browse and a passed check: a size arrived, but the session closed
// before the type-5 answer that marks the end.
constexpr char kSkipIncomplete[] =
    "Failed to make quota checks for the job [880]. Quota checks will be skipped.";
// Logged() compares literally, so this spelling has to match the log text letter for letter.
constexpr char kPassed[] = "Quota checks were successfull";

// A starts-with test: rfind with position 0 can match only at the beginning of the line. Callers
// end their prefix with a space, so "for=2 " does not accept a line with "for=20".
bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// What the transaction manager was given to send, for every test of the
// process (the manager is initialised once).
struct Sent {
  I2::db_id_t key;
  WQMessageBase message;
  int engineType;
};
// The sender given to the transaction manager appends under this lock, and SetUp clears the list
// under it.
std::mutex g_sentMutex;
std::vector<Sent> g_sent;  // guarded by g_sentMutex

// Returns a copy, so a test can walk the messages after the lock is released.
std::vector<Sent> SentMessages() {
  std::lock_guard<std::mutex> guard(g_sentMutex);
  return g_sent;
}

// A type-0 browse response whose aggregate results hold values (none: an
// empty list).
WQMessageBase SizeAnswer(const std::vector<int64_t>& values) {
  databrowse::AggregateResultList results;
  // A reference into results, so the pushes below fill results itself; the loop has to run before
  // results is put into the answer. With no values the answer still carries a sizeResult, just one
  // with an empty list.
  std::vector<WQMessageBase>& list = results.getlistobject(
      2, 2, databrowse::AggregateResultList::kTag, WQFieldNameHash("aggregateResults"), true);
  for (int64_t value : values) {
    databrowse::AggregateResult result;
    result.setint64(1, 1, value, databrowse::AggregateResult::kTag,
                    WQFieldNameHash("aggregateValue"));
    list.push_back(result);
  }
  WQMessageBase answer = BrowseAnswer(0);
  answer.setObjectAccessor(results, 6, 9, kResponseTag, WQFieldNameHash("sizeResult"));
  return answer;
}

// Reports a chosen room on every file system.
class RoomOs : public FXPosixOs {
 public:
  explicit RoomOs(uint64_t bytes) : bytes_(bytes) {}
  int Statvfs(const char* path, struct statvfs* st) override {
    // The real call runs first, so its error code and the remaining fields are kept; the room is
    // replaced only when it succeeded.
    const int rc = FXPosixOs::Statvfs(path, st);
    if (rc == 0) {
      st->f_frsize = 4096;
      // f_bavail counts blocks of f_frsize, so the two are set together. 1 MiB gives 1048576 /
      // 4096 = 256 blocks; a room that is not a multiple of 4096 is rounded down.
      st->f_bavail = bytes_ / 4096;
    }
    return rc;
  }

 private:
  uint64_t bytes_;
};

// Sets up one subclient "sc" of backup set "bs" with application id 12, the check switched on and
// a quota of 1000000 bytes. Tests queue the server's answers with server_.Then, run Check and then
// look at the result, the log, the site store or the journal. The debug level, the info cache and
// g_sent belong to the process rather than to the fixture, so SetUp and TearDown have to reset
// them.
class QuotaCheckTest : public archivetest::IndexOpsTest {
 protected:
  void SetUp() override {
    IndexOpsTest::SetUp();
    // Saved before the change so that TearDown can put the process-wide level back for tests of
    // other fixtures.
    level_ = EvDebug::getDebugLevel();
    EvDebug::SetDebugLevel(3);
    ASSERT_FALSE(store_->SetSubclients("bs", {"sc"}, {kQuotaAppId}).IsError());
    SiteIndexServer row;
    row.backupSet = "bs";
    row.dbName = "sc";
    row.engineType = 1;
    row.serverClient = ClientName();
    ASSERT_FALSE(store_->AssignIndexServer(row).IsError());
    // The cache is a process-wide singleton, so an entry for "bs" from an earlier test could hide
    // the rows just stored. It is cleared after the rows are written and again in TearDown.
    ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs").IsError());
    SetIndexing("ENABLE_ARCHIVE_INDEX_QUOTA_CHECK", "1");
    // The byte tests sit on either side of this limit: 999999 passes and 1000001 fails the job.
    SetQuota(SiteBackupSetAnswers::Quota::kBytes, 1000000);
    // The manager's pool is ended at once: its workers would outlive the
    // fixture's clock, and the notices of a failed job are sent without it.
    static const bool started = [] {
      // Runs in the first SetUp of the process only, as the initialiser of a static. Later tests
      // reuse the stored result, so a failed start is reported by the assertion in those tests
      // too.
      I2::TransactionMgr* manager = I2::TransactionMgr::Instance();
      const bool ok =
          !manager
               ->Initialize("", "client1", std::make_unique<I2::TransactionUpdaterTS>(),
                            [](const I2::db_id_t& key, WQMessageBase& message, int engine) {
                              // The lambda captures nothing and writes to globals because the
                              // manager keeps it beyond the test that installed it; a captured
                              // fixture member would dangle in the next test.
                              std::lock_guard<std::mutex> guard(g_sentMutex);
                              g_sent.push_back({key, message, engine});
                              return CZuError::Success();
                            })
               .IsError();
      manager->WaitForAudits(0);
      return ok;
    }();
    ASSERT_TRUE(started);
    std::lock_guard<std::mutex> guard(g_sentMutex);
    // Notices of earlier tests would otherwise still be here, and the phase tests count exactly
    // what their own job sent.
    g_sent.clear();
  }

  void TearDown() override {
    (void)I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs");
    EvDebug::SetDebugLevel(level_);
    IndexOpsTest::TearDown();
  }

  // Reads the stored answers, changes the two quota fields and writes them back, so other fields
  // such as lastSize survive. For kMedia the byte figure stays 0, as the limit then comes from the
  // volume. An assertion failing here ends this helper, not the calling test.
  void SetQuota(SiteBackupSetAnswers::Quota quota, int64_t bytes = 0) {
    SiteBackupSetAnswers answers;
    ASSERT_FALSE(store_->GetBackupSetAnswers("bs", answers).IsError());
    answers.quota = quota;
    answers.quotaBytes = bytes;
    ASSERT_FALSE(store_->SetBackupSetAnswers("bs", answers).IsError());
  }

  // The check with the job's request of application type appType. With
  // paced, while the check waits for an answer the clock moves a second at
  // a time, each step a tenth of a real second apart, so that the check sees
  // every step (its receive looks at the clock far more often); onStep runs
  // before each look.
  CZuError Check(int appId = kQuotaAppId, int32_t appType = 33, TXBkpJobClient* client = nullptr,
                 bool paced = false, const std::function<void()>& onStep = nullptr) {
    JobManager::ArchiveIndexParam request = JobRequest();
    // Overwrites the application type of the fixture's request, which decides the path that is
    // browsed: "\" for 33, "/" for 29 and 38.
    request.setint64(16, 28, appType, JobManager::ArchiveIndexParam::kTag, 0xad84fb);
    TXBkpJobClient* jobClient = client != nullptr ? client : backupClient_.get();
    auto lastStep = std::chrono::steady_clock::now();
    // Taken before the run and handed to ScriptSpent, so that requests of earlier runs in the same
    // test are not mistaken for this one's.
    const size_t before = server_.Requests().size();
    return RunStep(
        [&] {
          EvEvent event;
          return archiver_.CheckFSQuotaLimit(request, appId, jobClient, event);
        },
        std::chrono::seconds(0), [&] {
          // Placed before the pacing test, so it is also called in looks that do not move the
          // clock, and in runs without paced.
          if (onStep) onStep();
          // Real time, unlike clock_, which moves only when advanced. At a tenth of a real second
          // for one second of clock_, a wait of 7 seconds takes about 0.7 real seconds.
          const auto now = std::chrono::steady_clock::now();
          if (!paced || !server_.ScriptSpent(before) || now - lastStep < std::chrono::milliseconds(100))
            return;
          lastStep = now;
          clock_.Advance(std::chrono::seconds(1));
        });
  }

  // The size browse the server received (the last request).
  WQMessageBase Browse() {
    const std::vector<archivetest::ScriptedIndexServer::Request> requests = server_.Requests();
    // ASSERT cannot be used in a function that returns a value. With no request the caller gets a
    // message with tag 0, which then fails its tag assertion instead of reading past an empty
    // vector.
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? WQMessageBase(0, 0) : requests.back().message;
  }

  static WQMessageBase* Child(WQMessageBase& parent, uint32_t ordinal, uint32_t index,
                              uint32_t hash, uint32_t module, uint32_t number) {
    // An unset field gives nullptr, which lets the caller's ASSERT_NE report a missing object
    // before it is dereferenced.
    if (!parent.isSet(ordinal, parent.getTagID(), hash)) return nullptr;
    return parent.getObjectAccessor(true, false, ordinal, index, parent.getTagID(), hash, module,
                                    number);
  }

  // Searches the whole text of ArchiveLog(), not just what the last Check wrote. In a test with
  // several runs, a line from an earlier run can satisfy a later expectation.
  bool Logged(const std::string& text) const {
    return ArchiveLog().find(text) != std::string::npos;
  }

  int level_ = 0;
};

// The size is the first value of the list: [5000, 7] gives 5000. A later non-empty list replaces
// it, so 100 then 300 gives 300, while an empty list leaves 100 in place. Only type 5 sets
// sizeFound, which is why the cases with a size still expect false.
TEST_F(QuotaCheckTest, TheHandlerTakesTheSizeFromTheLastNonEmptyDataAnswerAndTheEndFromType5) {
  struct Case {
    const char* name;
    std::vector<WQMessageBase> answers;
    bool found;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {"another class", {AckAnswer()}, false, 0},
      {"type 0, empty list", {SizeAnswer({})}, false, 0},
      {"type 0 [5000, 7]", {SizeAnswer({5000, 7})}, false, 5000},
      {"[100], [], [300]", {SizeAnswer({100}), SizeAnswer({}), SizeAnswer({300})}, false, 300},
      {"[100], []", {SizeAnswer({100}), SizeAnswer({})}, false, 100},
      {"type 5 alone", {BrowseAnswer(5)}, true, 0},
  };
  for (const Case& c : cases) {
    // A new handler for each case, since size and end mark build up over the answers it is given.
    I2::SizeBrowseRespHandler handler;
    for (const WQMessageBase& answer : c.answers) {
      // processResp takes a pointer to a non-const message, while the cases are const.
      WQMessageBase copy = answer;
      EXPECT_EQ(handler.processResp(&copy), 1) << c.name;
    }
    EXPECT_EQ(handler.sizeFound(), c.found) << c.name;
    EXPECT_EQ(handler.size(), c.size) << c.name;
  }
}

TEST_F(QuotaCheckTest, SwitchedOffNothingIsBrowsed) {
  SetIndexing("ENABLE_ARCHIVE_INDEX_QUOTA_CHECK", "0");
  const CZuError result = Check();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Logged("Quota checks are disabled at Archive Index. To enable set registry under "
                     "Indexing ENABLE_ARCHIVE_INDEX_QUOTA_CHECK 1"));
}

// The wait is sent both in seconds and as slices of 5 seconds: 60 gives 12 slices and 7 gives 1,
// the remainder being dropped.
TEST_F(QuotaCheckTest, TheBrowseCarriesThePathOfTheAppTypeAndTheWait) {
  struct Case {
    int32_t appType;
    const char* wait;  // nullptr: the preset
    const char* path;
    int64_t slices;
    int64_t seconds;
  };
  const std::vector<Case> cases = {
      {38, nullptr, "/", 12, 60},
      {33, "7", "\\", 1, 7},
      {29, "60", "/", 12, 60},
  };
  for (const Case& c : cases) {
    // A value set here stays for the following cases, so the last one has to set "60" explicitly;
    // nullptr there would leave the 7 of the case before it.
    if (c.wait != nullptr) SetIndexing("LOGMANAGER_QUOTA_CHECK_WAITTIME_SECS", c.wait);
    // 10 bytes followed by the end mark is a complete answer well under the quota, so Check
    // succeeds and the request can be examined.
    server_.Then({SizeAnswer({10}), BrowseAnswer(5)});
    const CZuError result = Check(kQuotaAppId, c.appType);
    ASSERT_FALSE(result.IsError()) << result.AsString();
    WQMessageBase browse = Browse();
    ASSERT_EQ(browse.getTagID(), kRequestTag);
    std::vector<WQMessageBase>& paths = browse.getlistobject(4, 4, kRequestTag, 0x5820ee, true);
    // Fatal, because the next statement indexes the list.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].getstring(1, 1, databrowse::BrowsePath::kTag, 0x346425), c.path)
        << c.appType;
    WQMessageBase* options = Child(browse, 11, 11, 0x19066b,
                                   databrowse::BrowseAdvancedOptions::kModule,
                                   databrowse::BrowseAdvancedOptions::kNumber);
    ASSERT_NE(options, nullptr);
    constexpr uint32_t kOptions = databrowse::BrowseAdvancedOptions::kTag;
    EXPECT_EQ(options->getint64(9, kOptions, WQFieldNameHash("browseWaitStep")), 5);
    EXPECT_EQ(options->getint64(10, kOptions, WQFieldNameHash("browseWaitSlices")), c.slices);
    EXPECT_EQ(options->getint64(12, kOptions, 0xbef743), c.seconds);
    WQMessageBase* entity = Child(browse, 3, 3, 0x9de3e3, TxEntities::GenericEntity::kModule,
                                  TxEntities::GenericEntity::kNumber);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->getint64(11, TxEntities::GenericEntity::kTag, 0xa4b486), kQuotaAppId);
    EXPECT_EQ(entity->getint64(1, TxEntities::GenericEntity::kTag, 0x10e449), 2);
    std::vector<WQMessageBase>& queries =
        browse.getlistobject(12, 12, kRequestTag, WQFieldNameHash("queries"), true);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].getstring(2, 2, databrowse::Query::kTag, WQFieldNameHash("queryName")),
              "BackupSetSize");
  }
}

// The check gives up while preparing the browse, so no script is queued and no request may reach
// the server. The job goes on: the failure appears in the log, not in the result.
TEST_F(QuotaCheckTest, AnApplicationIdNoSubclientHasSkipsTheCheck) {
  for (int appId : {99, 0, -1}) {  // -1: application id 4294967295
    const CZuError result = Check(appId);
    EXPECT_FALSE(result.IsError()) << appId << ": " << result.AsString();
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Logged("Failed to initialize browse request  to determine the size of job [880] "
                     "with error code [2]. Quota check will be skipped."));
}

TEST_F(QuotaCheckTest, ABrowseThatDoesNotCompleteIsGivenUpOnceItsWaitHasPassed) {
  SetIndexing("LOGMANAGER_QUOTA_CHECK_WAITTIME_SECS", "7");
  struct Case {
    const char* name;
    std::vector<WQMessageBase> run;
  };
  // Data answers do not complete a browse. After 200 of them without a type-5 answer the check is
  // still waiting, as it is with a silent server.
  std::vector<WQMessageBase> endless(200, SizeAnswer({1}));
  const std::vector<Case> cases = {
      {"silent", {}},
      {"a Common::Ack", {AckAnswer()}},
      {"type 0 without end", endless},
  };
  for (const Case& c : cases) {
    server_.Then(c.run);
    const int64_t before = Elapsed();
    const CZuError result = Check(kQuotaAppId, 33, nullptr, true);
    const int64_t took = Elapsed() - before;
    EXPECT_FALSE(result.IsError()) << c.name << ": " << result.AsString();
    // Measured on the fixture's clock, which moves in whole seconds: giving up before 7 would cut
    // the wait short, and 8 allows for one step between the deadline and the check noticing it.
    EXPECT_GE(took, 7) << c.name;
    EXPECT_LE(took, 8) << c.name;
  }
  // Looked at after the loop, so the absence of kPassed covers the three cases together.
  EXPECT_TRUE(Logged(kSkipBrowse));
  EXPECT_FALSE(Logged(kPassed));
}

// 5000 bytes would be under the quota, but a size without the end mark may be partial, so it is
// not used for a verdict. The job still goes on.
TEST_F(QuotaCheckTest, ASessionEndingAfterDataWithoutTheEndSkipsAsIncomplete) {
  server_.Then({SizeAnswer({5000}), CloseAnswer()});
  const CZuError result = Check();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(Logged(kSkipIncomplete));
  EXPECT_FALSE(Logged(kSkipBrowse));
}

TEST_F(QuotaCheckTest, ASessionEndingWithoutAnyAnswerSkipsAsAFailedBrowse) {
  server_.Then({CloseAnswer()});
  const CZuError result = Check();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(Logged(kSkipBrowse));
}

// One byte under the limit. The log shows whole megabytes, so 999999 / 1048576 prints as 0, while
// lastSize keeps the exact bytes and the limit itself is left unchanged.
TEST_F(QuotaCheckTest, UnderTheQuotaTheCheckPassesAndTheSizeIsRecorded) {
  server_.Then({SizeAnswer({999999}), BrowseAnswer(5)});
  const CZuError result = Check();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(Logged(kPassed));
  EXPECT_TRUE(Logged("Checking if current application size [0] MB is in quota limits"));
  SiteBackupSetAnswers answers;
  ASSERT_FALSE(store_->GetBackupSetAnswers("bs", answers).IsError());
  EXPECT_EQ(answers.lastSize, 999999);
  EXPECT_EQ(answers.quotaBytes, 1000000);

  server_.Then({BrowseAnswer(5)});  // complete without a data answer: 0 bytes
  const CZuError empty = Check();
  EXPECT_FALSE(empty.IsError()) << empty.AsString();
  // Read again after the second run: lastSize going from 999999 to 0 shows that an empty result is
  // written and not passed over.
  ASSERT_FALSE(store_->GetBackupSetAnswers("bs", answers).IsError());
  EXPECT_EQ(answers.lastSize, 0);
}

// One byte over the limit. Two effects are expected together: the error returned to the caller and
// the status line in the journal that shows the job manager was told.
TEST_F(QuotaCheckTest, OverTheQuotaTheJobIsFailedAtTheJobManager) {
  server_.Then({SizeAnswer({1000001}), BrowseAnswer(5)});
  const CZuError result = Check();
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("Failed the jobId since quota is exceeded"), std::string::npos)
      << result.AsString();
  const std::vector<std::string> journal = Journal();
  EXPECT_TRUE(HasLine(journal, "status status=2 for=2 ")) << ::testing::PrintToString(journal);
  EXPECT_FALSE(Logged(kPassed));
}

TEST_F(QuotaCheckTest, OverTheQuotaWithAJobClientThatCannotFailTheJobIs1001) {
  // Default-constructed, in place of the fixture's backupClient_. Being over the quota is still an
  // error, but code 1001 tells a job that could not be failed from one that was, which gives 22.
  TXBkpJobClient unregistered;
  server_.Then({SizeAnswer({2000000}), BrowseAnswer(5)});
  const CZuError result = Check(kQuotaAppId, 33, &unregistered);
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 1001);
  EXPECT_NE(result.AsString().find("Unable to fail the jobId since quota is exceeded"),
            std::string::npos)
      << result.AsString();
}

// The limit is the free room of the volume. With 1 MiB reported, 1048576 + 4096 = 1052672 bytes is
// one block too many. SetQuota stores 0 bytes here, so the second run passing also shows that the
// byte figure is not consulted.
TEST_F(QuotaCheckTest, TheMediaQuotaIsTheRoomOfTheMediaVolume) {
  SetQuota(SiteBackupSetAnswers::Quota::kMedia);
  {
    // Declared before the override so that it is destroyed after it. The block ends before the
    // second run, which therefore sees the real file system and needs more than 64 KiB free there.
    RoomOs oneMiB(1 << 20);
    FXOsOverride override(oneMiB);
    server_.Then({SizeAnswer({(1 << 20) + 4096}), BrowseAnswer(5)});
    const CZuError result = Check();
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22) << result.AsString();
  }
  server_.Then({SizeAnswer({64 << 10}), BrowseAnswer(5)});
  const CZuError result = Check();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(Logged(kPassed));
}

// A size of -1 cannot be recorded, which skips the check without failing the job. INT64_MAX is
// compared without wrapping: 9223372036854775807 / 1048576 is 8796093022207 MB, and the job fails
// with 22 as for an ordinary excess.
TEST_F(QuotaCheckTest, HostileSizesAreCheckedOrSkippedNeverFailingOtherwise) {
  struct Case {
    int64_t size;
    int code;  // 0: the job goes on
    const char* line;
  };
  const std::vector<Case> cases = {
      {-1, 0,
       "Failed to update quota for the backup set for the job [880]. Quota checks will be "
       "skipped."},
      {0, 0, kPassed},
      {INT64_MAX, 22, "Checking if current application size [8796093022207] MB"},
  };
  for (const Case& c : cases) {
    server_.Then({SizeAnswer({c.size}), BrowseAnswer(5)});
    const CZuError result = Check();
    // The error number is read only from an error; success is mapped to 0 to fit the table.
    EXPECT_EQ(result.IsError() ? FXErrorUtil::GetErrNo(result) : 0, c.code) << c.size;
    EXPECT_TRUE(Logged(c.line)) << c.size;
  }
}

// No answers are queued and the wait is the preset 60 seconds, so an end soon after second 3 can
// come only from the quit flag.
TEST_F(QuotaCheckTest, QuitDuringTheBrowseSkipsTheCheckWithinOneSlice) {
  int64_t raisedAt = -1;
  const CZuError result = Check(kQuotaAppId, 33, nullptr, true, [&] {
    // The -1 start value makes this fire once, so raisedAt keeps the moment of the first raise and
    // the later difference measures how long the check took to react.
    if (raisedAt < 0 && Elapsed() >= 3) {
      raisedAt = Elapsed();
      quit_ = true;
    }
  });
  EXPECT_FALSE(result.IsError()) << result.AsString();
  ASSERT_GE(raisedAt, 0);
  EXPECT_LE(Elapsed() - raisedAt, 1);
  EXPECT_TRUE(Logged(kSkipBrowse));
}

// Runs the job through DoArchive instead of calling the check directly, so the notices sent after
// a failed check can be observed as well. It adds the host name and the archive group to the
// set-up of the base class.
class QuotaPhaseTest : public QuotaCheckTest {
 protected:
  void SetUp() override {
    QuotaCheckTest::SetUp();
    SetRegistry("CentralServer", "HostName", "cs");
    SiteArchiveGroup logs;
    logs.groupNumber = 5;
    logs.installationId = 2;
    logs.dataType = 2;
    ASSERT_FALSE(store_->PutArchiveGroup(logs).IsError());
  }
  CZuError RunJob(JobManager::ArchiveIndexParam& request) {
    // A local archiver rather than the fixture's archiver_, tied to the same quit_ flag, so the
    // flag must outlive the run.
    I2::Archiver archiver;
    (void)archiver.Initialize(I2::Utils::QuitFlagChecker_t(&quit_));
    return RunStep([&] { return archiver.DoArchive(request); });
  }
  // Hides the fixture's JobRequest() without arguments for code in this class; Check, defined in
  // the base class, still calls that one. An empty engines list adds no index server at all.
  JobManager::ArchiveIndexParam JobRequest(const std::vector<int>& engines) {
    JobManager::ArchiveIndexParam request =
        archivetest::Request(kJob, archivetest::CommandLine(kJob, kToken) + " -quotamgmt");
    if (!engines.empty()) archivetest::AddIndexServer(request, ClientName(), engines);
    return request;
  }
};

// Engines 1 and 2 of the first server get one notice apiece, in that order. Engine 3 of "other"
// gets none, hence two messages and not three.
TEST_F(QuotaPhaseTest, AJobOverItsQuotaTellsEachEngineOfTheFirstIndexServerToFailIt) {
  server_.Then({SizeAnswer({5000000}), BrowseAnswer(5)});
  JobManager::ArchiveIndexParam request = JobRequest({1, 2});
  archivetest::AddIndexServer(request, "other", {3});
  JobManager::BackupOptions blockLevel;  // the set-up's flag word gets 0x40
  blockLevel.setint64(2, 2, 1, JobManager::BackupOptions::kTag, 0x7b3c1);
  request.setObjectAccessor(blockLevel, 17, 29, JobManager::ArchiveIndexParam::kTag, 0xd96c77);
  const CZuError result = RunJob(request);
  ASSERT_TRUE(result.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22) << result.AsString();
  EXPECT_NE(result.AsString().find("Failed the jobId since quota is exceeded"), std::string::npos)
      << result.AsString();
  EXPECT_TRUE(Logged("Quota check failed with error ["));
  const std::vector<Sent> sent = SentMessages();
  // Fatal, since the loop below derives the expected engine type from the position: entry 0 is
  // engine 1 and entry 1 is engine 2.
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    EXPECT_EQ(s.engineType, static_cast<int>(i) + 1);
    EXPECT_EQ(s.key.first, "bs");
    EXPECT_EQ(s.key.second, "bs");
    ASSERT_EQ(s.message.getTagID(), kFailJobTag);
    EXPECT_EQ(s.message.getint64(1, kFailJobTag, 0xabf829), 2);
    EXPECT_EQ(s.message.getint64(2, kFailJobTag, 0x9a9b8), kJob);
    // The flag word that the block-level option set above produces, carried over into the notice.
    EXPECT_EQ(s.message.getint64(3, kFailJobTag, 0x53c81c), 0x40);
    EXPECT_EQ(s.message.getstring(4, 4, kFailJobTag, 0xb035e9), "bs");
    EXPECT_EQ(s.message.getstring(5, 8, kFailJobTag, 0x2b2c07), "bs");
    EXPECT_EQ(s.message.getint64(12, kFailJobTag, 0xad84fb), 33);
  }
  const std::vector<std::string> journal = Journal();
  // The notices come on top of failing the job at the job manager, which leaves the same journal
  // line as in the direct check.
  EXPECT_TRUE(HasLine(journal, "status status=2 for=2 ")) << ::testing::PrintToString(journal);
}

// The job fails just the same; only the notices are absent, as there is no engine to address. The
// empty list is meaningful because SetUp cleared what earlier tests sent.
TEST_F(QuotaPhaseTest, NoFailureNoticeGoesOutWhenTheRequestListsNoIndexServer) {
  server_.Then({SizeAnswer({5000000}), BrowseAnswer(5)});
  JobManager::ArchiveIndexParam request = JobRequest({});
  const CZuError result = RunJob(request);
  ASSERT_TRUE(result.IsError());
  EXPECT_TRUE(Logged("Quota check failed with error ["));
  EXPECT_TRUE(SentMessages().empty());
}

}  // namespace
