// The index-server session cache against a real simulated index server on
// loopback: sessions are found through the site store, reused when given
// back, re-opened after a clear, and every playback request sent on them is
// recorded by the server. A database is told apart by its pair (backup set,
// database), whatever ":" either part holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/site.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/idx_db_info_cache.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"

namespace {

constexpr std::chrono::seconds kHangGuard{30};

class SessionCacheTest : public testsupport::SiteFixture {
 protected:
  SessionCacheTest() : SiteFixture("logmgr1") {}

  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_FALSE(I2::Utils::DbToIdxSrvrSessionCache::Instance()->Initialize(ClientName()).IsError());
  }

  void TearDown() override {
    servers_.clear();
    SiteFixture::TearDown();
  }

  // Starts a simulated index server as machine client (idx1 unless named),
  // serving the given "<backup set>:<database>" texts for engine types 1
  // and 2.
  void StartIndexServer(const std::vector<std::string>& serves,
                        const std::string& client = "idx1") {
    std::vector<std::string> argv = {LM_SIM_INDEX_SERVER, "--site", Root(), "--client", client,
                                     "--engine", "1", "--engine", "2"};
    for (const std::string& db : serves) {
      argv.push_back("--serve");
      argv.push_back(db);
    }
    auto& server = servers_[client];
    server = std::make_unique<testsupport::ChildProcess>();
    std::string error, line;
    ASSERT_TRUE(server->Start(argv, Root() + "/" + client + ".stderr", error)) << error;
    ASSERT_TRUE(server->WaitForLine("lm-sim-index-server ready", line, kHangGuard));
  }

  // Assigns the index server of client to the pair (backupSet, dbName) for
  // engine type 1 in the site store, as the site does for any names.
  void AssignServer(const std::string& backupSet, const std::string& dbName,
                    const std::string& client) {
    std::shared_ptr<SiteStore> store;
    CZuError err = SiteStore::Shared(store);
    SiteIndexServer row;
    row.backupSet = backupSet;
    row.dbName = dbName;
    row.engineType = 1;
    row.serverClient = client;
    if (!err.IsError()) err = store->AssignIndexServer(row);
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }

  // Sends a playback request for path on a session of the cache.
  void PlayBack(const std::string& dbKey, int engine, const std::string& path) {
    CTxNetwork* session = nullptr;
    std::string serverName;
    CZuError err = Cache()->GetSession(dbKey, engine, session, serverName);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(serverName, "idx1");
    Send(session, serverName, path);
  }

  // The same for the pair (backupSet, dbName); the server that was reached.
  std::string PlayBack(const std::string& backupSet, const std::string& dbName, int engine,
                       const std::string& path) {
    CTxNetwork* session = nullptr;
    std::string serverName;
    CZuError err = Cache()->GetSession(backupSet, dbName, engine, session, serverName);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    if (err.IsError()) return "";
    Send(session, serverName, path);
    return serverName;
  }

  // Sends the playback request for path on session and gives it back.
  void Send(CTxNetwork* session, const std::string& serverName, const std::string& path) {
    Indexing::PlayBackReq request;
    request.setint64(1, 1, 0, Indexing::PlayBackReq::kTag, 0x28dad6);
    request.setstring(2, 2, path, Indexing::PlayBackReq::kTag, 0xdd3325);
    bool timedOut = false;
    CZuError err = session->SendXMLMessage(&request, 0, 120, timedOut);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    EXPECT_FALSE(Cache()->ReleaseSession(serverName, session).IsError());
  }

