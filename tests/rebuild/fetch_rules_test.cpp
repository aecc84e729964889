// Rules of the fetch road that need no peer: the names a request may
// carry, the throttle mark, the merge of a job's two log parts and the log
// ranges a push accepts.
#include <gtest/gtest.h>

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/restore_files.h"
#include "fetch/log_fetcher.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "testsupport/site_fixture.h"

namespace {

namespace fs = std::filesystem;
// Field access passes the tag of the message type it works on, so the fields of a JobCommit go
// with kCommitTag and those of its list entries with kCountTag.
constexpr uint32_t kReqTag = Indexing::FetchLogsAndPushReq::kTag;
constexpr uint32_t kCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
constexpr uint32_t kRangeTag = Indexing::StreamLogRange::kTag;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// compare or search.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FetchRulesTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    EvDebug::SetDebugLevel(0);
    // A fatal failure here ends the set-up, and gtest then skips the test body.
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
  }
  // A database folder with a job-commit file listing streams (three levels
  // each) of one log.
  void WriteDbFolder(const std::string& dir, const std::vector<std::vector<std::string>>& streams) {
    std::vector<WQMessageBase> entries;
    for (const auto& levels : streams) {
      Indexing::StreamFilesCount entry;
      entry.setstring(1, 1, levels[0], kCountTag, 0xbf78bb);
      entry.setstring(2, 5, levels[1], kCountTag, 0x532ea0);
      entry.setstring(3, 9, levels[2], kCountTag, 0x3bdaf8);
      entry.setint64(4, 13, 1, kCountTag, 0x66291);
      entries.push_back(entry);
      const fs::path folder = fs::path(dir) / levels[0] / levels[1] / levels[2];
      // A stream that would land outside dir is listed in the commit file but gets no folder. With
      // dir Root()/first/db1, the levels "..", "..", "escaped" normalise to Root()/escaped, and an
      // absolute second level such as "/tmp" replaces the path before it. Without this check the
      // helper would itself create the folder whose absence the merge test asserts.
      if (folder.lexically_normal().string().rfind(fs::path(dir).lexically_normal().string(), 0) == 0) {
        fs::create_directories(folder);
        // The log's text is its first level, so a copied file shows which stream it came from.
        std::ofstream(folder / "ActionLog_1.al") << levels[0];
      }
    }
    Indexing::JobCommit commit;
    commit.setlistobject(1, 1, &entries, kCommitTag, 0x236ce4);
    std::string xml;
    ASSERT_EQ(commit.serialize(xml, false), 0);
    // Needed even after the loop, which creates no folder when the list is empty or its streams
    // all lead outside dir.
    fs::create_directories(dir);
    std::ofstream(dir + "/JobCommit.xml") << xml;
  }
  // Counts the entries listed in the commit file, not the folders on disk, so tests check copied
  // logs separately.
  int Streams(const std::string& dir) {
    Indexing::JobCommit commit;
    EXPECT_EQ(commit.unserialize(Read(dir + "/JobCommit.xml")), 0);
    return static_cast<int>(commit.getlistobject(1, 1, kCommitTag, 0x236ce4, true).size());
  }

  // gtest builds a new fixture object for each test, so tasks added to this fetcher do not reach
  // the next one. It is constructed before SetUp runs.
  I2::LogFetcher fetcher;
};

