// The backup stream handler in this process, against an upload handler of
// the test whose deliveries cannot reach anybody (no index server or log
// manager runs), so every queued file stays listed: which queues a log goes
// to, under which name, what is refused, the log items and their time
// stamps, the end of a stream and cloud laptop mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/log_info.h"
#include "indexclient/idx_logs_register.h"
#include "indexutils/idx_db_info_cache.h"
#include "shipping/bkp_stream_handler.h"
#include "shipping/uploads_handler.h"
#include "stream_fixture.h"

namespace streamtest {
namespace {

namespace fs = std::filesystem;

// Holds one uploads handler for the whole test and one stream handler at a time. Begin must run
// before LogFile or Queues, since both go through handler_, while Files asks the uploads handler
// directly and so needs only a queue handle.
class StreamHandlerTest : public StreamFixture {
 protected:
  void SetUp() override {
    StreamFixture::SetUp();
    // Set before the uploads handler is made, so the value is there whenever construction or
    // Initialize reads it.
    SetRegistry("Indexing", "UPLOAD_CONN_TIME_OUT", "1000000");
    uploads_ = std::make_unique<I2::UploadsHandler>();
    // The checker is given the address of quit_, so the flag has to outlive uploads_. It is
    // declared first and therefore destroyed last.
    ASSERT_FALSE(uploads_->Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
  }
  void TearDown() override {
    // The stream handler was given a raw pointer to the uploads handler, so it goes first; both go
    // before the base fixture takes the site down.
    handler_.reset();
    uploads_.reset();
    StreamFixture::TearDown();
  }

  // Starts a stream. A second call replaces the handler of the previous stream but keeps the same
  // uploads handler, so a test can run streams one after another. Initialize takes a modifiable
  // description, so it gets a copy and the caller's stays as it was.
  I2::BkpStreamHandler& Begin(const Indexing::StreamInfo& info, bool skipLoggingClient = false) {
    handler_ = std::make_unique<I2::BkpStreamHandler>(uploads_.get());
    Indexing::StreamInfo copy = info;
    CZuError err = handler_->Initialize(copy, skipLoggingClient);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return *handler_;
  }
  // The description is taken by value because HandleLogFile wants a modifiable one. A test that
  // checks whether the handler changes it has to call HandleLogFile itself.
  CZuError LogFile(Indexing::StreamInfo info, const std::string& path) {
    return handler_->HandleLogFile(info, path);
  }
  // The queues the current stream handler has opened for db, empty when it has none. The
  // identifiers must match those the fixture puts into its streams.
  std::vector<I2::UploadHandle_t> Queues(const std::string& db) {
    return handler_->UploadHandles(I2::DbIdentifier(backupSet_, db, "second", "third"));
  }
  // The number of files listed in a queue; the retries and the pool status are fetched only
  // because PeekQueue reports them too. A handle without a queue is recorded as a failure.
  size_t Files(I2::UploadHandle_t handle) {
    uint32_t retries = 0;
    I2::NetworkUtils::NET_POOL_STATUS status = I2::NetworkUtils::NET_POOL_STATUS_USABLE;
    size_t files = 0;
    EXPECT_TRUE(uploads_->PeekQueue(handle, retries, status, files)) << "no queue " << handle;
    return files;
  }

  std::atomic<bool> quit_{false};
  std::unique_ptr<I2::UploadsHandler> uploads_;
  std::unique_ptr<I2::BkpStreamHandler> handler_;
};

TEST_F(StreamHandlerTest, EachLogGoesToEveryServerOfItsDatabaseThroughQueuesOpenedOnce) {
  Serve("db", ClientName());
  Serve("db", "client2");
  const Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  // Passed directly and not through LogFile, whose copy would hide a change to the description.
  Indexing::StreamInfo held = info;
  ASSERT_FALSE(handler_->HandleLogFile(held, WriteLog(info, "ActionLog_1.al")).IsError());
  EXPECT_EQ(held.AsString(), info.AsString()) << "the caller's description was changed";
  // A server assigned later does not change the database's queues.
  Serve("db", "client3");
  ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_2.al")).IsError());

  const std::vector<I2::UploadHandle_t> queues = Queues("db");
  ASSERT_EQ(queues.size(), 2u);
  // Both servers get both logs, so each queue lists 2 files; client3, assigned between the two
  // logs, gets no queue.
  for (I2::UploadHandle_t handle : queues) EXPECT_EQ(Files(handle), 2u);

  // Another database of the stream gets its own queue.
  Serve("other", ClientName());
  const Indexing::StreamInfo other = Stream("s1", "other");
  ASSERT_FALSE(LogFile(other, WriteLog(other, "ActionLog_1.al")).IsError());
  ASSERT_EQ(Queues("other").size(), 1u);
  EXPECT_EQ(Files(Queues("other")[0]), 1u);
  // Two queues for db and one for other; the second log of db opened none.
  EXPECT_EQ(uploads_->QueueCount(), 3u);
}

// The session callback's road: a log is queued there only once its
// database's queues are open (opening them asks the site store), and a
// refused file counts as handled, its failure returned.
TEST_F(StreamHandlerTest, ALogIsHandledWithoutWaitingOnlyOnceItsDatabasesQueuesAreOpen) {
  Serve("db", ClientName());
  const Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  Indexing::StreamInfo held = info;
  // Starts as true so that the false expected below can only come from the call.
  bool handled = true;
  ASSERT_FALSE(handler_->HandleLogFileWithoutWait(held, WriteLog(info, "ActionLog_1.al"), handled)
                   .IsError());
  EXPECT_FALSE(handled);
  EXPECT_EQ(uploads_->QueueCount(), 0u) << "a queue was opened without waiting";

  // The waiting call opens the queue and lists the first log, which the call above had left alone.
  // The second log then finds the queue open, which makes 2 files.
  ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_1.al")).IsError());
  ASSERT_FALSE(handler_->HandleLogFileWithoutWait(held, WriteLog(info, "ActionLog_2.al"), handled)
                   .IsError());
  EXPECT_TRUE(handled);
  ASSERT_EQ(Queues("db").size(), 1u);
  EXPECT_EQ(Files(Queues("db")[0]), 2u);

  // Another database of the set: its queues are not open yet.
  Serve("other", ClientName());
  // The server is already assigned, so the only thing missing for this database is an open queue.
  Indexing::StreamInfo other = Stream("s1", "other");
  ASSERT_FALSE(
      handler_->HandleLogFileWithoutWait(other, WriteLog(other, "ActionLog_1.al"), handled)
          .IsError());
  EXPECT_FALSE(handled);
  EXPECT_TRUE(Queues("other").empty()) << "a queue was opened without waiting";

  // Reset so that the true expected below must have been set by the failing call.
  handled = false;
  EXPECT_TRUE(handler_->HandleLogFileWithoutWait(held, ComponentDir(info) + "/missing.al", handled)
                  .IsError());
  EXPECT_TRUE(handled);
  // Still the two logs from before; the missing file added no entry.
  EXPECT_EQ(Files(Queues("db")[0]), 2u);
}

TEST_F(StreamHandlerTest, ALogWithoutDatabaseIsRefusedWithTheStreamsDescription) {
  Serve("db", ClientName());
  Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  // A proper log in the stream's own folder, so the missing database is the only reason left to
  // refuse it.
  const std::string path = WriteLog(info, "ActionLog_1.al");
  // Carries the stream's name and nothing else. The handler must not fill in the database from the
  // description it was started with.
  Indexing::StreamInfo bare;
  bare.setstring(8, 14, "s1", Indexing::StreamInfo::kTag, 0xbf78bb);
  CZuError err = LogFile(bare, path);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("Database information is empty in stream [<?xml"), std::string::npos)
      << err.AsString();
  EXPECT_EQ(uploads_->QueueCount(), 0u);
}

TEST_F(StreamHandlerTest, AServerWhoseQueueCannotBeOpenedLeavesNoQueueOfTheDatabase) {
  Serve("db", ClientName());
  Serve("db", "client2", 1, "not*a*valid");  // a name that does not split
  const Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  // The second round shows that the failure leaves nothing behind: the next log fails in the same
  // way and does not find a half-opened set of queues.
  for (const char* name : {"ActionLog_1.al", "ActionLog_2.al"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(LogFile(info, WriteLog(info, name)).IsError());
    EXPECT_TRUE(Queues("db").empty());
    EXPECT_EQ(uploads_->QueueCount(), 0u) << "the first server's queue was left open";
  }
}

TEST_F(StreamHandlerTest, OnlyARegularFileInTheStreamsLogFolderIsQueued) {
  Serve("db", ClientName());
  const Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  // Opens the queue with one good log, so that the refusals below come from the path and the final
  // count has a known start of 1.
  ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_1.al")).IsError());
  const std::string folder = ComponentDir(info);

  const std::string outside = Root() + "/outside.al";
  std::ofstream(outside) << "outside";
  // The link itself lies in the right folder, so comparing the text of the path would admit it;
  // only its target gives it away.
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link.al").c_str()), 0);
  fs::create_directory(folder + "/adir.al");
  const Indexing::StreamInfo otherStream = Stream("s2");
  const std::string elsewhere = WriteLog(otherStream, "ActionLog_1.al");

  // Each path breaks one condition. The last one begins with the right folder and leaves it
  // through ".." parts, so a check on the prefix alone would let it pass.
  const std::string refused[] = {
      outside,                          // outside the index cache
      folder + "/link.al",              // a link that leads out of it
      folder + "/adir.al",              // not a regular file
      folder + "/missing.al",           // nothing there
      elsewhere,                        // in the cache, but another stream's folder
      folder + "/" + fs::relative(outside, folder).string(),  // climbs out
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(LogFile(info, path).IsError());
  }
  // The "." part resolves to the log queued at the start. The same file is admitted a second time
  // and listed again, which gives 1 + 1 = 2 files.
  ASSERT_FALSE(LogFile(info, folder + "/./ActionLog_1.al").IsError()) << "the same file again";
  EXPECT_EQ(Files(Queues("db").at(0)), 2u);
}

TEST_F(StreamHandlerTest, ALogFolderMadeAgainDuringTheStreamStillAdmitsItsLogs) {
  Serve("db", ClientName());
  const Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_1.al")).IsError());
  const std::string folder = ComponentDir(info);
  // The next WriteLog makes the folder anew under the same path. A handler that held on to the
  // removed directory, and not to its path, would refuse the log that follows.
  fs::remove_all(folder);
  ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_2.al")).IsError());
  // This file lies directly above the log folder. The link's relative target is resolved from the
  // link's own folder, so it leads there, and the remade folder must still refuse it.
  std::ofstream(folder + "/../outside.al") << "outside";
  ASSERT_EQ(::symlink("../outside.al", (folder + "/link.al").c_str()), 0);
  EXPECT_TRUE(LogFile(info, folder + "/link.al").IsError());
  EXPECT_EQ(Files(Queues("db").at(0)), 2u);
}

TEST_F(StreamHandlerTest, TheAlternateNameAnswerChoosesTheDatabaseOfTheQueues) {
  for (bool alternate : {false, true}) {
    SCOPED_TRACE(alternate);
    // Each round needs a backup set of its own, for example "bs7x" and then "bs7xx", so that
    // servers and answers kept from the first round cannot decide the second.
    backupSet_ += "x";
    SetAnswers(alternate, false);
    // Only the expected name gets a server, and the two checks below make sure the other name has
    // no queue.
    Serve(alternate ? "altdb" : "db", ClientName());
    const Indexing::StreamInfo info = Stream("s1");
    Begin(info);
    ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_1.al")).IsError());
    EXPECT_EQ(Queues("altdb").size(), alternate ? 1u : 0u);
    EXPECT_EQ(Queues("db").size(), alternate ? 0u : 1u);
  }
}

TEST_F(StreamHandlerTest, AStreamKeepsItsAlternateNameAnswerAndTheNextStreamAsksAgain) {
  // Both names have a server, so a switch in the middle of the stream would succeed and show up as
  // logs split over two databases.
  Serve("db", ClientName());
  Serve("altdb", ClientName());
  SetAnswers(true, false);
  const Indexing::StreamInfo first = Stream("s1");
  Begin(first);
  ASSERT_FALSE(LogFile(first, WriteLog(first, "ActionLog_1.al")).IsError());
  // The answer changes while the first stream is running. Its second log must still go to altdb,
  // which is why that queue ends up with 2 files.
  SetAnswers(false, false);
  ASSERT_FALSE(LogFile(first, WriteLog(first, "ActionLog_2.al")).IsError());
  ASSERT_EQ(Queues("altdb").size(), 1u);
  EXPECT_EQ(Files(Queues("altdb")[0]), 2u) << "the stream's logs were split between names";
  EXPECT_TRUE(Queues("db").empty());

  const Indexing::StreamInfo second = Stream("s2");
  // Same backup set but a new handler. From here on Queues reports on the second stream, so altdb
  // is empty although the first stream used it.
  Begin(second);
  ASSERT_FALSE(LogFile(second, WriteLog(second, "ActionLog_1.al")).IsError());
  EXPECT_EQ(Queues("db").size(), 1u) << "the next stream kept the old answer";
  EXPECT_TRUE(Queues("altdb").empty());
}

TEST_F(StreamHandlerTest, LogItemsBecomeLogsStampedWithTheServerTimeWhereAsked) {
  Serve("db", ClientName());
  SetAnswers(false, true);
  SetServerTime(1'700'000'000);
  const Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  // Types 0, 1 and 2 with a record, then type 0 without one. The stamps read back below are in
  // this order.
  Indexing::IdxCommandList list = CommandList(
      {Command(0, "db"), Command(1, "db"), Command(2, "db"), Command(0, "db", false)});
  ASSERT_FALSE(handler_->HandleLogItems(list).IsError());
  EXPECT_TRUE(Queues("db").empty()) << "no log is finished before the commit";
  ASSERT_FALSE(handler_->CommitLogs().IsError());
  ASSERT_EQ(Queues("db").size(), 1u);
  // The four commands share one log, so the commit queues a single file.
  EXPECT_EQ(Files(Queues("db")[0]), 1u);

  const std::vector<WQMessageBase> written = ReadCommands(ComponentDir(info) + "/ActionLog_1.al");
  ASSERT_EQ(written.size(), 4u);
  // One entry per command: the time in its record, 0 where none was set, or -1 where the command
  // has no record at all.
  std::vector<int64_t> stamps;
  for (const WQMessageBase& command : written) {
    // The accessor is not const, hence the cast. The path down is command, item, record, and
    // either step may give null.
    WQMessageBase* item = const_cast<WQMessageBase&>(command).getObjectAccessor(
        true, false, 2, 2, Indexing::IdxCommand::kTag, 0x317b13, 48, 168);
    WQMessageBase* record =
        item == nullptr ? nullptr
                        : item->getObjectAccessor(true, false, 1, 1, Indexing::IdxCommandItem::kTag,
                                                  0x85cd80, 48, 44);
    stamps.push_back(record == nullptr ? -1
                                       : record->getint64(7, Indexing::IdxCommandRecord::kTag, 0x538baf));
  }
  EXPECT_GT(stamps[0], 0);
  EXPECT_EQ(stamps[1], 0) << "type 1 is not stamped";
  // Types 0 and 2 are stamped alike, so both carry the same time.
  EXPECT_EQ(stamps[2], stamps[0]);
  EXPECT_EQ(stamps[3], -1) << "a command without a record is passed unchanged";
}

TEST_F(StreamHandlerTest, ARejectedCommandStopsTheItemsAndCommitsButNotTheLogFiles) {
  Serve("db", ClientName());
  const Indexing::StreamInfo info = Stream("s1");
  Begin(info);
  // The middle command has no database. The valid ones around it show that one bad command fails
  // the whole call.
  Indexing::IdxCommandList bad = CommandList({Command(1, "db"), Command(1, ""), Command(1, "db")});
  CZuError first = handler_->HandleLogItems(bad);
  ASSERT_TRUE(first.IsError());

  // This list is valid by itself, so its refusal can come only from the earlier error, which the
  // handler keeps and repeats as the cause.
  Indexing::IdxCommandList next = CommandList({Command(1, "db")});
  CZuError refused = handler_->HandleLogItems(next);
  EXPECT_NE(refused.AsString().find("No more items from this stream will be handled due to previous error"),
            std::string::npos) << refused.AsString();
  EXPECT_NE(refused.AsString().find("Index command without a database"), std::string::npos);
  CZuError commit = handler_->CommitLogs();
  EXPECT_NE(commit.AsString().find("while handling items"), std::string::npos) << commit.AsString();
  // What the committing peer is told keeps the cause but no place in the build.
  const std::string told = commit.AsString(kErrorFormatShort);
  EXPECT_NE(told.find("Index command without a database"), std::string::npos) << told;
  EXPECT_EQ(told.find(".cpp"), std::string::npos) << told;

  // Log files take a different road from items and are not stopped by the kept error. The count of
  // 1 also shows that no log made from the rejected items was queued.
  ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_9.al")).IsError());
  EXPECT_EQ(Files(Queues("db").at(0)), 1u);
  // The end still marks the queues, and does not hide the refused commit.
  CZuError end = handler_->HandleEndStream();
  EXPECT_NE(end.AsString().find("while handling items"), std::string::npos) << end.AsString();
  // After the end the answer to a commit is a different error, recognised here by its number.
  EXPECT_EQ(FXErrorUtil::GetErrNo(handler_->CommitLogs()), 22) << "the stream has ended";
}

TEST_F(StreamHandlerTest, AStreamWithoutLoggingClientRefusesItemsAndEndsWithoutCommit) {
  Serve("db", ClientName());
  const Indexing::StreamInfo info = Stream("s1");
  // With true the handler is started without a logging client. Items then have nowhere to go and
  // are refused, yet the stream may end without an error although nothing was committed.
  Begin(info, true);
  Indexing::IdxCommandList list = CommandList({Command(1, "db")});
  EXPECT_TRUE(handler_->HandleLogItems(list).IsError());
  EXPECT_FALSE(handler_->HandleEndStream().IsError());
}

TEST_F(StreamHandlerTest, CloudLaptopModeRegistersEveryQueuedLogAndRefreshesTheServers) {
  for (bool laptop : {false, true}) {
    SCOPED_TRACE(laptop);
    // A new set for each round, because the cached servers and registered logs of the first would
    // otherwise be found by the second.
    backupSet_ += "x";
    Serve("db", ClientName(), 1);
    std::vector<I2::Utils::IdxSrvrInfo> servers;
    // Fills the cache while the server has engine type 1 only. The row for type 2 comes
    // afterwards, so the cache stays behind the store until something refreshes it.
    ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()
                     ->FetchOrSetIdxSrvrForDb("db", backupSet_, 1, ClientName(), servers)
                     .IsError());
    Serve("db", ClientName(), 2);  // not yet in the cache
    Indexing::StreamInfo info = Stream("s1");
    // Field 3 holds the flag that turns the mode on; the two rounds differ in nothing else but the
    // backup set.
    info.setint64(3, 3, laptop ? 0x2000 : 0, Indexing::StreamInfo::kTag, 0xb8521);
    Begin(info);
    ASSERT_FALSE(LogFile(info, WriteLog(info, "ActionLog_1.al")).IsError());

    std::vector<I2::LogInfo_t> registered;
    if (laptop) {
      // The 7 is the job number that the fixture gives every stream.
      ASSERT_FALSE(I2::IdxLogsRegister::Instance()
                       ->GetRegisteredLogs(backupSet_, "db", 0, 7, registered)
                       .IsError());
    }
    ASSERT_EQ(registered.size(), laptop ? 1u : 0u);
    if (laptop) {
      // The stream's name is joined with the second and third database identifiers by "*".
      EXPECT_EQ(registered[0].streamId, "s1*second*third");
      EXPECT_EQ(registered[0].logFileName, "ActionLog_1.al");
      EXPECT_EQ(registered[0].hubgroupId, 1u);
    }
    ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()
                     ->FetchOrSetIdxSrvrForDb("db", backupSet_, 1, ClientName(), servers)
                     .IsError());
    // The same lookup as before the log. In laptop mode handling the log refreshed the entry, so
    // the one server now lists types 1 and 2; otherwise the cached entry with type 1 is still
    // returned.
    EXPECT_EQ(servers.at(0).engineTypes.size(), laptop ? 2u : 1u);
  }
}

}  // namespace
}  // namespace streamtest
