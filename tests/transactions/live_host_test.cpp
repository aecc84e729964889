// Live-update transactions end to end: the real host (lm-host with the
// service library), the simulated index server and lm-sim-live-client on
// loopback. The site's clock runs a hundred times fast; real-time waits
// only guard a hung test. The index server's journal (live.log) tells what
// reached it, in which order and with which flags.
#include <algorithm>

#include "live_host_fixture.h"
#include "testsupport/site_rows.h"

namespace transactions_test {
namespace {

using LiveHostTest = LiveHostFixture;

TEST_F(LiveHostTest, ABurstOverTwoDatabasesReachesTheIndexServerOnceInOrder) {
  ASSERT_GE(StartIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  // Two clients at once: 150 updates of db1, 140 updates and 10 erases of db2.
  testsupport::ChildProcess first;
  std::string error;
  ASSERT_TRUE(first.Start({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "c1", "--lm",
                           ClientName(), "update", "bs", "db1", "--count", "150"},
                          Root() + "/c1.err", error));
  const std::vector<std::string> second = Client({"update", "bs", "db2", "--count", "140"});
  std::vector<std::string> erases;
  for (int i = 0; i < 10; ++i) {
    const std::vector<std::string> line = Client({"erase", "bs", "db2", "/data/" + std::to_string(i)});
    erases.insert(erases.end(), line.begin(), line.end());
  }
  int status = -1;
  ASSERT_TRUE(first.WaitForExit(status, kGuard));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(first.Lines().size(), 150u);
  EXPECT_EQ(first.Lines().front(), "update 5 1");
  EXPECT_EQ(first.Lines().back(), "update 5 150");
  ASSERT_EQ(second.size(), 140u);
  EXPECT_EQ(second.back(), "update 5 140");
  EXPECT_EQ(erases.back(), "erase 5 150");

  AwaitUpToDate("db1", 150);
  AwaitUpToDate("db2", 150);
  EXPECT_EQ(Arrived("db1"), Ids(1, 150));
  EXPECT_EQ(Arrived("db2"), Ids(1, 150));
  // Never an up-to-date notice while a later transaction was stored.
  std::map<std::string, long long> last;
  for (const Entry& e : Entries()) {
    if (e.kind == "update") last[e.db] = e.id;
    if (e.kind == "uptodate") {
      EXPECT_LE(last[e.db], 150);
    }
  }
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  std::vector<SiteAuditRecord> audits;
  testsupport::WaitUntil(
      [&] { return !store->ListAuditRecords(audits).IsError() && audits.size() == 10; }, kGuard,
      "ten erase audits", kNap);
  EXPECT_EQ(audits.back().lines.size(), 3u);
}

TEST_F(LiveHostTest, HeldCompletionsReleaseEachTransactionOnce) {
  NeverResend();
  ASSERT_GE(StartHoldingIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "2"}), (std::vector<std::string>{"update 5 1", "update 5 2"}));
  testsupport::WaitUntil([&] { return Arrived("db").size() == 1; }, kGuard, "transaction 1", kNap);
  Release(1);
  testsupport::WaitUntil([&] { return Arrived("db").size() == 2; }, kGuard, "transaction 2", kNap);
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 3"});
  Release(3);
  AwaitUpToDate("db", 3);
  EXPECT_EQ(Arrived("db"), Ids(1, 3));
}

TEST_F(LiveHostTest, AnOverdueCompletionBringsTheTransactionAgainAppliedOnce) {
  SetRegistry("Indexing", "LIVE_UPDATE_RESEND_SECS", "60");  // the real-time floor here
  ASSERT_GE(StartHoldingIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 1"});
  testsupport::WaitUntil([&] { return Arrived("db").size() >= 2; }, kGuard, "transaction 1 sent again", kNap);
  Release(1);
  AwaitUpToDate("db", 1);
  const std::vector<std::string> arrived = Arrived("db");
  ASSERT_GE(arrived.size(), 2u);
  EXPECT_EQ(arrived[0], "1");
  for (size_t i = 1; i < arrived.size(); ++i) EXPECT_EQ(arrived[i], "1!twice");
}

// The index server applied update 2 and was killed before its committed id
// reached the site store (which still says 1) and before the completion
// went out: started again, it takes the resend as applied before, from its
// own journal, and does not apply it a second time. The resend is what
// brings 2 again, so resends stay on: 1 may go again too when its
// completion comes later than the limit on a loaded machine, and is then
// only acknowledged.
TEST_F(LiveHostTest, AnUpdateAppliedBeforeAKillIsNotAppliedAgainWhenTheStoreLags) {
  SetRegistry("Indexing", "LIVE_UPDATE_RESEND_SECS", "60");  // the real-time floor here
  const int server = StartHoldingIndexServer();
  ASSERT_GE(server, 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "2"}),
            (std::vector<std::string>{"update 5 1", "update 5 2"}));
  Release(1);
  const auto applied2 = [&] {
    const std::vector<std::string> arrived = Arrived("db");
    return std::find(arrived.begin(), arrived.end(), "2") != arrived.end();
  };
  testsupport::WaitUntil(applied2, kGuard, "transaction 2 applied", kNap);
  Stop(server, SIGKILL);
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->SetCommittedTransaction("bs", "db", 1, true).IsError());
  ASSERT_GE(StartIndexServer(), 0);
  AwaitUpToDate("db", 2);
  const std::vector<std::string> arrived = Arrived("db");
  const auto two = std::find(arrived.begin(), arrived.end(), "2");
  ASSERT_NE(two, arrived.end());
  ASSERT_NE(two + 1, arrived.end()) << "2 sent again after the restart";
  EXPECT_EQ(arrived.front(), "1");
  for (auto it = arrived.begin() + 1; it != two; ++it) EXPECT_EQ(*it, "1!twice");
  for (auto it = two + 1; it != arrived.end(); ++it) EXPECT_EQ(*it, "2!twice");
}

