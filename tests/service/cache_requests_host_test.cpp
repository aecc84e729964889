// The index-cache, session-clearing and analytics requests answered by the
// real service library in the real host (lm-host) on a test site: each
// request sent by a peer over loopback, answered from what the machines'
// index caches and the site store really hold; and the error texts of
// replies, which name no place in the build.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "indexclient/index_in_cache.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

namespace svctest {
namespace {

using std::chrono::milliseconds;

// Lays out a site on disk and in the site store, starts lm-host on it as a child process, and
// checks what comes back over a network session. Helpers prepare files, jobs and registry values,
// StartHost launches the program and connects, and Ask sends a request and takes the next reply,
// pairing the two by order alone. Because the service runs in another process, its work shows
// through reply fields and through its log file, which LogShows polls.
constexpr milliseconds kGuard = testsupport::kWaitGuard;
constexpr uint32_t kCheckTag = Indexing::CheckLogInCacheReq::kTag;
constexpr uint32_t kEntryTag = Indexing::JobArchFileInfo::kTag;
constexpr uint32_t kStatsReqTag = Indexing::GetIdxDbStatisticsReq::kTag;
constexpr uint32_t kStatsRespTag = Indexing::GetIdxDbStatisticsResp::kTag;
constexpr uint32_t kStatsTag = Indexing::IdxDbStatistics::kTag;
// The replies tested here carry their error text at position 1 under this one hash, so reading it
// from another reply type needs only a different tag.
constexpr uint32_t kErrorTextHash = 0xc4d208;
// Differs from the answers 0 and 1, so a reply in which the service never wrote the field can be
// told from one that says "not found".
constexpr int64_t kUnanswered = 7;  // the answer a request carries when sent

// What one check-log-in-cache request names.
struct Entry {
  // Tests override single fields with designated initialisers, which must follow declaration
  // order; moving a field here breaks such expressions as Entry{.jobId = 41, .appId = 91,
  // .dataMover = "dm2"}.
  int64_t jobId = 41;
  int64_t entryType = 0;
  int64_t hubgroupId = 2;
  int64_t appId = 90;
  int64_t timeStamp = 1700000000;
  std::string dataMover;  // host and client name of the data mover
};

class CacheRequestsHostTest : public testsupport::SiteFixture {
 protected:
  // Registry values go in before StartHost so that the host process finds them when it starts. The
  // store is opened here too, because tests record jobs and index servers before launching the
  // host.
  void SetUp() override {
    SiteFixture::SetUp();
    SetRegistry("Platform", "TimeScale", "0.01");
    SetRegistry("Platform", "DebugLevel", "1");
    SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store_).IsError());
  }
  // Runs in reverse order of setup: the session closes while the host still lives, the host has to
  // exit within the guard, and then the store and the site go. Stopping the host first would leave
  // the session without its peer.
  void TearDown() override {
    session_.reset();
    // The pid test matters because kill with 0 signals the caller's whole process group and with
    // -1 nearly every process it may signal. It also covers tests that failed before the host came
    // up.
    if (host_ != nullptr && host_->Pid() > 0) {
      kill(host_->Pid(), SIGTERM);
      int status = 0;
      EXPECT_TRUE(host_->WaitForExit(status, kGuard));
    }
    host_.reset();
    store_.reset();
    SiteFixture::TearDown();
  }

  // An ASSERT in a helper returns from the helper and not from the test, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a null session_.
  void StartHost() {
    host_ = std::make_unique<testsupport::ChildProcess>();
    std::string error, line;
    ASSERT_TRUE(host_->Start({LM_HOST_PROGRAM, "--site", Root(), "--client", ClientName(),
                              "--service", "LogManager_1"},
                             Root() + "/host-stderr.txt", error))
        << error;
    // Connecting waits for this line, since a started process need not be listening yet. If the
    // line does not come, the host's captured stderr is the message.
    ASSERT_TRUE(host_->WaitForLine("lm-host ready", line, kGuard)) << Read("host-stderr.txt");
    session_ = std::make_unique<CTxNetwork>();
    CZuError connected = session_->Connect(ClientName(), "LogManager", 30);
    ASSERT_FALSE(connected.IsError()) << connected.AsString();
  }