TEST_F(FetchRulesTest, NamesThatAreNotSafePathNamesAreRefusedWith1001) {
  struct Case {
    std::string group, name, client;
    bool trimmed = false;  // the name is cut at its last '-'
  };
  const Case cases[] = {
      {"..", "db1", "c"}, {"bs1", "..", "c"}, {"a/b", "db1", "c"}, {"bs1", "/etc", "c"},
      {"", "db1", "c"},   {"bs1", "", "c"},   {"bs1", "db1", ""},  {"bs1", "db1", "../x"},
      {"bs1", "db1", "a/b"},
      // Whole names that only the cut makes unsafe.
      {"bs1", "..-x", "c", true}, {"bs1", "-x", "c", true}, {"bs1", ".-x", "c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group + ":" + c.name + " client " + c.client);
    Indexing::FetchLogsAndPushReq request;
    request.setstring(1, 1, c.name, kReqTag, 0x2e8c29);
    request.setstring(5, 11, c.group, kReqTag, 0x4818a1);
    request.setstring(8, 17, c.client, kReqTag, 0xb304f6);
    // With the cut asked for, "..-x" becomes "..", "-x" becomes the empty string and ".-x" becomes
    // ".", so the check has to look at the name after the cut.
    if (c.trimmed) request.setint64(14, 29, 1, kReqTag, 0xbcc981);
    CZuError err = fetcher.HandleFetchLogsReq(request);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1001) << err.AsString();
    // A refused request must also leave the count of rebuilds at zero, not just return the error.
    EXPECT_EQ(fetcher.GetReconCount(), 0u);
  }
}

TEST_F(FetchRulesTest, TheThrottleMarkTakesItsDefaultWhenUnsetZeroOrNegative) {
  // The unset case has to come first: a value written by a later pass stays in the registry for
  // the passes after it.
  const std::pair<const char*, int> cases[] = {{nullptr, 10}, {"0", 10}, {"-3", 10}, {"4", 4}};
  for (const auto& [setting, mark] : cases) {
    SCOPED_TRACE(setting != nullptr ? setting : "unset");
    if (setting != nullptr) SetRegistry("Indexing", "LOGMANAGER_ACTION_LOG_RESTORE_HIGH_WATERMARK", setting);
    // Built after the setting is written, because the fixture's own fetcher already exists by then
    // and would miss it if the mark were read at construction.
    I2::LogFetcher fresh;
    EXPECT_EQ(fresh.getHighWaterMarkForActionLogRestore(), mark);
  }
}

