// Collections through the real host of clientA to lm-sim-requester on
// clientB: each kind's archive arrives in B's folder, passes the 7z
// program's test, extracts byte for byte to what A's cache holds, and is
// gone at A; a locked database collection asks the index server for LOCK
// before and UNLOCK after the archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "collect_fixture.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"
#include "testsupport/wait_until.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;

class CollectionHostTest : public CollectFixture {
 protected:
  void SetUp() override {
    CollectFixture::SetUp();
    outside_ = Root() + "/outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/secret") << "never collected";
  }

  // A database-like folder under the cache, with a link to a file outside.
  void MakeFolder(const std::string& folder, unsigned seed) {
    WriteCacheFiles(folder, {{"data.bin", Noise(200000, seed)},
                             {"sub/index.txt", std::string(5000, 'i')},
                             {"empty", ""}});
    fs::create_directories(Cache() + "/" + folder + "/emptydir");
    fs::create_symlink(outside_ + "/secret", Cache() + "/" + folder + "/outside-link");
  }

  // ExpectArchiveDelivered, and nothing outside the cache was touched.
  void ExpectDelivered(const Requested& done, const std::string& archiveName,
                       const std::string& archiveAtA,
                       const std::map<std::string, std::string>& sources) {
    ASSERT_NO_FATAL_FAILURE(ExpectArchiveDelivered(done, archiveName, archiveAtA, sources));
    EXPECT_EQ(Read(outside_ + "/secret"), "never collected");
  }

  std::string outside_;
};

TEST_F(CollectionHostTest, LockedDatabaseCollectionLocksAroundTheArchiveAndDelivers) {
  SetRegistry(std::string("~Machines\\") + kMachineA, "DISABLE_INDEX_SERVER", "0");
  const std::string db = "IdxDb/1/" + backupSet_ + "/db1";
  MakeFolder(db, 1);
  StartIndexServer();
  StartHost();
  const Requested done = Request(DatabaseRequest(0, backupSet_, "db1", 1), Receive());
  ASSERT_NO_FATAL_FAILURE(
      ExpectDelivered(done, "db1.7z", Cache() + "/IdxDb/1/db1.7z", {{"db1", Cache() + "/" + db}}));
  EXPECT_EQ(done.With("entry l db1/outside-link").size(), 1u) << "the link is kept as a link";
  EXPECT_EQ(LockJournal(), "LOCK\t" + backupSet_ + "\tdb1\t7\tgranted\nUNLOCK\t" + backupSet_ +
                               "\tdb1\t7\tgranted\n");
  const std::string log = ServiceLog();
  const size_t locked = log.find("Database [" + backupSet_ + ":db1] locked");
  const size_t unlocked = log.find("Database [" + backupSet_ + ":db1] unlocked");
  const size_t mutexFreed = log.find("Database [" + backupSet_ + ":db1] mutex unlocked");
  const size_t sent = log.find("Successfully sent [" + Cache() + "/IdxDb/1/db1.7z]!");
  ASSERT_NE(locked, std::string::npos) << log;
  EXPECT_LT(locked, unlocked);
  EXPECT_LT(unlocked, mutexFreed);
  EXPECT_LT(mutexFreed, sent);
}