  // The message stays the caller's: tests pass stack objects and send the same one again. A fatal
  // failure here ends just this method, so Ask would still go on to Receive.
  void Send(WQMessageBase& message) {
    bool timedOut = false;
    CZuError sent = session_->SendXMLMessage(&message, 0, 30, timedOut);
    ASSERT_FALSE(sent.IsError() || timedOut) << sent.AsString();
  }
  // Uses EXPECT because ASSERT needs a void function. After a failure the result may be null,
  // which is why tests check the pointer before using it; the caller owns the reply.
  std::unique_ptr<WQMessageBase> Receive() {
    WQMessageBase* reply = nullptr;
    bool timedOut = false;
    CZuError got = session_->ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, timedOut);
    EXPECT_FALSE(got.IsError() || timedOut) << got.AsString();
    return std::unique_ptr<WQMessageBase>(reply);
  }
  // Takes whatever reply comes next on the session. A request that gets no reply must go through
  // Send, or this would wait for one and fail.
  std::unique_ptr<WQMessageBase> Ask(WQMessageBase& request) {
    Send(request);
    return Receive();
  }

  // A file that cannot be opened reads as an empty string, so the log can be polled before the
  // service has created it.
  std::string Read(const std::string& relative) const {
    CZuFile file;
    std::string text;
    if (!file.Open(Root() + "/" + relative, "r").IsError()) (void)file.ReadWholeFile(text);
    return text;
  }
  std::string ServiceLog() const { return Read("machines/" + ClientName() + "/logs/LogManager.log"); }
  // Polls the service log (short real-time naps, bounded by the guard).
  bool LogShows(const std::string& text) const {
    // Each poll reads the log from its beginning and consumes nothing, so a line left by an
    // earlier case also matches. Texts therefore need something of their own, such as the appid or
    // the job number.
    return testsupport::WaitUntil([&] { return ServiceLog().find(text) != std::string::npos; },
                                  kGuard, "the service log to show \"" + text + "\"",
                                  milliseconds(20));
  }

  // Makes the parent directories and replaces a file already there. The content is filler; tests
  // depend on the byte count, which the statistics and load metrics add up.
  static void WriteFile(const std::string& path, size_t bytes) {
    ASSERT_FALSE(CZuDirectory::Create(CZuPath::GetParent(path), true).IsError());
    CZuFile file;
    const std::string text(bytes, 'x');
    ASSERT_FALSE(file.Open(path, "w").IsError());
    ASSERT_FALSE(file.Write(text.data(), text.size(), nullptr).IsError());
  }
  std::string CacheOf(const std::string& client) const {
    return Root() + "/machines/" + client + "/IndexCache";
  }
  // Lays the index that entry names into client's cache.
  void LayIndex(const std::string& client, int cacheType, const Entry& e) {
    // The path comes from the library's own function, so the index lies where the service looks.
    // The job id has no part in it, and the three numbers must fit 32 bits to survive the casts;
    // the default time stamp does.
    WriteFile(I2::IndexCheckpointDir(CacheOf(client), cacheType, static_cast<uint32_t>(e.hubgroupId),
                                     static_cast<uint32_t>(e.appId),
                                     static_cast<uint32_t>(e.timeStamp)) +
                  "/index.db",
              64);
  }
  void AddMachine(const std::string& client) {
    WriteSiteFile("machines/" + client + "/registry.ini", "");
  }
  // The client stored here is what makes a machine a storage server of the job: with job 41
  // recorded for dm2, the service asks dm2 and leaves dm3 alone.
  void PutJob(uint64_t jobId, const std::string& dataMover, bool running = false) {
    SiteJob job;
    job.jobId = jobId;
    job.client = dataMover;
    job.backupSet = "bs1";
    job.running = running;
    ASSERT_FALSE(store_->PutJob(job).IsError());
  }

  // A job log directory of bs1 in this machine's cache with one database
  // whose job-commit file lists `listed` logs, `written` of them on disk.
  void LayJobLogs(uint64_t jobId, int listed, int written) {
    const std::string dbDir = CacheOf(ClientName()) + "/JobLogs/2/bs1/" + std::to_string(jobId) + "/db1";
    // The directories s1, c2 and c3 repeat the three strings set in the count message below.
    // Change one side alone and the listed logs no longer correspond to the files on disk.
    const std::string componentDir = dbDir + "/s1/c2/c3";
    ASSERT_FALSE(CZuDirectory::Create(componentDir, true).IsError());
    // Log numbers start at 1, and a shortfall is taken from the end: listed 3 with written 2
    // leaves logs 1 and 2 on disk and log 3 missing.
    for (int n = 1; n <= written; ++n)
      WriteFile(componentDir + "/" + I2::Utils::makeLogfileName(n), 100);
    constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
    Indexing::StreamFilesCount count;
    count.setstring(1, 1, "s1", kCountTag, 0xbf78bb);
    count.setstring(2, 5, "c2", kCountTag, 0x532ea0);
    count.setstring(3, 9, "c3", kCountTag, 0x3bdaf8);
    count.setint64(4, 13, listed, kCountTag, 0x66291);
    // The vector holds a copy of count, so its fields have to be set before this line; later
    // changes to count would not reach the file.
    std::vector<WQMessageBase> counts{count};
    Indexing::JobCommit commit;
    commit.setlistobject(1, 1, &counts, Indexing::JobCommit::kTag, 0x236ce4);
    CZuFile file;
    ASSERT_FALSE(file.Open(dbDir + "/" + I2::JOB_COMMIT_FILE, 0x242, 0707).IsError());
    ASSERT_TRUE(commit.dumpXmlToFile(&file));
  }

  // One message type serves two checks, and the field at position 4 chooses: 1 asks about an
  // index, 0 about a job's log directory. The answer travels in the request's own entry, which is
  // sent with kUnanswered in it.
  static std::unique_ptr<WQMessageBase> CheckRequest(const Entry& e, bool indexCheck) {
    auto request = std::make_unique<Indexing::CheckLogInCacheReq>();
    request->setstring(1, 1, "bs1", kCheckTag, 0x4818a1);
    request->setint64(4, 10, indexCheck ? 1 : 0, kCheckTag, 0xa04aeb);
    WQMessageBase* entry = request->getObjectAccessor(true, true, 3, 9, kCheckTag, 0x86dd5d,
                                                      Indexing::JobArchFileInfo::kModule,
                                                      Indexing::JobArchFileInfo::kNumber);
    entry->setint64(1, 1, e.hubgroupId, kEntryTag, 0x10e449);
    entry->setint64(2, 2, e.jobId, kEntryTag, 0x9a9b8);
    entry->setint64(4, 4, e.entryType, kEntryTag, 0xf14e57);
    entry->setint64(6, 6, e.timeStamp, kEntryTag, 0x9addd0);
    // The data mover's name goes into two fields, as host name and as client name. Log lines show
    // it doubled for that reason, as in dm2*dm2*0*0.
    entry->setstring(9, 15, e.dataMover, kEntryTag, 0xc29b18);
    entry->setstring(10, 19, e.dataMover, kEntryTag, 0x9b327b);
    entry->setint64(13, 25, e.appId, kEntryTag, 0x8b7f1c);
    entry->setint64(14, 26, kUnanswered, kEntryTag, 0x1215d);
    return request;
  }
  // The answer of a check-log-in-cache reply.
  static int64_t Answer(WQMessageBase& reply) {
    EXPECT_EQ(reply.getTagID(), kCheckTag) << reply.getTagName();
    // Passing false as the second argument, where CheckRequest passes true, looks the entry up
    // without adding it. A missing entry gives -1, which matches no expected answer, so the test
    // fails without dereferencing null.
    WQMessageBase* entry = reply.getObjectAccessor(true, false, 3, 9, kCheckTag, 0x86dd5d,
                                                   Indexing::JobArchFileInfo::kModule,
                                                   Indexing::JobArchFileInfo::kNumber);
    if (entry == nullptr) return -1;
    // Setters name a field by two numbers, 14 and 26 for this one, while getint64 takes the
    // second. The hash must be the one used in CheckRequest.
    return entry->getint64(26, kEntryTag, 0x1215d);
  }

  static std::unique_ptr<WQMessageBase> StatsRequest(const std::string& client,
                                                     const std::string& db) {
    auto request = std::make_unique<Indexing::GetIdxDbStatisticsReq>();
    request->setstring(1, 1, client, kStatsReqTag, 0xb304f6);
    request->setstring(2, 5, db, kStatsReqTag, 0x9f6a84);
    request->setstring(3, 9, "bs1", kStatsReqTag, 0xe8cdc9);
    return request;
  }
  // Null when the reply carries no statistics. The pointer leads into the reply, so it must not be
  // used once that reply is replaced; tests call this again after each new Ask.
  static WQMessageBase* Stats(WQMessageBase& reply) {
    return reply.getObjectAccessor(true, false, 2, 5, kStatsRespTag, 0x8ac49f,
                                   Indexing::IdxDbStatistics::kModule,
                                   Indexing::IdxDbStatistics::kNumber);
  }
  // Hashes the field name at run time, unlike the literal hashes elsewhere, so a misspelt name
  // shows up as a wrong value and not as a compile error.
  static int64_t Stat(WQMessageBase& stats, uint32_t index, const char* name) {
    return stats.getint64(index, kStatsTag, WQFieldNameHash(name));
  }

  // Members are destroyed in reverse order of declaration, session, host, store, which is the
  // order TearDown follows. Keep the two in step when adding one.
  std::unique_ptr<SiteStore> store_;
  std::unique_ptr<testsupport::ChildProcess> host_;
  std::unique_ptr<CTxNetwork> session_;
};

