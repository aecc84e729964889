// Send-logs requests through the real host of clientA to lm-sim-requester on
// clientB: the listed jobs' log directories arrive as <set>.7z (a job missing
// from the cache restored from media first; a job in two archive files from
// its second part's directory, where both parts were merged; under the
// trimmed name the database's logs are looked for under the cut name), the archive
// tests clean, extracts byte for byte to A's cache and is gone at A; without
// fetching the cache is sent as it holds the jobs; requests of one archive
// path run one after the other; failures answer status 1 with their own
// flags, and names that could leave their folders are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "collect_fixture.h"
#include "testsupport/wait_until.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;

class SendLogsHostTest : public CollectFixture {
 protected:
  void SetUp() override {
    CollectFixture::SetUp();
    SetUpMedia();
  }
  // The name carries the set but not the database, so requests for two databases of one set meet
  // at the same path.
  std::string Archive() const { return backupSet_ + ".7z"; }
  // Where A packs the archive before sending it; after a request the tests expect nothing to be
  // left here.
  std::string ArchiveAtA() const { return Cache() + "/JobLogs/" + Archive(); }
  // Names of the direct entries, files and folders alike, in a set so that directory order does
  // not matter. A missing folder throws, which fails the test.
  static std::set<std::string> TopLevel(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  }
  // Every .7z file anywhere in the site.
  std::vector<std::string> Archives() const {
    std::vector<std::string> found;
    // extension() is the last suffix alone, so a name such as x.7z.tmp would not be counted.
    for (const auto& e : fs::recursive_directory_iterator(Root()))
      if (e.path().extension() == ".7z") found.push_back(e.path().string());
    return found;
  }
};

TEST_F(SendLogsHostTest, JobsFromTheCacheAndFromMediaAreSentAsOneArchive) {
  for (uint64_t job = 1; job <= 3; ++job) WriteJob(job);
  // Taken before the folder is deleted, to compare with what reaches B after the restore.
  const auto job2 = Tree(JobDir("2"));
  // The job must be on media before its folder is removed from the cache; from then on media holds
  // the only copy.
  const uint32_t afile = ArchiveJob(2, "IdxLogs_V1_2");
  fs::remove_all(JobDir("2"));
  StartHost();
  SendLogs order;
  // Jobs 1 and 3 need just their number because the cache has them; job 2 also names its media
  // entry and archive file for the restore.
  order.jobs = {{1}, {2, "IdxLogs_V1_2", afile}, {3}};
  const Requested done = Request(SendLogsRequest(order), Receive());
  ASSERT_NO_FATAL_FAILURE(ExpectArchiveDelivered(
      done, Archive(), ArchiveAtA(), {{"1", JobDir("1")}, {"2", JobDir("2")}, {"3", JobDir("3")}}));
  EXPECT_EQ(Attribute(done.Answer(0), "status"), "0") << done.Answer(0);
  EXPECT_EQ(Attribute(done.Answer(0), "databaseName"), "db1");
  EXPECT_EQ(Attribute(done.Answer(0), "flagsWord"), "");
  // Compared with the tree saved earlier, not with A's cache, which by now holds the restored
  // copy.
  EXPECT_EQ(Tree(AtB("out/2")), job2) << "job 2 came back from media as it was";
  EXPECT_EQ(TopLevel(AtB("out")), (std::set<std::string>{"1", "2", "3"}));
  const std::string log = ServiceLog();
  // Positions in the log stand for the order of events: the archive is named, job 2 restored, the
  // status message sent, then the file.
  const size_t restored = log.find("Starting Index restore for job [2]");
  const size_t named = log.find("Zip file name [" + Archive() + "]");
  const size_t announced = log.find("Successfully Sent Completion Message");
  const size_t sent = log.find("Successfully Sent Action Log Files");
  ASSERT_NE(named, std::string::npos) << log;
  EXPECT_EQ(log.find("Starting Index restore for job [1]"), std::string::npos);
  EXPECT_LT(named, restored);
  EXPECT_LT(restored, announced);
  EXPECT_LT(announced, sent);
  // find returns npos, the largest value, for a missing line. The comparisons above therefore fail
  // if an earlier line is missing, but would pass without this last one, so it needs a check of
  // its own.
  EXPECT_NE(sent, std::string::npos);
}

