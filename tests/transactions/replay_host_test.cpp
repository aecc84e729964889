// Replays end to end: the index server, restarted empty as after a rebuild,
// asks the real host to replay a database's stored transactions (a
// fetch-and-push request without jobs, lm-sim-index-server --replay); with
// --ask-missing it asks by itself for what it misses. Missing folders come
// back from media that lm-site live-logs-media wrote.
#include "live_host_fixture.h"
#include "foundation/site.h"

namespace transactions_test {
namespace {

class ReplayHostTest : public LiveHostFixture {
 protected:
  // Stores and delivers 50 transactions of bs:db in folders 1 (1..10),
  // 11 (11..20) and 21 (21..50): rollovers after 10 and 20.
  void StoreFifty() {
    EXPECT_EQ(Client({"update", "bs", "db", "--count", "10"}).size(), 10u);
    EXPECT_EQ(Client({"rollover", "bs", "db"}), std::vector<std::string>{"rollover bs db 10"});
    EXPECT_EQ(Client({"update", "bs", "db", "--count", "10"}).size(), 10u);
    EXPECT_EQ(Client({"rollover", "bs", "db"}), std::vector<std::string>{"rollover bs db 20"});
    EXPECT_EQ(Client({"update", "bs", "db", "--count", "30"}).size(), 30u);
    AwaitUpToDate("db", 50);
    EXPECT_EQ(Arrived("db"), Ids(1, 50));
  }
  // Restarts the index server empty, with a fresh journal.
  void RestartIndexServerEmpty(int& server, bool askMissing = false) {
    Stop(server, SIGTERM);
    std::filesystem::remove(Journal());
    std::vector<std::string> extra{"--empty"};
    if (askMissing) extra.push_back("--ask-missing");
    server = StartIndexServer(extra);
  }
  // lm-sim-index-server --replay as client (the index server by default).
  std::vector<std::string> AskReplay(const std::string& target, long long from,
                                     const std::string& client = "") {
    std::vector<std::string> lines;
    EXPECT_EQ(testsupport::RunTool({LM_SIM_INDEX_SERVER, "--site", Root(), "--client",
                                    client.empty() ? ClientName() : client, "--lm", ClientName(),
                                    "--replay", target, "--from", std::to_string(from)},
                                   Root() + "/replay.err", &lines, kGuard),
              0)
        << Read(Root() + "/replay.err");
    return lines;
  }
  std::string LiveLogs() {
    std::string dir;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetLiveLogsDir(ClientName(), dir).IsError());
    return dir;
  }

  int indexServer_ = -1;
};

TEST_F(ReplayHostTest, ARebuiltIndexGetsEveryStoredTransactionBackFromTheIdItAsks) {
  indexServer_ = StartIndexServer();
  ASSERT_GE(indexServer_, 0);
  ASSERT_GE(StartHost(), 0);
  StoreFifty();

  RestartIndexServerEmpty(indexServer_);
  ASSERT_GE(indexServer_, 0);
  EXPECT_EQ(AskReplay("bs:db", 1), std::vector<std::string>{"replay sent bs:db from 1"});
  AwaitUpToDate("db", 50);
  ASSERT_EQ(Arrived("db"), Ids(1, 50)) << "in order, one in flight, nothing flagged\n"
                                       << ServiceLog();

  EmptyJournal();
  EXPECT_EQ(AskReplay("bs:db", 51).size(), 1u);
  testsupport::WaitUntil([&] { return !Entries().empty(); }, kGuard, "the up-to-date notice", kNap);
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].kind, "uptodate");

  // Folder 11 on media, then gone here: the replay from 15 restores it.
  ASSERT_EQ(Site({"live-logs-media", Root(), "--client", ClientName(), "--backupset", "bs", "--db",
                  "db", "11"}),
            0)
      << Read(Root() + "/site.err");
  std::filesystem::remove_all(LiveLogs() + "/bs/db/11");
  RestartIndexServerEmpty(indexServer_);
  // The empty index counts from 0: ids up to 14 are taken as applied.
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  EXPECT_EQ(AskReplay("bs:db", 15).size(), 1u);
  testsupport::WaitUntil([&] { return Arrived("db").size() >= 1; }, kGuard, "transaction 15", kNap);
  EXPECT_EQ(Arrived("db").front(), "15!out-of-order");
  EXPECT_TRUE(std::filesystem::exists(LiveLogs() + "/bs/db/11/transactions.al"));

  // Nothing on media for db2: the replay goes on past what is gone, named.
  EXPECT_EQ(Client({"update", "bs", "db2", "--count", "10"}).size(), 10u);
  EXPECT_EQ(Client({"rollover", "bs", "db2"}), std::vector<std::string>{"rollover bs db2 10"});
  EXPECT_EQ(Client({"update", "bs", "db2", "--count", "5"}).size(), 5u);
  AwaitUpToDate("db2", 15);
  std::filesystem::remove_all(LiveLogs() + "/bs/db2/1");
  EmptyJournal();
  EXPECT_EQ(AskReplay("bs:db2", 3).size(), 1u);
  testsupport::WaitUntil([&] { return !Arrived("db2").empty(); }, kGuard, "db2's folder 11", kNap);
  EXPECT_EQ(Arrived("db2").front().substr(0, 2), "11") << Arrived("db2").front();
  EXPECT_NE(ServiceLog().find("Transactions [3] to [10] of db [bs:db2] are not readable"), std::string::npos);
}