// Each laid index has its own appId, from 90 to 93, so it has its own path and its own log line,
// and no case can be satisfied by another's index. AppId 94 is laid nowhere.
TEST_F(CacheRequestsHostTest, IndexCheckLooksHereThenOnlyAtAStorageServerOfTheJob) {
  AddMachine("dm2");
  AddMachine("dm3");
  PutJob(41, "dm2");
  Entry here{.dataMover = "client1"};
  Entry onDm2{.jobId = 41, .appId = 91, .dataMover = "dm2"};
  Entry onDm3{.jobId = 41, .appId = 92, .dataMover = "dm3"};
  Entry typeSix{.entryType = 6, .appId = 93, .dataMover = "client1"};
  LayIndex("client1", 0, here);
  LayIndex("dm2", 0, onDm2);
  LayIndex("dm3", 0, onDm3);  // there, but dm3 is not a storage server of job 41
  // Laid in cache type 2 for entry type 6. The last case asks with type 6 for appId 90, which
  // exists in type 0 alone, and must get 0: the search does not fall back to the other cache type.
  LayIndex("client1", 2, typeSix);
  ASSERT_NO_FATAL_FAILURE(StartHost());

  // The expected log line tells where the search ended: a hit on this machine names plain client1,
  // while a hit or miss after the storage-server step names the doubled form.
  struct Case {
    const char* what;
    Entry entry;
    int64_t answer;
    const char* line;
  } cases[] = {
      {"on this machine", here, 1,
       "isIndexInCache found index on dataMover [client1]: hubgroupId [2], appid [90], "
       "timeStamp [1700000000]"},
      {"on the job's storage server", onDm2, 1,
       "isIndexInCache found index on dataMover [dm2*dm2*0*0]: hubgroupId [2], appid [91]"},
      {"on a machine the job did not reserve", onDm3, 0,
       "isIndexInCache unable to find requested index: returned [2] for dataMover [dm3*dm3*0*0]"},
      {"nowhere, naming this machine", Entry{.appId = 94, .dataMover = "client1"}, 0,
       "isIndexInCache unable to find requested index: returned [2] for dataMover "
       "[client1*client1*0*0], hubgroupId [2], appid [94]"},
      {"entry type 6 looks in cache type 2", typeSix, 1,
       "isIndexInCache found index on dataMover [client1]: hubgroupId [2], appid [93]"},
      {"entry type 6, index only in cache type 0", Entry{.entryType = 6, .dataMover = "client1"},
       0, "returned [2] for dataMover [client1*client1*0*0], hubgroupId [2], appid [90]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<WQMessageBase> reply = Ask(*CheckRequest(c.entry, true));
    ASSERT_NE(reply, nullptr);
    // An index that is not found must be answered with 0. Were the field left alone, 7 would come
    // back and this comparison would fail.
    EXPECT_EQ(Answer(*reply), c.answer);
    EXPECT_TRUE(LogShows(c.line)) << ServiceLog();
  }
  // Answer 0 alone could also mean that dm3 was asked and had nothing. This line shows that it was
  // passed over, although the index does lie in its cache.
  EXPECT_TRUE(LogShows("[dm3] is not a storage server of job [41]; it is not asked"));
}

// Unlike the index check, a failed log check writes no 0: the entry returns with the 7 it was sent
// with. Job 52 lists three logs and has two; job 53 has no directory.
TEST_F(CacheRequestsHostTest, LogCheckAnswersOneOnlyForACompleteJobLogDirectory) {
  LayJobLogs(51, 3, 3);
  LayJobLogs(52, 3, 2);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  struct Case {
    const char* what;
    int64_t jobId;
    int64_t answer;
  } cases[] = {{"complete", 51, 1}, {"a log missing", 52, kUnanswered}, {"absent", 53, kUnanswered}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<WQMessageBase> reply =
        Ask(*CheckRequest(Entry{.jobId = c.jobId, .dataMover = "client1"}, false));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Answer(*reply), c.answer);
  }
  // The reply of a failed log check looks just like the request, so the service log is where the
  // failure can be seen.
  EXPECT_TRUE(LogShows("Error  ")) << ServiceLog();
  // A request without its entry is sent back as it came.
  Indexing::CheckLogInCacheReq bare;
  std::unique_ptr<WQMessageBase> reply = Ask(bare);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->AsString(), bare.AsString());
}