TEST_F(FetchRulesTest, AMergeCopiesTheMissingStreamsAndRewritesTheJobCommitFileWhole) {
  const std::string source = Root() + "/first/db1", target = Root() + "/second/db1";
  // Streams are told apart by all three levels: s2/p2/p3 is in both parts, while s3/p2/x and
  // s3/p2/p3 differ only in the last. The merged list therefore has 3 + 2 - 1 = 4 entries.
  WriteDbFolder(source, {{"s1", "p2", "p3"}, {"s2", "p2", "p3"}, {"s3", "p2", "x"}});
  WriteDbFolder(target, {{"s2", "p2", "p3"}, {"s3", "p2", "p3"}});
  ASSERT_FALSE(fetcher.MergeLogsDirectories(source, target).IsError());
  EXPECT_EQ(Streams(target), 4);
  EXPECT_EQ(Read(target + "/s1/p2/p3/ActionLog_1.al"), "s1");
  EXPECT_TRUE(fs::exists(target + "/s3/p2/x/ActionLog_1.al"));
  // No name starting with a dot may remain beside the commit file, as a temporary file left over
  // from the rewrite could. The iterator itself skips "." and "..".
  for (const auto& entry : fs::directory_iterator(target))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

TEST_F(FetchRulesTest, AMergeRefusesStreamLevelsThatLeaveTheFolderBeforeCopying) {
  // The good stream s1 stands before the bad one in both lists. A merge that checked each stream
  // just before copying it would already have copied s1, which the check on target/s1 below would
  // show.
  const std::vector<std::vector<std::string>> hostile[] = {
      {{"s1", "p2", "p3"}, {"..", "..", "escaped"}},
      {{"s1", "p2", "p3"}, {"s2", "/tmp", "p3"}},
  };
  for (const auto& streams : hostile) {
    const std::string source = Root() + "/first/db1", target = Root() + "/second/db1";
    // Both passes use the same two folders, so what the previous pass wrote has to go first.
    fs::remove_all(Root() + "/first");
    fs::remove_all(Root() + "/second");
    WriteDbFolder(source, streams);
    WriteDbFolder(target, {{"s9", "p2", "p3"}});
    const std::string before = Read(target + "/JobCommit.xml");
    CZuError err = fetcher.MergeLogsDirectories(source, target);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
    EXPECT_FALSE(fs::exists(target + "/s1"));
    EXPECT_FALSE(fs::exists(Root() + "/escaped"));
    EXPECT_EQ(Read(target + "/JobCommit.xml"), before);
  }
}

TEST_F(FetchRulesTest, APushRefusesRangesThatDoNotReadBeforeAnythingIsSent) {
  I2::LogFetchAndPushTask_t task;
  task.dbName = "db1";
  task.dbGroup = "bs1";
  task.serverGuid = "server";
  task.ownerThread = static_cast<uint64_t>(pthread_self());
  ASSERT_FALSE(fetcher.AddNewFetchLogsTask("bs1:db1", task).IsError());
  // A stream id is three levels joined by '*'. The second id splits, but its first level is "..".
  // The other cases have a good id and a bad file name: a number that is not one, 4294967296,
  // which is one more than an unsigned 32-bit value can hold, and a name with a directory in it.
  const std::vector<std::string> cases[] = {
      {"s1#p2#p3", "ActionLog_1.al", "ActionLog_2.al"},  // an id that does not split
      {"..*p2*p3", "ActionLog_1.al", "ActionLog_2.al"},
      {"s1*p2*p3", "ActionLog_x.al", "ActionLog_2.al"},
      {"s1*p2*p3", "ActionLog_1.al", "ActionLog_4294967296.al"},
      {"s1*p2*p3", "../ActionLog_1.al", "ActionLog_2.al"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1] + " " + c[2]);
    Indexing::StreamLogRange range;
    range.setstring(1, 1, c[0], kRangeTag, 0xd54f80);
    range.setstring(2, 5, c[1], kRangeTag, 0x7c7382);
    range.setstring(3, 9, c[2], kRangeTag, 0x963069);
    I2::JobInfo_t job(5, 0, 1, false, "g", {range}, false);
    bool ours = true;
    CZuError err = fetcher.PushLogsForPlayback("bs1:db1", ClientName(), 0, "bs1", "db1", 1, job,
                                               "server", ours, 1, true);
    EXPECT_TRUE(err.IsError());
    // The text is checked too, since a push can fail for other reasons and the error alone would
    // not show that the range was refused.
    EXPECT_NE(err.AsString().find("Invalid log range"), std::string::npos) << err.AsString();
  }
}

// The index upgrade of an old-kind job runs once per (application, level,
// cycle), on the largest archive file of that cycle in the request: ids
// are unsigned 32-bit, so one above 2^31 is the largest.
TEST_F(FetchRulesTest, TheUpgradeTakesTheCyclesLargestArchiveFileAsUnsigned) {
  const std::string dir = Root() + "/install/DataMover";
  fs::create_directories(dir);
  fs::create_symlink(LM_SIM_CREATEINDEX, dir + "/createIndex");
  std::ofstream(dir + "/createIndex.exit") << "0";
  constexpr uint32_t kJobTag = Indexing::JobArchFileInfo::kTag;
  std::vector<WQMessageBase> jobs;
  // The largest id is in the middle, so taking the first or the last job fails the test. The jobs
  // differ only in job id and archive file, which puts them in one group.
  for (const auto& [jobId, afile] : std::vector<std::pair<int64_t, uint32_t>>{
           {1, 7u}, {2, 0x80000007u}, {3, 9u}}) {
    Indexing::JobArchFileInfo job;
    job.setint64(1, 1, 1, kJobTag, 0x10e449);
    job.setint64(2, 2, jobId, kJobTag, 0x9a9b8);
    job.setint64(3, 3, afile, kJobTag, 0xa9ef78);
    job.setstring(7, 7, "OldKind", kJobTag, 0xee39a8);
    job.setstring(8, 11, "app-guid", kJobTag, 0xa7102a);
    jobs.push_back(job);
  }
  I2::RestoreJobsInfo_t context;
  // The context keeps a pointer to this vector, so the vector has to outlive the restore call.
  context.jobs = &jobs;
  context.clientName = ClientName();
  context.dbGroup = "bs1";
  context.dbName = "db1";
  TXRestoreFiles restore;
  bool restoreOpen = false, jobFailed = false;
  int finalizeResult = 1;
  std::string jobLogDir;
  ASSERT_FALSE(fetcher
                   .RestoreActionLogs(context, restore, 0, restoreOpen, jobFailed, finalizeResult,
                                      jobLogDir, 0)
                   .IsError());
  // 0x80000007 is 2147483655 unsigned, but -2147483641 as a signed 32-bit value, in which case 9
  // would win. The newlines around the number make the match cover the whole argument.
  EXPECT_NE(Read(dir + "/createIndex.args").find("-afileId\n2147483655\n"), std::string::npos)
      << Read(dir + "/createIndex.args");
}

