// Local playback: one request per file and engine type to the index server
// of the stream's database, in order, with the alternate database name when
// the central server says so, and retried when the index server cannot be
// reached. The index servers are peers in the test process.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_index_server.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/thread_pool.h"
#include "shipping/playback_handoff.h"
#include "sitestore/site_store.h"
#include "upload_fixture.h"

namespace shippingtest {
namespace {

class UploadPlaybackTest : public UploadFixture {
 protected:
  void TearDown() override {
    StopHandler();
    servers_.clear();
    UploadFixture::TearDown();
  }

  // An index server of this machine for engineType, serving database db.
  FakeIndexServer& StartIndexServer(int engineType, const std::string& db = "db") {
    servers_.push_back(std::make_unique<FakeIndexServer>(engineType));
    CZuError err = servers_.back()->Start(ClientName());
    EXPECT_FALSE(err.IsError()) << err.AsString();
    ServeDatabase(db, engineType, ClientName());
    return *servers_.back();
  }

  // Where the stream's logs lie.
  std::string LogDir(const std::string& stream) {
    Indexing::StreamInfo info = Stream(stream);
    std::string dir;
    CZuError err = I2::IndexDirManager::Instance()->GetStreamComponentLogDir(&info, dir);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return dir;
  }

  // The server, which lost requests of the queue at handle going down,
  // comes back; once the retry loop has ended the queue, the names of the
  // files it was sent, in arrival order.
  std::vector<std::string> ArrivalsAfterRestart(FakeIndexServer& server,
                                                I2::UploadHandle_t handle) {
    server.Stop();  // its sessions end
    EXPECT_FALSE(server.Start(ClientName()).IsError());
    EXPECT_TRUE(Eventually([&] {
      RunPass();
      return !Peek(handle).exists;
    })) << "the queue did not end";
    std::vector<std::string> names;
    for (const std::string& path : Paths(server.Received()))
      names.push_back(path.substr(path.rfind('/') + 1));
    return names;
  }

  static std::vector<std::string> Paths(const std::vector<FakeIndexServer::Playback>& received) {
    std::vector<std::string> paths;
    for (const auto& playback : received) paths.push_back(playback.path);
    return paths;
  }

  std::vector<std::unique_ptr<FakeIndexServer>> servers_;
};

TEST_F(UploadPlaybackTest, EachFileIsPlayedBackOnceInOrderForEngineTypeOne) {
  FakeIndexServer& server = StartIndexServer(1);
  StartHandler();
  const I2::UploadHandle_t handle = LocalQueue("s1");  // no engine types given
  Append(handle, {"1.log", "2.log", "3.log"});
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());