TEST_F(SendLogsHostTest, AJobInTwoArchiveFilesIsSentFromItsSecondPartWithBothParts) {
  const std::string first = WriteJob(4);
  // The first part goes to media before the second is written, so each archive file holds one
  // part.
  const uint32_t firstFile = ArchiveJob(4, "IdxLogs_V1_4a");
  // The second part was written under another directory name.
  const std::string second = WriteJob(4, "db1", "elsewhere", 3);
  const uint32_t secondFile = ArchiveJob(4, "IdxLogs_V1_4b", "elsewhere");
  // With both folders gone, the two parts can come from media alone.
  fs::remove_all(first);
  fs::remove_all(second);
  StartHost();
  // Under the trimmed name the logs of "db1-3" lie in "db1".
  SendLogs order;
  // Cutting the suffix turns db1-3 into db1, the name under which the logs were written and the
  // one the answer must carry.
  order.db = "db1-3";
  order.trimmed = 1;
  // Two archive file numbers mark a job in two parts. It is sent as 4_2, the job number with the
  // part, whatever folder name the second part had when archived.
  order.jobs = {{4, "IdxLogs_V1_4a", firstFile, secondFile}};
  const Requested done = Request(SendLogsRequest(order), Receive());
  ASSERT_NO_FATAL_FAILURE(
      ExpectArchiveDelivered(done, Archive(), ArchiveAtA(), {{"4_2", JobDir("4_2")}}));
  EXPECT_EQ(Attribute(done.Answer(0), "databaseName"), "db1") << done.Answer(0);
  // Neither a folder 4 for the first part nor the archived name elsewhere may show up beside it.
  EXPECT_EQ(TopLevel(AtB("out")), std::set<std::string>{"4_2"});
  EXPECT_EQ(TopLevel(AtB("out/4_2/db1")),
            (std::set<std::string>{"s1", "s2", "s3", "s4", "JobCommit.xml"}))
      << "both parts' streams";
}

TEST_F(SendLogsHostTest, WithoutFetchingTheCacheIsSentAsItHoldsTheJobs) {
  WriteJob(1);
  const std::string onMedia = WriteJob(2);
  const uint32_t afile = ArchiveJob(2, "IdxLogs_V1_2");
  fs::remove_all(onMedia);
  // A job in two parts whose second part holds only its own streams.
  WriteJob(3);
  // Written straight under the name the cache uses for a second part, next to the folder 3 of the
  // first.
  WriteJob(3, "db1", "3_2", 3);
  const auto secondPart = Tree(JobDir("3_2"));
  StartHost();
  // Only 1 asks for a restore. The value 2 shows that the switch is not read as merely zero or
  // non-zero.
  for (int64_t fetch : {0, 2}) {
    SCOPED_TRACE(fetch);
    // B's folders are emptied for each pass, so the names found below come from this request and
    // not from the one before.
    fs::remove_all(AtB("in"));
    fs::remove_all(AtB("out"));
    SendLogs order;
    order.fetch = fetch;
    // The second file number, 99, is enough to select 3_2 for job 3. This test archives nothing
    // under that number, and nothing has to be read from it as no restore is made. Job 2 is
    // missing from the cache and is left out without failing the request.
    order.jobs = {{1}, {2, "IdxLogs_V1_2", afile}, {3, "IdxLogs_V1_3", 0, 99}};
    const Requested done = Request(SendLogsRequest(order), Receive());
    ASSERT_NO_FATAL_FAILURE(ExpectArchiveDelivered(done, Archive(), ArchiveAtA(),
                                                   {{"1", JobDir("1")}, {"3_2", JobDir("3_2")}}));
    EXPECT_EQ(TopLevel(AtB("out")), (std::set<std::string>{"1", "3_2"}));
    EXPECT_FALSE(fs::exists(JobDir("2"))) << "nothing is restored";
    // Folder 3 lies beside it with the first part, yet its streams must not have been copied in.
    EXPECT_EQ(Tree(JobDir("3_2")), secondPart) << "nothing is merged";
  }
  // Looked for once after the loop, which covers both passes because they share one host.
  EXPECT_EQ(ServiceLog().find("Starting Index restore"), std::string::npos);
}