TEST_F(ReplayHostTest, HostileReplaysQueueNothing) {
  indexServer_ = StartIndexServer();
  ASSERT_GE(indexServer_, 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "3"}).size(), 3u);
  AwaitUpToDate("db", 3);
  EmptyJournal();
  for (const char* target : {"bs:..", "../x:db", "a/b:db", "bs:a/b"})
    EXPECT_EQ(AskReplay(target, 1).size(), 1u) << target;
  // From a machine that is not the database's index server.
  ASSERT_FALSE(PlatformSite::Root().empty());
  EXPECT_EQ(AskReplay("bs:db", 1, "liveclient").size(), 1u);
  // Still serving, and nothing was replayed.
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 4"});
  AwaitUpToDate("db", 4);
  EXPECT_EQ(Arrived("db"), Ids(4, 4));
  EXPECT_FALSE(std::filesystem::exists(LiveLogs() + "/a"));
  EXPECT_FALSE(std::filesystem::exists(LiveLogs() + "/x"));
}

TEST_F(ReplayHostTest, AfterAKilledHostTheIndexServerAsksForWhatItMisses) {
  indexServer_ = StartIndexServer({"--ask-missing"});
  ASSERT_GE(indexServer_, 0);
  int host = StartHost();
  ASSERT_GE(host, 0);
  testsupport::ChildProcess burst;
  std::string error;
  ASSERT_TRUE(burst.Start({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "c1", "--lm",
                           ClientName(), "update", "bs", "db", "--count", "300"},
                          Root() + "/burst.err", error));
  std::string line;
  ASSERT_TRUE(burst.WaitForLine("update 5 40", line, kGuard));
  Stop(host, SIGKILL);
  int status = -1;
  ASSERT_TRUE(burst.WaitForExit(status, kGuard));
  ASSERT_GE(StartHost(), 0);
  const std::vector<std::string> after = Client({"update", "bs", "db"});
  ASSERT_EQ(after.size(), 1u);
  long long last = 0;
  ASSERT_EQ(std::sscanf(after[0].c_str(), "update 5 %lld", &last), 1) << after[0];
  AwaitUpToDate("db", last);
  // Every transaction applied once, in order; flags only on the ones set
  // aside (above the expected id) or ignored (below it).
  long long applied = 0;
  for (const Entry& e : Entries()) {
    if (e.kind != "update" || e.db != "db") continue;
    if (e.flags == "-") {
      EXPECT_EQ(e.id, applied + 1);
      applied = e.id;
    } else {
      EXPECT_TRUE((e.flags == "out-of-order" && e.id > applied + 1) ||
                  (e.flags == "twice" && e.id <= applied))
          << e.id << " " << e.flags;
    }
  }
  EXPECT_EQ(applied, last);
}

}  // namespace
}  // namespace transactions_test