  ASSERT_TRUE(server.WaitForCount(3));
  ASSERT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
  const std::string dir = LogDir("s1");
  EXPECT_EQ(Paths(server.Received()),
            (std::vector<std::string>{dir + "/1.log", dir + "/2.log", dir + "/3.log"}));
  EXPECT_EQ(server.Received()[0].fileType, Indexing::LOG_FILE_TYPE_INDEX_LOG);
  EXPECT_EQ(server.Received()[0].stream, "s1");
}

// A playback request has no answer. The index server goes down while it
// takes one of four (that request and all after it on the session are
// lost) and comes back: the queue sends again, in order, every file it sent
// on that session, and does not end until the server confirms them.
TEST_F(UploadPlaybackTest, FilesAnIndexServerLostGoingDownAreSentAgainInOrder) {
  struct Case {
    const char* name;
    size_t lost;  // the request lost, counted from 1
    std::vector<std::string> arrivals;
  };
  const Case cases[] = {
      {"a middle file", 2, {"1.log", "1.log", "2.log", "3.log", "4.log"}},
      {"the last file", 4, {"1.log", "2.log", "3.log", "1.log", "2.log", "3.log", "4.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIndexServer& server = StartIndexServer(1);
    StartHandler();
    server.LoseAt(c.lost);
    const I2::UploadHandle_t handle = LocalQueue(std::string("lost") + std::to_string(c.lost));
    Append(handle, {"1.log", "2.log", "3.log", "4.log"});
    ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
    ASSERT_TRUE(server.WaitForLoss());
    EXPECT_EQ(ArrivalsAfterRestart(server, handle), c.arrivals);
    StopHandler();
    servers_.clear();
  }
}

// The index server takes a request but never answers the close notice
// that confirms it, and the service stops meanwhile: the worker does not
// wait out the close's two minutes. It looks at the quit flag each second
// of clock time, and the file stays listed to go again.
TEST_F(UploadPlaybackTest, AStoppingServiceDoesNotWaitOutAnUnansweredClose) {
  FakeIndexServer& server = StartIndexServer(1);
  StartHandler();
  server.LoseAt(1);
  const I2::UploadHandle_t handle = LocalQueue("quit1");
  Append(handle, {"1.log"});
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  ASSERT_TRUE(server.WaitForLoss());
  Quit();
  int seconds = 0;
  const auto given = [&] { return Peek(handle).files == 1 && Handler().RetryListSize() == 1; };
  for (; seconds < 10 && !Eventually(given, 200); ++seconds)
    clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(given()) << "the close still waits after " << seconds << " s of clock time";
  server.Stop();  // its sessions end, so a close still waiting ends too
}

// The receiving side hands a stored file to its index server the same way:
// a request the server lost going down leaves the engine type still in
// need of the file (its pending record stays to be tried again).
TEST_F(UploadPlaybackTest, AReceivedFileTheIndexServerLostGoingDownIsStillDue) {
  FakeIndexServer& server = StartIndexServer(1);
  server.LoseAt(1);
  const std::string path = LogDir("r1") + "/ActionLog_1.al";
  std::vector<int> engineTypes = {1};
  std::thread handOff([&] {
    I2::HandToIndexServer(Stream("r1"), path, Indexing::LOG_FILE_TYPE_INDEX_LOG, engineTypes);
  });
  const bool lost = server.WaitForLoss();
  server.Stop();  // its sessions end
  handOff.join();
  ASSERT_TRUE(lost);
  EXPECT_EQ(engineTypes, std::vector<int>{1});

  ASSERT_FALSE(server.Start(ClientName()).IsError());
  I2::HandToIndexServer(Stream("r1"), path, Indexing::LOG_FILE_TYPE_INDEX_LOG, engineTypes);
  EXPECT_TRUE(engineTypes.empty());
  EXPECT_EQ(Paths(server.Received()), std::vector<std::string>{path});
}

TEST_F(UploadPlaybackTest, AFileAppendedInAClaimScopeIsDeliveredByThatThreadFirstInOrder) {
  FakeIndexServer& server = StartIndexServer(1);
  StartHandler();
  const I2::UploadHandle_t handle = LocalQueue("s1");
  {
    TxThreadPool::ClaimScope scope;
    Append(handle, {"1.log"});  // claimed: the queue had nothing in delivery
    Append(handle, {"2.log"});  // queued behind it for the workers
    EXPECT_EQ(Handler().GetPendingWork(handle), 2u);
    EXPECT_EQ(server.Received().size(), 0u);
  }
  // The scope's end sent the first file on this thread.
  EXPECT_LE(Peek(handle).files, 1u);
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  ASSERT_TRUE(server.WaitForCount(2));
  const std::string dir = LogDir("s1");
  EXPECT_EQ(Paths(server.Received()), (std::vector<std::string>{dir + "/1.log", dir + "/2.log"}));
  ASSERT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
}

// A session callback delivers without waiting once the queue is settled
// (its first file went through the pool): the file it sends counts as sent,
// not delivered, so when the index server loses it going down it goes
// again, in order, with those the pool sent.
TEST_F(UploadPlaybackTest, AFileSentWithoutWaitingIsSentAgainInOrderWhenLost) {
  FakeIndexServer& server = StartIndexServer(1);
  StartHandler();
  const I2::UploadHandle_t handle = LocalQueue("nowait");
  server.LoseAt(2);
  Append(handle, {"1.log"});
  ASSERT_TRUE(server.WaitForCount(1));
  ASSERT_TRUE(Eventually([&] { return Peek(handle).files == 0; })) << "the first file not sent";
  {
    I2::UploadsHandler::NoWaitScope noWait;
    TxThreadPool::ClaimScope scope;
    Append(handle, {"2.log"});  // claimed: sent on this thread
    Append(handle, {"3.log"});  // queued behind it for the workers
  }
  EXPECT_LE(Peek(handle).files, 1u) << "the claimed file was not sent by this thread";
  ASSERT_TRUE(server.WaitForLoss());
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  EXPECT_EQ(ArrivalsAfterRestart(server, handle),
            (std::vector<std::string>{"1.log", "1.log", "2.log", "3.log"}));
}

TEST_F(UploadPlaybackTest, AnUnreachableEngineStopsTheFileAndTheRetryLoopDeliversItLater) {
  FakeIndexServer& second = StartIndexServer(2);
  StartHandler();
  const I2::UploadHandle_t handle =
      LocalQueue("s1", {static_cast<App::IdxDbEngineType>(1), static_cast<App::IdxDbEngineType>(2)});
  Append(handle, {"1.log"});
  ASSERT_FALSE(Handler().MarkComplete(handle).IsError());
  // Engine type 1 has no index server: the file stays, the queue waits.
  ASSERT_TRUE(Eventually([&] { return Handler().RetryListSize() == 1; }));
  EXPECT_EQ(Peek(handle).files, 1u);
  EXPECT_EQ(Peek(handle).retries, 1u);

  FakeIndexServer& first = StartIndexServer(1);
  RunPass();
  ASSERT_TRUE(first.WaitForCount(1));
  ASSERT_TRUE(second.WaitForCount(1));
  ASSERT_TRUE(Eventually([&] { return !Peek(handle).exists; }));
  // The second engine type was not asked before the first succeeded.
  EXPECT_EQ(second.Received().size(), 1u);
  EXPECT_EQ(Handler().QueueCount(), 0u);
}

TEST_F(UploadPlaybackTest, TheAlternateNameReplacesTheDatabaseButNotTheLogDirectory) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteBackupSetAnswers answers;
  answers.useAltDbName = true;
  ASSERT_FALSE(store->SetBackupSetAnswers(backupSet_, answers).IsError());
  FakeIndexServer& server = StartIndexServer(1, "altdb");
  StartHandler();
  const std::string dir = LogDir("s1");

  const I2::UploadHandle_t handle = LocalQueue("s1");
  Append(handle, {"1.log", "2.log"});
  ASSERT_TRUE(server.WaitForCount(2));
  const auto received = server.Received();
  EXPECT_EQ(received[0].dbName, "altdb");
  EXPECT_EQ(received[1].dbName, "altdb");
  EXPECT_EQ(Paths(received), (std::vector<std::string>{dir + "/1.log", dir + "/2.log"}));
}

TEST_F(UploadPlaybackTest, AQueueKeepsItsFirstDatabaseNameAndANewQueueAsksAgain) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteBackupSetAnswers answers;
  answers.useAltDbName = true;
  ASSERT_FALSE(store->SetBackupSetAnswers(backupSet_, answers).IsError());
  FakeIndexServer& alternate = StartIndexServer(1, "altdb");
  ServeDatabase("db", 1, ClientName());
  StartHandler();

  const I2::UploadHandle_t first = LocalQueue("s1");
  Append(first, {"1.log"});
  ASSERT_TRUE(alternate.WaitForCount(1));
  answers.useAltDbName = false;
  ASSERT_FALSE(store->SetBackupSetAnswers(backupSet_, answers).IsError());
  Append(first, {"2.log"});
  ASSERT_TRUE(alternate.WaitForCount(2));
  const I2::UploadHandle_t second = LocalQueue("s2");
  Append(second, {"1.log"});
  ASSERT_TRUE(alternate.WaitForCount(3));

  const auto received = alternate.Received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].dbName, "altdb");
  EXPECT_EQ(received[1].dbName, "altdb") << "the queue changed its database name";
  EXPECT_EQ(received[2].dbName, "db") << "the new queue kept the old answer";
  EXPECT_EQ(received[2].stream, "s2");
}

}  // namespace
}  // namespace shippingtest