// The playback-done notice's own lines: a task left waiting for a job
// still fetched says so, and a notice for a job other than the one in
// playback is reported as unexpected and ends the notice.
TEST_F(FetchRulesTest, APlaybackDoneSaysWhenTheTaskWaitsAndWhenTheJobIsUnexpected) {
  I2::LogFetchAndPushTask_t task;
  task.dbName = "db1";
  task.dbGroup = "bs1";
  task.serverGuid = "server";
  task.ownerThread = static_cast<uint64_t>(pthread_self());
  for (uint64_t job : {1, 2, 3})
    task.fetchQueue.emplace_back(job, 0, 1, job != 3, "g", std::vector<Indexing::StreamLogRange>{}, false);
  ASSERT_FALSE(fetcher.AddNewFetchLogsTask("bs1:db1", task).IsError());
  I2::JobInfo_t push;
  bool ours = true;
  // Puts job 1 in playback, which the notices below depend on: it makes job 1 the expected one and
  // job 3 the unexpected one.
  ASSERT_FALSE(fetcher.AddReadyToPushJobToTask("bs1:db1", push, "server", 1, 0, ours, false).IsError());
  ASSERT_EQ(push.jobId, 1u);
  // Neither notice returns an error, not even the unexpected one, so the tests tell them apart by
  // the log lines.
  auto done = [&](uint64_t jobId) {
    constexpr uint32_t kDoneTag = Indexing::JobPlaybackDone::kTag;
    Indexing::JobPlaybackDone message;
    message.setint64(1, 1, static_cast<int64_t>(jobId), kDoneTag, 0x9a9b8);
    message.setstring(3, 3, "db1", kDoneTag, 0x2e8c29);
    message.setstring(4, 7, "bs1", kDoneTag, 0x4818a1);
    EXPECT_FALSE(fetcher.HandlePlayBackComplete(message).IsError());
  };
  const std::string log = MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log";
  // Sent while job 1 is still in playback. It must leave the task as it was, or the notice for job
  // 1 that follows would not be accepted.
  done(3);
  EXPECT_NE(Read(log).find(" Unexpected job received for DB [db1]. Exiting"), std::string::npos);
  done(1);
  EXPECT_NE(Read(log).find("No job is ready to be pushed for DB [db1], will push when restore is complete"),
            std::string::npos)
      << Read(log);
  I2::LogFetchAndPushTask_t left;
  ASSERT_TRUE(fetcher.PeekTask("bs1:db1", left));
  // Job 2 is still in the fetch queue, so the task is marked for the push to happen once its
  // restore is complete.
  EXPECT_TRUE(left.pushWhenReady);
  ASSERT_EQ(left.fetchQueue.size(), 1u);
  EXPECT_EQ(left.fetchQueue.front().jobId, 2u);
}

}  // namespace
