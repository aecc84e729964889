// Collections that fail, through the real host: each failure reply carries
// the error and the flags of its own collection (2: nothing found, 1: failed
// from the archive-path lock on, 0: refused before), a lock the index server
// refuses ends the collection with nothing held, a transfer the requester
// refuses is followed by the failure reply, and names or destinations that
// could leave their folders are refused before anything is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "collect_fixture.h"
#include "testsupport/wait_until.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;

class CollectionFailuresTest : public CollectFixture {
 protected:
  void SetUp() override {
    CollectFixture::SetUp();
    WriteCacheFiles("IdxDb/1/" + backupSet_ + "/db1", {{"data", std::string(20000, 'd')}});
  }
  void EnableIndexServer() {
    SetRegistry(std::string("~Machines\\") + kMachineA, "DISABLE_INDEX_SERVER", "0");
  }
  // Every .7z file anywhere in the site.
  std::vector<std::string> Archives() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(Root()))
      if (e.path().extension() == ".7z") found.push_back(e.path().string());
    return found;
  }
};

TEST_F(CollectionFailuresTest, MissingDataIsAnsweredWithTheNotFoundFlag) {
  StartHost();
  struct Row {
    const char* what;
    std::string request;
    std::string text;
    std::string logLine;
  };
  const Row rows[] = {
      {"database", DatabaseRequest(0, backupSet_, "nodb"), "database for [" + backupSet_ + "] not found in [",
       "Database not found in cache, ignoring collect request."},
      {"live logs", DatabaseRequest(1, backupSet_, "nodb"), "live logs for [" + backupSet_ + "] not found in [",
       "Live logs not found in cache, ignoring collect request."},
      {"file cache", DatabaseRequest(2, backupSet_, backupSet_),
       "RFC for [" + backupSet_ + ":" + backupSet_ + "] not found in [",
       "RFC not found in cache, ignoring collect request."},
      {"reports", LegacyRequest(0, backupSet_), "Reports for [" + backupSet_ + "] not found in [",
       "Reports not found in cache, ignoring collect request"},
      {"maintenance", LegacyRequest(1, backupSet_),
       "Maintenance data for [" + backupSet_ + "] not found in [",
       "Maintenance data not foun in cache, ignoring collect request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Requested done = Request(row.request, {});
    ASSERT_EQ(done.status, 0);
    EXPECT_EQ(Attribute(done.Answer(0), "flagsWord"), "2") << done.Answer(0);
    EXPECT_NE(Attribute(done.Answer(0), "errorText").find(row.text), std::string::npos)
        << done.Answer(0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ServiceLog().find(row.logLine) != std::string::npos; },
                                       testsupport::kWaitGuard, row.logLine));
  }
  EXPECT_TRUE(Archives().empty());
}

TEST_F(CollectionFailuresTest, IndexServerAnswersDecideTheLockedCollection) {
  EnableIndexServer();
  StartIndexServer();
  StartHost();
  const std::string bs = backupSet_;
  struct Row {
    const char* what;
    const char* lockAnswer;
    const char* unlockAnswer;
    std::string flags;        // "" for a delivered archive
    std::string text;         // in the failure's error text
    std::string journal;      // what the index server recorded
  };
  const Row rows[] = {
      {"refused", "refuse", "grant", "1",
       "[LOCK] not granted for DB [" + bs + ":db1]. Reason [held for repair]",
       "LOCK\t" + bs + "\tdb1\t7\trefused\n"},
      {"another class", "other", "grant", "1",
       "[LOCK] not granted for DB [" + bs + ":db1]. Received response [335544423]",
       "LOCK\t" + bs + "\tdb1\t7\tother\n"},
      {"unlock refused", "grant", "refuse", "", "",
       "LOCK\t" + bs + "\tdb1\t7\tgranted\nUNLOCK\t" + bs + "\tdb1\t7\trefused\n"},
      {"granted", "grant", "grant", "", "",
       "LOCK\t" + bs + "\tdb1\t7\tgranted\nUNLOCK\t" + bs + "\tdb1\t7\tgranted\n"},
  };
  SetMachineRegistry("IndexServer", "LockRefusalReason", "held for repair");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(MachineDir() + "/IndexServer/locks.log");
    fs::remove_all(AtB("in"));
    SetMachineRegistry("IndexServer", "LockAnswer", row.lockAnswer);
    SetMachineRegistry("IndexServer", "UnlockAnswer", row.unlockAnswer);
    const Requested done = Request(DatabaseRequest(0, bs, "db1", 1),
                                   row.flags.empty() ? Lines{"--into", AtB("in")} : Lines{});
    if (row.flags.empty()) {
      ASSERT_EQ(done.status, 0) << ::testing::PrintToString(done.lines);
      EXPECT_EQ(done.With("file db1.7z ").size(), 1u);
    } else {
      EXPECT_EQ(Attribute(done.Answer(0), "flagsWord"), row.flags) << done.Answer(0);
      const std::string text = Attribute(done.Answer(0), "errorText");
      EXPECT_NE(text.find("failed to lock database [" + bs + ":db1]. Reason: ["), std::string::npos)
          << text;
      EXPECT_NE(text.find(row.text), std::string::npos) << text;
    }
    EXPECT_EQ(LockJournal(), row.journal);
    // A deletes its archive once the transfer has ended, which B may see first.
    const size_t copies = row.flags.empty() ? 1u : 0u;
    testsupport::WaitUntil([&] { return Archives().size() == copies; }, testsupport::kWaitGuard,
                           "only B's copy to remain", std::chrono::milliseconds(10));
  }
  // Without the value the index server is disabled: nothing is asked of it.
  SetRegistry(std::string("~Machines\\") + kMachineA, "DISABLE_INDEX_SERVER", "1");
  fs::remove(MachineDir() + "/IndexServer/locks.log");
  fs::remove_all(AtB("in"));
  EXPECT_EQ(Request(DatabaseRequest(0, bs, "db1", 1), {"--into", AtB("in")}).status, 0);
  EXPECT_EQ(LockJournal(), "");
  EXPECT_NE(ServiceLog().find(
                "Index server is disabled for this data mover, will not request for logical lock"),
            std::string::npos);
}