TEST_F(CollectionHostTest, EveryKindIsDeliveredFromItsPlace) {
  const std::string rfc = "RemoteFileCache/2/";
  // A database whose name is beyond ASCII (the host takes no locale).
  const std::string db = "Kundendaten_\xC3\x9F";
  MakeFolder("IdxDb/1/" + backupSet_ + "/" + db, 8);
  MakeFolder("LiveLogs/" + backupSet_ + "/db1", 2);
  MakeFolder(rfc + "sc1", 3);
  MakeFolder(rfc + "sc3", 4);
  MakeFolder("RemoteFileCache/evil", 5);
  MakeFolder("Reports/2/" + backupSet_, 6);
  MakeFolder("Maintenance/2/" + backupSet_, 7);
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  // sc2 has no folder; "../evil" is no plain name: both are skipped.
  ASSERT_FALSE(store->SetSubclients(backupSet_, {"sc1", "sc2", "../evil", "sc3"}).IsError());
  StartHost();
  struct Row {
    const char* what;
    std::string request;
    std::string archive;
    std::string archiveAtA;
    std::map<std::string, std::string> sources;
  };
  const Row rows[] = {
      {"a database named beyond ASCII", DatabaseRequest(0, backupSet_, db), db + ".7z",
       Cache() + "/IdxDb/1/" + db + ".7z", {{db, Cache() + "/IdxDb/1/" + backupSet_ + "/" + db}}},
      {"live logs", DatabaseRequest(1, backupSet_, "db1"), "db1.7z", Cache() + "/LiveLogs/db1.7z",
       {{"db1", Cache() + "/LiveLogs/" + backupSet_ + "/db1"}}},
      {"file cache of the backup set", DatabaseRequest(2, backupSet_, backupSet_),
       backupSet_ + ".7z", Cache() + "/" + rfc + backupSet_ + ".7z",
       {{"sc1", Cache() + "/" + rfc + "sc1"}, {"sc3", Cache() + "/" + rfc + "sc3"}}},
      {"file cache of one subclient", DatabaseRequest(2, backupSet_, "sc3"), backupSet_ + ".7z",
       Cache() + "/" + rfc + backupSet_ + ".7z", {{"sc3", Cache() + "/" + rfc + "sc3"}}},
      {"reports", LegacyRequest(0, backupSet_), "2-" + backupSet_ + ".7z",
       Cache() + "/Reports/2-" + backupSet_ + ".7z",
       {{backupSet_, Cache() + "/Reports/2/" + backupSet_}}},
      {"maintenance", LegacyRequest(1, backupSet_), "2-" + backupSet_ + ".7z",
       Cache() + "/Maintenance/2-" + backupSet_ + ".7z",
       {{backupSet_, Cache() + "/Maintenance/2/" + backupSet_}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(AtB("in"));
    fs::remove_all(AtB("out"));
    const Requested done = Request(row.request, Receive());
    ASSERT_NO_FATAL_FAILURE(ExpectDelivered(done, row.archive, row.archiveAtA, row.sources));
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(AtB("out"))) top.insert(entry.path().filename());
    std::set<std::string> want;
    for (const auto& [name, dir] : row.sources) want.insert(name);
    EXPECT_EQ(top, want) << "nothing else was collected";
  }
  EXPECT_NE(Read(AtB("in/2-" + backupSet_ + ".7z")).size(), 0u);
}

TEST_F(CollectionHostTest, CollectionsOfOneArchivePathRunOneAfterTheOther) {
  WriteCacheFiles("Reports/2/" + backupSet_, {{"big", Noise(4 << 20, 8)}, {"small", "s"}});
  StartHost();
  // Both write, send and delete <reports>/2-<set>.7z: neither may send or
  // delete the other's archive, and neither fails.
  auto first = StartRequest(LegacyRequest(0, backupSet_), {"--into", AtB("in1")});
  auto second = StartRequest(LegacyRequest(0, backupSet_), {"--into", AtB("in2")});
  const Requested done[] = {Finish(*first), Finish(*second)};
  for (const Requested& one : done) {
    EXPECT_EQ(one.status, 0) << ::testing::PrintToString(one.lines);
    EXPECT_EQ(one.With("file 2-" + backupSet_ + ".7z ").size(), 1u);
  }
  EXPECT_EQ(Read(AtB("in1/2-" + backupSet_ + ".7z")).size(),
            Read(AtB("in2/2-" + backupSet_ + ".7z")).size());
  EXPECT_FALSE(fs::exists(Cache() + "/Reports/2-" + backupSet_ + ".7z"));
}

// Who may ask for a cache's data: a machine on which the site runs an
// index server (of any database) is served as the central server is; a
// plain client machine of the site is logged and refused every
// collection, the send-logs request and a forced cleanup: nothing is
// answered, sent, cleaned or changed.
TEST_F(CollectionHostTest, OnlyServersOfTheSiteMayCollectSendLogsOrClean) {
  MakeFolder("IdxDb/1/" + backupSet_ + "/db1", 1);
  MakeFolder("LiveLogs/" + backupSet_ + "/db1", 2);
  MakeFolder("RemoteFileCache/2/sc1", 3);
  MakeFolder("Reports/2/" + backupSet_, 6);
  MakeFolder("Maintenance/2/" + backupSet_, 7);
  WriteJob(1);
  for (const char* machine : {"clientC", "clientD"})
    WriteSiteFile(std::string("machines/") + machine + "/registry.ini", "");
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->SetSubclients(backupSet_, {"sc1"}).IsError());
  SiteIndexServer row;
  row.backupSet = "another";
  row.dbName = "*";
  row.serverClient = "clientD";
  ASSERT_FALSE(store->AssignIndexServer(row).IsError());
  StartHost();

  requester_ = "clientD";
  ASSERT_NO_FATAL_FAILURE(ExpectDelivered(Request(LegacyRequest(0, backupSet_), Receive()),
                                          "2-" + backupSet_ + ".7z",
                                          Cache() + "/Reports/2-" + backupSet_ + ".7z",
                                          {{backupSet_, Cache() + "/Reports/2/" + backupSet_}}));

  const std::map<std::string, std::string> before = Tree(Cache());
  const std::string cleanupFile = Root() + "/cleanup-request.xml";
  std::ofstream(cleanupFile) << testsupport::CleanupRequestXml(0x98, backupSet_);
  SendLogs sendLogs;
  sendLogs.jobs = {{1}};
  const std::string requests[] = {DatabaseRequest(0, backupSet_, "db1"),
                                  DatabaseRequest(1, backupSet_, "db1"),
                                  DatabaseRequest(2, backupSet_, backupSet_),
                                  LegacyRequest(0, backupSet_),
                                  LegacyRequest(1, backupSet_),
                                  SendLogsRequest(sendLogs),
                                  cleanupFile};
  requester_ = "clientC";
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const Requested done = Request(request, {"--wait", "100"});
    EXPECT_TRUE(done.With("answer ").empty()) << done.Answer(0);
    EXPECT_FALSE(done.With("timed out").empty());
  }
  const std::string refusal = "from [clientC]: not this machine, the central server or an index server of the site";
  auto count = [&](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++n;
    return n;
  };
  const std::string cleanupLog = MachineDir() + "/logs/IndexCacheCleanup.log";
  testsupport::WaitUntil([&] { return count(ServiceLog()) == 7; }, testsupport::kWaitGuard,
                         "the seven refusals", std::chrono::milliseconds(20));
  EXPECT_EQ(Read(cleanupLog).find("New thread started"), std::string::npos);
  EXPECT_EQ(Tree(Cache()), before);
}

}  // namespace
}  // namespace collecttest