  // The journal's file paths of client's server, waiting until it has count
  // lines.
  std::vector<std::string> PlayedPaths(size_t count, const std::string& client = "idx1") {
    const std::string journal = Root() + "/machines/" + client + "/IndexServer/playback.log";
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    std::vector<std::string> paths;
    while (std::chrono::steady_clock::now() < deadline) {
      paths.clear();
      std::ifstream in(journal);
      for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
          fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        if (fields.size() == 8) paths.push_back(fields[0] + ":" + fields[2]);
      }
      if (paths.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return paths;
  }

  // The server's session record ("<engine>\t<handle>" lines) as it stands.
  std::vector<std::string> SessionLines(const std::string& client = "idx1") const {
    std::ifstream in(Root() + "/machines/" + client + "/IndexServer/sessions.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static I2::Utils::DbToIdxSrvrSessionCache* Cache() {
    return I2::Utils::DbToIdxSrvrSessionCache::Instance();
  }

  std::map<std::string, std::unique_ptr<testsupport::ChildProcess>> servers_;  // by client
};

TEST_F(SessionCacheTest, PlaybackRequestsReachTheServerOfTheDatabasePerEngine) {
  StartIndexServer({"bs1:db1"});
  PlayBack("bs1:db1", 1, "/logs/a.al");
  PlayBack("bs1:db1", 2, "/logs/b.al");
  PlayBack("bs1:db1", 1, "/logs/c.al");
  // Each engine type has its own listener, so only the order within one
  // engine type is kept.
  std::vector<std::string> played = PlayedPaths(3);
  std::sort(played.begin(), played.end());
  EXPECT_EQ(played, (std::vector<std::string>{"1:/logs/a.al", "1:/logs/c.al", "2:/logs/b.al"}));
}

TEST_F(SessionCacheTest, GivenBackSessionIsReusedAndAClearReopensIt) {
  StartIndexServer({"bs1:*"});
  CTxNetwork* first = nullptr;
  std::string name;
  ASSERT_FALSE(Cache()->GetSession("bs1:db7", 1, first, name).IsError());
  ASSERT_FALSE(Cache()->ReleaseSession(name, first).IsError());

  CTxNetwork* again = nullptr;
  ASSERT_FALSE(Cache()->GetSession("bs1:db7", 1, again, name).IsError());
  EXPECT_EQ(again, first);
  ASSERT_FALSE(Cache()->ReleaseSession(name, again).IsError());

  ASSERT_FALSE(Cache()->ClearCacheForDb("bs1:db7").IsError());
  PlayBack("bs1:db7", 1, "/logs/after-clear.al");
  EXPECT_EQ(PlayedPaths(1), (std::vector<std::string>{"1:/logs/after-clear.al"}));
}

TEST_F(SessionCacheTest, OrderedSendersGetTheSessionTheyUsedLast) {
  StartIndexServer({"bs1:*"});
  std::string name;
  CTxNetwork* a = nullptr;
  CTxNetwork* b = nullptr;
  ASSERT_FALSE(Cache()->GetOrderedSession("bs1:db1", 1, "/dir/a", a, name).IsError());
  ASSERT_FALSE(Cache()->GetOrderedSession("bs1:db1", 1, "/dir/b", b, name).IsError());
  ASSERT_NE(a, b);
  // b is kept last, so a plain borrower gets it; a borrower of no affinity
  // leaves the session to the one it served.
  ASSERT_FALSE(Cache()->ReleaseSession(name, a).IsError());
  ASSERT_FALSE(Cache()->ReleaseSession(name, b).IsError());
  CTxNetwork* plain = nullptr;
  ASSERT_FALSE(Cache()->GetSession("bs1:db1", 1, plain, name).IsError());
  EXPECT_EQ(plain, b);
  ASSERT_FALSE(Cache()->ReleaseSession(name, plain).IsError());

  for (int round = 0; round < 3; ++round) {
    CTxNetwork* again = nullptr;
    ASSERT_FALSE(Cache()->GetOrderedSession("bs1:db1", 1, "/dir/a", again, name).IsError());
    EXPECT_EQ(again, a) << "round " << round;
    ASSERT_FALSE(Cache()->ReleaseSession(name, again).IsError());
    ASSERT_FALSE(Cache()->GetOrderedSession("bs1:db1", 1, "/dir/b", again, name).IsError());
    EXPECT_EQ(again, b) << "round " << round;
    ASSERT_FALSE(Cache()->ReleaseSession(name, again).IsError());
  }
}

TEST_F(SessionCacheTest, EngineClearReopensOnlyThatEnginesSessionAndKeepsTheServersKnown) {
  StartIndexServer({"bs1:db7"});
  PlayBack("bs1:db7", 1, "/logs/a.al");
  PlayBack("bs1:db7", 2, "/logs/b.al");
  PlayBack("bs1:db7", 1, "/logs/c.al");
  ASSERT_EQ(PlayedPaths(3).size(), 3u);
  EXPECT_EQ(SessionLines().size(), 2u) << "one session per engine type, reused";

  ASSERT_FALSE(Cache()->ClearCacheForDb("bs1:db7", 1, "").IsError());
  EXPECT_EQ(I2::Utils::IdxDbInfoCache::Instance()->databases.count("bs1"), 1u);
  PlayBack("bs1:db7", 1, "/logs/d.al");
  PlayBack("bs1:db7", 2, "/logs/e.al");
  ASSERT_EQ(PlayedPaths(5).size(), 5u);
  std::vector<std::string> sessions = SessionLines();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions.back().substr(0, 2), "1\t") << "engine 1 re-opened, engine 2 kept";
  EXPECT_TRUE(Cache()->ClearCacheForDb("no-colon", 1, "").IsError());
}

// ("a:b", "c") and ("a", "b:c") share the text "a:b:c" but are two
// databases with two servers.
TEST_F(SessionCacheTest, PairsOfTheSameTextReachTheirOwnServersAndClearApart) {
  StartIndexServer({}, "idx1");
  StartIndexServer({}, "idx2");
  AssignServer("a:b", "c", "idx1");
  AssignServer("a", "b:c", "idx2");
  EXPECT_EQ(PlayBack("a:b", "c", 1, "/logs/one.al"), "idx1");
  EXPECT_EQ(PlayBack("a", "b:c", 1, "/logs/two.al"), "idx2");
  EXPECT_EQ(PlayedPaths(1, "idx1"), (std::vector<std::string>{"1:/logs/one.al"}));
  EXPECT_EQ(PlayedPaths(1, "idx2"), (std::vector<std::string>{"1:/logs/two.al"}));

  ASSERT_FALSE(Cache()->ClearCacheForDb("a:b", "c").IsError());
  EXPECT_EQ(PlayBack("a", "b:c", 1, "/logs/three.al"), "idx2");
  EXPECT_EQ(PlayBack("a:b", "c", 1, "/logs/four.al"), "idx1");
  EXPECT_EQ(PlayedPaths(2, "idx2").size(), 2u);
  EXPECT_EQ(PlayedPaths(2, "idx1").size(), 2u);
  EXPECT_EQ(SessionLines("idx2").size(), 1u) << "the other database's session is kept";
  EXPECT_EQ(SessionLines("idx1").size(), 2u) << "the cleared database connects afresh";
}

TEST_F(SessionCacheTest, UnservedDatabaseOrEngineIsNotFound) {
  StartIndexServer({"bs1:db1"});
  struct Case {
    const char* dbKey;
    int engine;
  } cases[] = {{"bs1:other", 1}, {"bs2:db1", 1}, {"bs1:db1", 3}};
  for (const Case& c : cases) {
    CTxNetwork* session = nullptr;
    std::string name;
    CZuError err = Cache()->GetSession(c.dbKey, c.engine, session, name);
    EXPECT_TRUE(err.IsError()) << c.dbKey << " engine " << c.engine;
    EXPECT_EQ(session, nullptr);
  }
  CTxNetwork* session = nullptr;
  std::string name;
  EXPECT_TRUE(Cache()->GetSession("no-colon", 1, session, name).IsError());
}

}  // namespace