TEST_F(CollectionFailuresTest, ARefusedTransferIsFollowedByTheFailureReply) {
  StartHost();
  const Requested done =
      Request(DatabaseRequest(0, backupSet_, "db1"), {"--into", AtB("in"), "--refuse", "--answers", "2"});
  ASSERT_EQ(done.status, 0) << ::testing::PrintToString(done.lines);
  EXPECT_EQ(Attribute(done.Answer(0), "errorText"), "") << "the empty response first";
  EXPECT_EQ(done.With("refused db1.7z").size(), 1u);
  EXPECT_EQ(Attribute(done.Answer(1), "flagsWord"), "1") << done.Answer(1);
  EXPECT_NE(Attribute(done.Answer(1), "errorText").find("Peer refused file [db1.7z]"),
            std::string::npos);
  EXPECT_TRUE(Archives().empty()) << "the archive is deleted and its path free";
  EXPECT_EQ(Request(DatabaseRequest(0, backupSet_, "db1"), {"--into", AtB("in")}).status, 0);
}

TEST_F(CollectionFailuresTest, ConcurrentCollectionsEachAnswerTheirOwnFlags) {
  // The index server never answers the LOCK: the first collection holds
  // its archive path and the database's named mutex until its exchange
  // runs out of time (120 s of the sped-up clock).
  SetRegistry("Platform", "TimeScale", "0.05");
  EnableIndexServer();
  SetMachineRegistry("IndexServer", "LockAnswer", "none");
  StartIndexServer();
  StartHost();
  auto first = StartRequest(DatabaseRequest(0, backupSet_, "db1", 1), {});
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return LockJournal().find("LOCK\t" + backupSet_ + "\tdb1\t7\tnone") != std::string::npos; },
      testsupport::kWaitGuard, "the first collection's LOCK at the index server"));
  // The same archive path at once: refused without waiting.
  const Requested samePath = Request(DatabaseRequest(0, backupSet_, "db1"), {});
  EXPECT_EQ(Attribute(samePath.Answer(0), "flagsWord"), "1") << samePath.Answer(0);
  EXPECT_NE(Attribute(samePath.Answer(0), "errorText").find("Failed to acquire lock for file ["),
            std::string::npos);
  // Another database that is missing: only its own not-found flag.
  const Requested missing = Request(DatabaseRequest(0, backupSet_, "nodb"), {});
  EXPECT_EQ(Attribute(missing.Answer(0), "flagsWord"), "2") << missing.Answer(0);
  // The first ends with its own failure flag only.
  const Requested firstDone = Finish(*first);
  EXPECT_EQ(Attribute(firstDone.Answer(0), "flagsWord"), "1") << firstDone.Answer(0);
  EXPECT_NE(Attribute(firstDone.Answer(0), "errorText").find("No answer from the index server"),
            std::string::npos)
      << firstDone.Answer(0);
  EXPECT_TRUE(Archives().empty());
}

TEST_F(CollectionFailuresTest, NamesAndDestinationsThatLeaveTheirFoldersAreRefused) {
  fs::create_directories(Root() + "/outside");
  std::ofstream(Root() + "/outside/keep") << "keep";
  StartHost();
  const std::string longDestination = "/" + std::string(1023, 'd');
  const std::string bs = backupSet_;
  struct Row {
    const char* what;
    std::string request;
  };
  std::vector<Row> rows;
  for (const std::string& bad : {std::string(".."), std::string("a/b"), std::string("/etc"), std::string()}) {
    rows.push_back({"database group", DatabaseRequest(0, bad, "db1")});
    rows.push_back({"database name", DatabaseRequest(0, bs, bad)});
    rows.push_back({"client", DatabaseRequest(1, bs, "db1", 0, bad)});
    rows.push_back({"file cache name", DatabaseRequest(2, bs, bad)});
    rows.push_back({"backup set", LegacyRequest(0, bad)});
    rows.push_back({"legacy client", LegacyRequest(1, bs, bad)});
  }
  rows.push_back({"database destination", DatabaseRequest(0, bs, "db1", 0, kMachineA, longDestination)});
  rows.push_back({"legacy destination", LegacyRequest(0, bs, kMachineA, longDestination)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Requested done = Request(row.request, {});
    ASSERT_EQ(done.status, 0);
    EXPECT_EQ(Attribute(done.Answer(0), "flagsWord"), "0") << done.Answer(0);
    const std::string text = Attribute(done.Answer(0), "errorText");
    EXPECT_EQ(text.rfind("[errno 22,", 0), 0u) << text;
    EXPECT_TRUE(text.find("Invalid") != std::string::npos ||
                text.find("longer than 1023 bytes") != std::string::npos)
        << text;
  }
  EXPECT_TRUE(Archives().empty());
  EXPECT_EQ(Read(Root() + "/outside/keep"), "keep");
  EXPECT_TRUE(fs::exists(Cache() + "/IdxDb/1/" + bs + "/db1/data"));
}

}  // namespace
}  // namespace collecttest