TEST_F(SendLogsHostTest, RequestsOfOneArchivePathRunOneAfterTheOther) {
  // db1 and db2 of one set on one client share <JobLogs>/<set>.7z; their
  // requests run at once on the reconstruction pool and both deliver their
  // own jobs (the wait itself is shown in send_logs_fetcher_test.cpp).
  for (uint64_t job = 1; job <= 3; ++job) {
    // Jobs 1 to 3 belong to db1 and 4 to 6 to db2, so a job in the wrong archive is recognised by
    // its number.
    WriteJob(job, "db1");
    WriteJob(job + 3, "db2");
    // 262144 bytes of noise per job, seeded with the job number, so the contents differ between
    // jobs and a mix-up would show in the tree comparison.
    std::ofstream(JobDir(std::to_string(job)) + "/db1/bulk", std::ios::binary)
        << Noise(256 << 10, static_cast<unsigned>(job));
    std::ofstream(JobDir(std::to_string(job + 3)) + "/db2/bulk", std::ios::binary)
        << Noise(256 << 10, static_cast<unsigned>(job + 3));
  }
  StartHost();
  SendLogs one;
  one.jobs = {{1}, {2}, {3}};
  SendLogs two;
  two.db = "db2";
  two.jobs = {{4}, {5}, {6}};
  // StartRequest returns without waiting for the answer, so both requests are under way before
  // either is finished. Each needs its own folders at B, since the two archives have the same file
  // name.
  auto first = StartRequest(SendLogsRequest(one), {"--into", AtB("in1"), "--extract", AtB("out1")});
  auto second =
      StartRequest(SendLogsRequest(two), {"--into", AtB("in2"), "--extract", AtB("out2")});
  const Requested done[] = {Finish(*first), Finish(*second)};
  const std::set<std::string> want[] = {{"1", "2", "3"}, {"4", "5", "6"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(done[i].status, 0) << ::testing::PrintToString(done[i].lines);
    EXPECT_EQ(Attribute(done[i].Answer(0), "status"), "0");
    const std::string out = AtB("out" + std::to_string(i + 1));
    EXPECT_EQ(TopLevel(out), want[i]) << "its own jobs only";
    for (const std::string& job : want[i]) EXPECT_EQ(Tree(out + "/" + job), Tree(JobDir(job)));
  }
  // The requester can be done before A has deleted its copy, so the deletion is waited for instead
  // of checked once.
  testsupport::WaitUntil([&] { return !fs::exists(ArchiveAtA()); }, testsupport::kWaitGuard,
                         "A to delete " + ArchiveAtA(), std::chrono::milliseconds(10));
}

TEST_F(SendLogsHostTest, FailuresAnswerStatusOneWithTheirOwnFlags) {
  WriteJob(1);
  // A file beside the client folders that must survive the requests with path-like names.
  fs::create_directories(Root() + "/outside");
  std::ofstream(Root() + "/outside/keep") << "keep";
  StartHost();
  struct Row {
    const char* what;
    SendLogs order;
    std::string flags;
    std::string logLine;
  };
  // Starts from an order for the cached job 1 and changes only what the row is about, so nothing
  // else in it should cause the failure.
  auto order = [](auto change) {
    SendLogs made;
    made.jobs = {{1}};
    change(made);
    return made;
  };
  // The flags are 4 when no log folder could be packed and 0 for the other failures, including a
  // failed restore after job 1 was found. The long destination is a slash and 1023 letters, one
  // byte over the limit. The database -1 is cut at its dash, which leaves an empty name.
  std::vector<Row> rows = {
      {"empty job list", order([](SendLogs& o) { o.jobs.clear(); }), "4",
       " No Action Log Files found in the cache, Failing the job"},
      {"jobs not in the cache", order([](SendLogs& o) { o.jobs = {{7}, {8}};
                                                o.fetch = 0; }), "4",
       " No Action Log Files found in the cache, Failing the job"},
      {"a job that cannot be restored",
       order([](SendLogs& o) { o.jobs = {{1}, {7, "IdxLogs_V1_7", 999}, {8}}; }), "0",
       "Failed to restore the files"},
      {"destination of 1024 bytes",
       order([](SendLogs& o) { o.destination = "/" + std::string(1023, 'd'); }), "0",
       "longer than 1023 bytes"},
      {"trimmed to nothing", order([](SendLogs& o) { o.db = "-1";
                                              o.trimmed = 1; }), "0",
       "Invalid DBGroup:DBName"},
  };
  // A parent reference, a separator, an absolute path and an empty name, each tried as group,
  // database and client, which adds twelve rows.
  for (const std::string& bad : {std::string(".."), std::string("a/b"), std::string("/etc"),
                                 std::string()}) {
    rows.push_back({"group", order([&](SendLogs& o) { o.group = bad; }),
                    "0", "Invalid DBGroup:DBName"});
    rows.push_back({"database", order([&](SendLogs& o) { o.db = bad; }), "0",
                    "Invalid DBGroup:DBName"});
    rows.push_back({"client", order([&](SendLogs& o) { o.client = bad; }), "0",
                    "Invalid client name"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Requested done = Request(SendLogsRequest(row.order), {});
    // The requester exits 0 because it got its answer; the failure of the request itself is in the
    // status attribute.
    ASSERT_EQ(done.status, 0) << ::testing::PrintToString(done.lines);
    EXPECT_EQ(Attribute(done.Answer(0), "status"), "1") << done.Answer(0);
    EXPECT_EQ(Attribute(done.Answer(0), "flagsWord"), row.flags) << done.Answer(0);
    // The answer can arrive before the line is in the log, so the log is polled.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return ServiceLog().find(row.logLine) != std::string::npos; },
        testsupport::kWaitGuard, row.logLine));
  }
  // Checked after all rows, so no failure, early or late, may leave an archive anywhere.
  EXPECT_TRUE(Archives().empty());
  EXPECT_EQ(Read(Root() + "/outside/keep"), "keep");
  // The cached logs of job 1 are only read for packing; failed requests must not remove them.
  EXPECT_TRUE(fs::exists(JobDir("1") + "/db1/JobCommit.xml"));
}

TEST_F(SendLogsHostTest, ARefusedTransferFollowsStatusZeroWithStatusOne) {
  WriteJob(1);
  StartHost();
  SendLogs order;
  order.jobs = {{1}};
  // Two answers are awaited because status 0 goes out before the file does, so a failed transfer
  // can only be reported by a second message.
  const Requested done =
      Request(SendLogsRequest(order), {"--into", AtB("in"), "--refuse", "--answers", "2"});
  ASSERT_EQ(done.status, 0) << ::testing::PrintToString(done.lines);
  EXPECT_EQ(Attribute(done.Answer(0), "status"), "0") << done.Answer(0);
  EXPECT_EQ(done.With("refused " + Archive()).size(), 1u);
  EXPECT_EQ(Attribute(done.Answer(1), "status"), "1") << done.Answer(1);
  // The flags are 0 and not 4, since the logs were found and packed and only the sending failed.
  EXPECT_EQ(Attribute(done.Answer(1), "flagsWord"), "0") << done.Answer(1);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ServiceLog().find("Send file failed!Error : [") != std::string::npos; },
      testsupport::kWaitGuard, "the failed transfer's line"));
  EXPECT_TRUE(Archives().empty()) << "the archive is deleted and its path free";
  // The same request again, this time accepted. It uses the same archive path, so it would be kept
  // waiting if the failed one still held it.
  EXPECT_EQ(Request(SendLogsRequest(order), {"--into", AtB("in")}).status, 0);
}

}  // namespace
}  // namespace collecttest