// The expected numbers follow from what is laid: three files of 10 + 1000 + 24 = 1034 bytes, two
// jobs (61 and 62) with logs for db1, and one assigned index server.
TEST_F(CacheRequestsHostTest, StatisticsReflectTheDatabasesFilesUnlessTheIndexServerIsDisabled) {
  const std::string dbDir = CacheOf(ClientName()) + "/IdxDb/1/bs1/db1";
  WriteFile(dbDir + "/.dbInfo", 10);
  WriteFile(dbDir + "/data/part1", 1000);
  WriteFile(dbDir + "/data/part2", 24);
  LayJobLogs(61, 1, 1);
  LayJobLogs(62, 1, 1);
  SiteIndexServer server;
  server.backupSet = "bs1";
  server.dbName = "db1";
  server.serverClient = "idx1";
  ASSERT_FALSE(store_->AssignIndexServer(server).IsError());
  AddMachine("client2");
  // Disables the index server for client2 alone, so one running host can answer both the normal
  // and the refused query.
  SetRegistry("~Machines\\client2", "DISABLE_INDEX_SERVER", "1");
  ASSERT_NO_FATAL_FAILURE(StartHost());

  std::unique_ptr<WQMessageBase> reply = Ask(*StatsRequest(ClientName(), "db1"));
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->getTagID(), kStatsRespTag);
  EXPECT_EQ(reply->getstring(1, 1, kStatsRespTag, kErrorTextHash), "");
  // isSet goes by the first of a field's two numbers and getint64 by the second, so the 3 here and
  // the 6 at the end of the test are the same field, as the hash 0x5e8699 shows.
  EXPECT_FALSE(reply->isSet(3, kStatsRespTag, 0x5e8699));
  WQMessageBase* stats = Stats(*reply);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(Stat(*stats, 1, "dbFileCount"), 3);
  EXPECT_EQ(Stat(*stats, 2, "dbTotalBytes"), 1034);
  // The time depends on when the test ran, so it is merely required to be above zero.
  EXPECT_GT(Stat(*stats, 3, "dbLastModified"), 0);
  EXPECT_EQ(Stat(*stats, 4, "dbJobCount"), 2);
  EXPECT_EQ(Stat(*stats, 5, "dbIndexServers"), 1);

  // A file more is seen by the next query.
  WriteFile(dbDir + "/data/part3", 6);
  // Adding 6 bytes must move the total from 1034 to 1040, which rules out an answer kept from the
  // first query.
  reply = Ask(*StatsRequest(ClientName(), "db1"));
  ASSERT_NE(reply, nullptr);
  ASSERT_NE(Stats(*reply), nullptr);
  EXPECT_EQ(Stat(*Stats(*reply), 2, "dbTotalBytes"), 1040);

  // The name ".." would resolve to the directory above bs1, so it must be refused as invalid, with
  // a different text from a well-formed name that is merely absent.
  struct Case {
    const char* what;
    std::string client, db, errorText;
  } refusals[] = {
      {"absent database", ClientName(), "db9", "Index database [bs1:db9] is not in the index cache"},
      {"name leaving the index directory", ClientName(), "..", "Invalid index database [bs1:..]"},
      {"unknown client", "nobody", "db1", "Unknown client [nobody]"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    reply = Ask(*StatsRequest(c.client, c.db));
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(reply->getstring(1, 1, kStatsRespTag, kErrorTextHash).find(c.errorText),
              std::string::npos)
        << reply->AsString();
    // Accepts either form of refusal: no statistics object at all, or one in which the file count
    // was never set.
    EXPECT_EQ(Stats(*reply) == nullptr || !Stats(*reply)->isSet(1, kStatsTag, WQFieldNameHash("dbFileCount")), true);
  }

  reply = Ask(*StatsRequest("client2", "db1"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->getstring(1, 1, kStatsRespTag, kErrorTextHash), "Catalog Migration is running");
  // Here the field must be present with value 0, whereas the successful reply above leaves it
  // unset. Reading the value alone might not tell these apart, hence the separate isSet check.
  EXPECT_TRUE(reply->isSet(3, kStatsRespTag, 0x5e8699));
  EXPECT_EQ(reply->getint64(6, kStatsRespTag, 0x5e8699), 0);
  EXPECT_EQ(Stats(*reply), nullptr);
}

// The two databases of 100 and 50 bytes give the expected 150, and jobs 71 to 75 give five log
// directories; the running job 75 counts as a directory although the anomaly check passes over it.
TEST_F(CacheRequestsHostTest, LoadMetricsAndAnomalyCheckCountWhatTheCacheAndSiteHold) {
  WriteFile(CacheOf(ClientName()) + "/IdxDb/1/bs1/db1/.dbInfo", 100);
  WriteFile(CacheOf(ClientName()) + "/IdxDb/1/bs1/db2/.dbInfo", 50);
  LayJobLogs(71, 2, 2);
  LayJobLogs(72, 2, 2);
  LayJobLogs(73, 2, 2);
  // The finished jobs have 2, 2, 2 and 20 logs, so the median is 2 and job 74 is the single
  // anomaly expected below.
  LayJobLogs(74, 20, 20);  // far more logs than the set's other jobs
  LayJobLogs(75, 1, 1);    // still running: not judged
  PutJob(75, ClientName(), true);
  ASSERT_NO_FATAL_FAILURE(StartHost());

  // The anomaly check sends nothing: the next reply on the session is the
  // load metrics'.
  Indexing::AnomalyCheckReq anomalyCheck;
  Send(anomalyCheck);
  Indexing::CalculateLoadMetricsReq metrics;
  std::unique_ptr<WQMessageBase> reply = Ask(metrics);
  ASSERT_NE(reply, nullptr);
  // The tag is what proves that the anomaly check stayed silent: a reply to it would have arrived
  // first and been taken for this one.
  ASSERT_EQ(reply->getTagID(), Indexing::CalculateLoadMetricsResp::kTag) << reply->getTagName();
  EXPECT_EQ(reply->getstring(1, 1, reply->getTagID(), kErrorTextHash), "");
  EXPECT_TRUE(LogShows("Load metrics: index databases [2] of [150] bytes, job log directories [5]"))
      << ServiceLog();
  EXPECT_TRUE(LogShows("running jobs [1]")) << ServiceLog();
  EXPECT_TRUE(LogShows("Job [74] of backup set [bs1] has [20] action logs against a median of [2]"))
      << ServiceLog();
  EXPECT_TRUE(LogShows("Job statistics checked: [1] backup sets, [1] anomalies")) << ServiceLog();
  EXPECT_TRUE(LogShows("Anomaly check request processed successfully!"));

  // An index directory that cannot be read fails the computation, and the
  // reply says why.
  ASSERT_FALSE(CZuDirectory::Remove(CacheOf(ClientName()) + "/IdxDb/1", true, false).IsError());
  // A plain file where a directory belongs makes listing fail whatever rights the test runs with,
  // which removing permissions would not do for root.
  WriteFile(CacheOf(ClientName()) + "/IdxDb/1", 1);
  reply = Ask(metrics);
  ASSERT_NE(reply, nullptr);
  EXPECT_NE(reply->getstring(1, 1, reply->getTagID(), kErrorTextHash), "");
  EXPECT_TRUE(LogShows("Calculate load metrics failed. Error: [")) << ServiceLog();
}

// A failed request is answered with the code and cause of its error; where
// in the source it arose stays in the service's own log.
TEST_F(CacheRequestsHostTest, ReplyErrorTextsNameNoPlaceInTheBuild) {
  // Makes the load metrics case fail with "Not a directory", so the host has an error of the
  // operating system to report as well as its own refusals.
  WriteFile(CacheOf(ClientName()) + "/IdxDb/1", 1);  // an index directory that is a file
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const std::string sourceRoot = LM_SOURCE_ROOT;  // absolute, whatever the compiler was told

  constexpr uint32_t kCommitTag = Indexing::CommitItemsReq::kTag;
  Indexing::CommitItemsReq commit;  // of a stream that is not open
  commit.setint64(1, 1, 7, kCommitTag, 0x9a9b8);
  commit.setstring(2, 2, "s1", kCommitTag, 0xbf78bb);
  constexpr uint32_t kStreamsTag = Indexing::FetchValidStreamsReq::kTag;
  Indexing::FetchValidStreamsReq streams;  // naming a database outside the job's directory
  streams.setint64(1, 1, 7, kStreamsTag, 0x9a9b8);
  streams.setstring(4, 4, ClientName(), kStreamsTag, 0xb304f6);
  streams.setstring(5, 8, "bs1", kStreamsTag, 0xbeb2c4);
  streams.setstring(6, 12, "../db1", kStreamsTag, 0x2e8c29);
  std::unique_ptr<WQMessageBase> stats = StatsRequest(ClientName(), "db9");
  Indexing::CalculateLoadMetricsReq metrics;
  // Holds references, so the four request messages must outlive the loop; that is why the
  // statistics request is kept in a variable of its own.
  struct Case {
    const char* what;
    WQMessageBase& request;
    uint32_t replyTag;
    const char* cause;
  } cases[] = {
      {"commit items", commit, Indexing::CommitItemsAck::kTag, "Unable to find handler for JobId 7"},
      {"statistics", *stats, kStatsRespTag,
       "Index database [bs1:db9] is not in the index cache"},
      {"load metrics", metrics, Indexing::CalculateLoadMetricsResp::kTag, "Not a directory"},
      {"valid streams", streams, Indexing::FetchValidStreamsResp::kTag,
       "Refused database name [../db1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<WQMessageBase> reply = Ask(c.request);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->getTagID(), c.replyTag) << reply->getTagName();
    const std::string text = reply->getstring(1, 1, c.replyTag, kErrorTextHash);
    // The cause is required as well as the absence of places, since an empty error text would pass
    // the loop below.
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    for (const std::string& place : {sourceRoot, std::string(".cpp"), std::string("I2::"),
                                      std::string("\n")})
      EXPECT_EQ(text.find(place), std::string::npos) << "[" << place << "] in: " << text;
  }
  // The whole chain is in the service's log.
  EXPECT_TRUE(LogShows("Statistics of index database [db9] failed. Error: [")) << ServiceLog();
  // Gives the checks above their meaning: the source path does occur in the logged error, so its
  // absence from the replies is the result of leaving it out.
  EXPECT_NE(ServiceLog().find(sourceRoot), std::string::npos);
}

TEST_F(CacheRequestsHostTest, SessionClearingLogsWhatItClearedAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  constexpr uint32_t kTag = Indexing::ClearIndexServerSessionReq::kTag;
  Indexing::ClearIndexServerSessionReq sessionOnly;
  sessionOnly.setstring(1, 1, "bs1:db1", kTag, 0x2eee39);
  sessionOnly.setint64(2, 5, 1, kTag, 0x6fa717);
  Send(sessionOnly);
  // Starts as a copy and so keeps the field set at position 2. It then changes the name to db2 and
  // adds the field at position 3, the one that has the info cache cleared too.
  Indexing::ClearIndexServerSessionReq withInfo = sessionOnly;
  withInfo.setstring(1, 1, "bs1:db2", kTag, 0x2eee39);
  withInfo.setint64(3, 6, 1, kTag, 0x604809);
  Send(withInfo);
  EXPECT_TRUE(LogShows("Indexserver session cleared for Db [bs1:db1]")) << ServiceLog();
  EXPECT_TRUE(LogShows("Indexserver session cleared for Db [bs1:db2]")) << ServiceLog();
  EXPECT_TRUE(LogShows("Info cache cleared for index [bs1:db2]")) << ServiceLog();
  // Reads the log once, because LogShows would wait out the whole guard for a text that must not
  // appear. The db2 lines have been seen by then, and that request was sent after the db1 one.
  EXPECT_EQ(ServiceLog().find("Info cache cleared for index [bs1:db1]"), std::string::npos);
  // Nothing was sent back: the next reply is the load metrics'.
  Indexing::CalculateLoadMetricsReq metrics;
  std::unique_ptr<WQMessageBase> reply = Ask(metrics);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->getTagID(), Indexing::CalculateLoadMetricsResp::kTag) << reply->getTagName();
}

}  // namespace
}  // namespace svctest
