// Live-update transactions end to end: the real host (lm-host with the
// service library), the simulated index server and lm-sim-live-client on
// loopback. The site's clock runs a hundred times fast; real-time waits
// only guard a hung test. The index server's journal (live.log) tells what
// reached it, in which order and with which flags.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/string_util.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

namespace {

constexpr std::chrono::milliseconds kGuard{90000};
constexpr std::chrono::milliseconds kNap{20};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

// One line of the index server's journal.
struct Entry {
  std::string kind;  // "update" or "uptodate"
  std::string db;
  long long id = 0;
  std::string flags;
};

class LiveHostTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    EvDebug::SetDebugLevel(0);
    SetRegistry("Platform", "TimeScale", "0.01");
    SetRegistry("Platform", "DebugLevel", "1");
    SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
    SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
  }
  void TearDown() override {
    for (size_t i = children_.size(); i-- > 0;) StopChild(static_cast<int>(i), SIGTERM);
    SiteFixture::TearDown();
  }

  int StartChild(const std::vector<std::string>& argv, const std::string& ready) {
    children_.push_back(std::make_unique<testsupport::ChildProcess>());
    const int i = static_cast<int>(children_.size()) - 1;
    std::string error, line;
    const std::string err = Root() + "/child" + std::to_string(i) + ".err";
    if (!children_[i]->Start(argv, err, error)) {
      ADD_FAILURE() << error;
      return -1;
    }
    if (!children_[i]->WaitForLine(ready, line, kGuard)) {
      ADD_FAILURE() << argv[0] << " not ready: " << ReadAll(err);
      return -1;
    }
    return i;
  }
  void StopChild(int i, int signal) {
    if (i < 0 || children_[static_cast<size_t>(i)] == nullptr) return;
    kill(children_[i]->Pid(), signal);
    int status = 0;
    EXPECT_TRUE(children_[i]->WaitForExit(status, kGuard));
    children_[i].reset();
  }
  int StartHost() {
    return StartChild({LM_HOST_PROGRAM, "--site", Root(), "--client", ClientName(), "--service",
                       "LogManager_1"},
                      "lm-host ready");
  }
  int StartIndexServer(bool hold = false) {
    std::vector<std::string> argv{LM_SIM_INDEX_SERVER, "--site", Root(), "--client", ClientName(),
                                  "--serve", "bs:*"};
    if (hold) argv.push_back("--hold-completions");
    return StartChild(argv, "lm-sim-index-server ready");
  }
  // Runs lm-sim-live-client to its end; its stdout lines.
  std::vector<std::string> Client(const std::vector<std::string>& words) {
    std::vector<std::string> argv{LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient",
                                  "--lm", ClientName()};
    argv.insert(argv.end(), words.begin(), words.end());
    testsupport::ChildProcess child;
    std::string error;
    EXPECT_TRUE(child.Start(argv, Root() + "/client.err", error)) << error;
    int status = -1;
    EXPECT_TRUE(child.WaitForExit(status, kGuard)) << "the live client did not end";
    EXPECT_EQ(status, 0) << ReadAll(Root() + "/client.err");
    return child.Lines();
  }
  std::string Journal() const { return MachineDir() + "/IndexServer/live.log"; }
  std::vector<Entry> Entries() const {
    std::vector<Entry> entries;
    std::stringstream in(ReadAll(Journal()));
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string> f = Fields(line);
      if (f.size() >= 4 && f[0] == "uptodate") entries.push_back({f[0], f[3], 0, ""});
      if (f.size() >= 8 && f[0] == "update") entries.push_back({f[0], f[3], std::stoll(f[4]), f[7]});
    }
    return entries;
  }
  // Waits until db's journal shows an up-to-date notice after update last.
  void AwaitUpToDate(const std::string& db, long long last) {
    testsupport::WaitUntil(
        [&] {
          const std::vector<Entry> entries = Entries();
          bool sawLast = false;
          for (const Entry& e : entries) {
            if (e.db != db) continue;
            if (e.kind == "update" && e.id == last) sawLast = true;
            if (e.kind == "uptodate" && sawLast) return true;
          }
          return false;
        },
        kGuard, "the up-to-date notice of " + db + " after " + std::to_string(last), kNap);
  }
  // The ids of db's updates as they arrived, flags appended ("3!twice").
  std::vector<std::string> Arrived(const std::string& db) const {
    std::vector<std::string> ids;
    for (const Entry& e : Entries())
      if (e.kind == "update" && e.db == db)
        ids.push_back(std::to_string(e.id) + (e.flags == "-" ? "" : "!" + e.flags));
    return ids;
  }
  void Release(int completions) {
    const std::string path = MachineDir() + "/IndexServer/release-completions";
    std::filesystem::create_directories(MachineDir() + "/IndexServer");
    {
      std::ofstream out(path + ".tmp");
      out << completions;
    }
    std::filesystem::rename(path + ".tmp", path);
  }
  static std::vector<std::string> Ids(long long first, long long last) {
    std::vector<std::string> ids;
    for (long long i = first; i <= last; ++i) ids.push_back(std::to_string(i));
    return ids;
  }

  std::vector<std::unique_ptr<testsupport::ChildProcess>> children_;
};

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
  ASSERT_GE(StartIndexServer(true), 0);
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
  SetRegistry("Indexing", "LIVE_UPDATE_RESEND_SECS", "60");  // 0.6 s here
  ASSERT_GE(StartIndexServer(true), 0);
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
  StopChild(host, SIGKILL);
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
  ASSERT_GE(StartIndexServer(true), 0);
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