TEST_F(LiveHostTest, TransactionsStoredWhileTheIndexServerIsDownArriveInOrder) {
  ASSERT_GE(StartHost(), 0);
  // The server is assigned but not running: the first is stored and accepted.
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteIndexServer row;
  row.backupSet = "bs";
  row.dbName = "*";
  row.serverClient = ClientName();
  ASSERT_FALSE(store->AssignIndexServer(row).IsError());
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 1"});
  ASSERT_GE(StartIndexServer(), 0);
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 2"});
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 3"});
  AwaitUpToDate("db", 3);
  EXPECT_EQ(Arrived("db"), Ids(1, 3));
}

// Updates stored while their index server is down, then the host ends (its
// stop or a kill) and comes back with the index server up: they go at its
// start, with no new update, completion or replay to set them off.
TEST_F(LiveHostTest, TransactionsStoredBeforeTheHostsRestartGoAtItsStart) {
  const struct {
    const char* db;
    int signal;
  } cases[] = {{"stopped", SIGTERM}, {"killed", SIGKILL}};
  testsupport::AssignIndexServer("bs", "*", ClientName());
  for (const auto& c : cases) {
    const int host = StartHost();
    ASSERT_GE(host, 0);
    EXPECT_EQ(Client({"update", "bs", c.db, "--count", "3"}),
              (std::vector<std::string>{"update 5 1", "update 5 2", "update 5 3"}));
    Stop(host, c.signal);
    const int server = StartIndexServer();
    ASSERT_GE(server, 0);
    const int again = StartHost();
    ASSERT_GE(again, 0);
    AwaitUpToDate(c.db, 3);
    EXPECT_EQ(Arrived(c.db), Ids(1, 3)) << c.db;
    Stop(again);
    Stop(server);
  }
}

