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

#include "fetch/log_fetcher.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "testsupport/site_fixture.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kReqTag = Indexing::FetchLogsAndPushReq::kTag;
constexpr uint32_t kCommitTag = Indexing::JobCommit::kTag;
constexpr uint32_t kCountTag = Indexing::StreamFilesCount::kTag;
constexpr uint32_t kRangeTag = Indexing::StreamLogRange::kTag;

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
      if (folder.lexically_normal().string().rfind(fs::path(dir).lexically_normal().string(), 0) == 0) {
        fs::create_directories(folder);
        std::ofstream(folder / "ActionLog_1.al") << levels[0];
      }
    }
    Indexing::JobCommit commit;
    commit.setlistobject(1, 1, &entries, kCommitTag, 0x236ce4);
    std::string xml;
    ASSERT_EQ(commit.serialize(xml, false), 0);
    fs::create_directories(dir);
    std::ofstream(dir + "/JobCommit.xml") << xml;
  }
  int Streams(const std::string& dir) {
    Indexing::JobCommit commit;
    EXPECT_EQ(commit.unserialize(Read(dir + "/JobCommit.xml")), 0);
    return static_cast<int>(commit.getlistobject(1, 1, kCommitTag, 0x236ce4, true).size());
  }

  I2::LogFetcher fetcher;
};

TEST_F(FetchRulesTest, NamesThatAreNotSafePathNamesAreRefusedWith1001) {
  struct Case {
    std::string group, name, client;
  };
  const Case cases[] = {
      {"..", "db1", "c"}, {"bs1", "..", "c"}, {"a/b", "db1", "c"}, {"bs1", "/etc", "c"},
      {"", "db1", "c"},   {"bs1", "", "c"},   {"bs1", "db1", ""},  {"bs1", "db1", "../x"},
      {"bs1", "db1", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group + ":" + c.name + " client " + c.client);
    Indexing::FetchLogsAndPushReq request;
    request.setstring(1, 1, c.name, kReqTag, 0x2e8c29);
    request.setstring(5, 11, c.group, kReqTag, 0x4818a1);
    request.setstring(8, 17, c.client, kReqTag, 0xb304f6);
    CZuError err = fetcher.HandleFetchLogsReq(request);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1001) << err.AsString();
    EXPECT_EQ(fetcher.GetReconCount(), 0u);
  }
}

TEST_F(FetchRulesTest, TheThrottleMarkTakesItsDefaultWhenUnsetZeroOrNegative) {
  const std::pair<const char*, int> cases[] = {{nullptr, 10}, {"0", 10}, {"-3", 10}, {"4", 4}};
  for (const auto& [setting, mark] : cases) {
    SCOPED_TRACE(setting != nullptr ? setting : "unset");
    if (setting != nullptr) SetRegistry("Indexing", "LOGMANAGER_ACTION_LOG_RESTORE_HIGH_WATERMARK", setting);
    I2::LogFetcher fresh;
    EXPECT_EQ(fresh.getHighWaterMarkForActionLogRestore(), mark);
  }
}

TEST_F(FetchRulesTest, AMergeCopiesTheMissingStreamsAndRewritesTheJobCommitFileWhole) {
  const std::string source = Root() + "/first/db1", target = Root() + "/second/db1";
  WriteDbFolder(source, {{"s1", "p2", "p3"}, {"s2", "p2", "p3"}, {"s3", "p2", "x"}});
  WriteDbFolder(target, {{"s2", "p2", "p3"}, {"s3", "p2", "p3"}});
  ASSERT_FALSE(fetcher.MergeLogsDirectories(source, target).IsError());
  EXPECT_EQ(Streams(target), 4);
  EXPECT_EQ(Read(target + "/s1/p2/p3/ActionLog_1.al"), "s1");
  EXPECT_TRUE(fs::exists(target + "/s3/p2/x/ActionLog_1.al"));
  for (const auto& entry : fs::directory_iterator(target))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

TEST_F(FetchRulesTest, AMergeRefusesStreamLevelsThatLeaveTheFolderBeforeCopying) {
  const std::vector<std::vector<std::string>> hostile[] = {
      {{"s1", "p2", "p3"}, {"..", "..", "escaped"}},
      {{"s1", "p2", "p3"}, {"s2", "/tmp", "p3"}},
  };
  for (const auto& streams : hostile) {
    const std::string source = Root() + "/first/db1", target = Root() + "/second/db1";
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
    EXPECT_NE(err.AsString().find("Invalid log range"), std::string::npos) << err.AsString();
  }
}

}  // namespace