TEST_F(LiveHostTest, LatestIdAndRollover) {
  ASSERT_GE(StartIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"latest", "bs", "db"}), std::vector<std::string>{"latest 0"});
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "4"}).size(), 4u);
  EXPECT_EQ(Client({"latest", "bs", "db"}), std::vector<std::string>{"latest 4"});
  EXPECT_EQ(Client({"rollover", "bs", "db", "bs", "db", "bs", "unknown"}),
            (std::vector<std::string>{"rollover bs db 4", "rollover bs db -", "rollover bs unknown -"}));
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 5"});
  AwaitUpToDate("db", 5);
  EXPECT_EQ(Arrived("db"), Ids(1, 5));
  std::string liveLogs;
  ASSERT_FALSE(I2::IndexDirManager::Instance()->GetLiveLogsDir(ClientName(), liveLogs).IsError());
  EXPECT_TRUE(std::filesystem::is_directory(liveLogs + "/bs/db/5"));
  EXPECT_FALSE(std::filesystem::exists(liveLogs + "/bs/unknown"));
}

TEST_F(LiveHostTest, AHostKilledMidBurstGivesNoIdTwice) {
  ASSERT_GE(StartIndexServer(), 0);
  int host = StartHost();
  ASSERT_GE(host, 0);
  testsupport::ChildProcess burst;
  std::string error;
  ASSERT_TRUE(burst.Start({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "c1", "--lm",
                           ClientName(), "update", "bs", "db", "--count", "400"},
                          Root() + "/burst.err", error));
  std::string line;
  ASSERT_TRUE(burst.WaitForLine("update 5 20", line, kGuard));
  Stop(host, SIGKILL);
  int status = -1;
  ASSERT_TRUE(burst.WaitForExit(status, kGuard));
  const size_t answered = burst.Lines().size();
  ASSERT_GE(StartHost(), 0);
  const std::vector<std::string> after = Client({"update", "bs", "db", "--count", "3"});
  ASSERT_EQ(after.size(), 3u);
  long long next = 0;
  ASSERT_EQ(std::sscanf(after[0].c_str(), "update 5 %lld", &next), 1) << after[0];
  EXPECT_GT(next, static_cast<long long>(answered));
  AwaitUpToDate("db", next + 2);
  // Every id once, in order, with nothing flagged.
  const std::vector<std::string> arrived = Arrived("db");
  EXPECT_EQ(arrived, Ids(1, next + 2));
}

TEST_F(LiveHostTest, HostileRequestsAreRefusedAndNothingLeavesTheLiveLogsFolder) {
  NeverResend();
  ASSERT_GE(StartHoldingIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  for (const char* bs : {"..", "a/b", "/etc"})
    EXPECT_EQ(Client({"update", bs, "db"}), std::vector<std::string>{"update 3 0"}) << bs;
  EXPECT_EQ(Client({"update", "bs", ".."}), std::vector<std::string>{"update 3 0"});
  EXPECT_EQ(Client({"update", "bs", ""}), std::vector<std::string>{"update 3 0"});
  EXPECT_EQ(Client({"latest", "..", "db"}), std::vector<std::string>{"latest 0"});
  EXPECT_EQ(Client({"erase-bare"}), std::vector<std::string>{"erase 3 0"});
  // A completion of the transaction in flight from a machine that is not
  // the database's index server releases nothing.
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "2"}).size(), 2u);
  testsupport::WaitUntil([&] { return Arrived("db").size() == 1; }, kGuard, "transaction 1", kNap);
  EXPECT_EQ(Client({"complete", "bs", "db", "1"}), std::vector<std::string>{"complete sent"});
  EXPECT_EQ(Client({"latest", "bs", "db"}), std::vector<std::string>{"latest 2"});
  EXPECT_EQ(Arrived("db"), Ids(1, 1));
  Release(2);
  AwaitUpToDate("db", 2);
  EXPECT_EQ(Arrived("db"), Ids(1, 2));
  std::string liveLogs;
  ASSERT_FALSE(I2::IndexDirManager::Instance()->GetLiveLogsDir(ClientName(), liveLogs).IsError());
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(liveLogs)) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"bs"});
  EXPECT_FALSE(std::filesystem::exists(MachineDir() + "/IndexCache/a"));
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 3"}) << "still serving";
}

}  // namespace
}  // namespace transactions_test
