// The order of hand-offs on the receiving side of the stream road: the turn
// of a stream directory (waited for no longer than the receive time-out and
// not past a quit, on a manual clock), and the pending-playback records of a
// directory (due in log order, a receipt's own record kept from others and,
// once its file is in place, nothing after it due before it, an earlier
// log's receipt let go first, the engine types still needing a file
// remembered across a restart).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "shipping/directory_turns.h"
#include "shipping/pending_playbacks.h"
#include "shipping/receipt_target.h"
#include "testsupport/site_fixture.h"

namespace shippingtest {
namespace {

using std::chrono::seconds;

constexpr auto kGuard = std::chrono::seconds(30);
constexpr runtime::Duration kReceiveTimeout = std::chrono::seconds(1800);

class DirectoryTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::SetClock(&clock_); }
  void TearDown() override { runtime::SetClock(nullptr); }

  // Waits on a thread of its own for the turn of dir; parked on the clock
  // when this returns.
  std::future<CZuError> Waiter(const std::string& dir) {
    std::future<CZuError> result = std::async(std::launch::async, [this, dir] {
      return I2::DirectoryTurns::Instance().Take(dir, kReceiveTimeout,
                                                 I2::Utils::QuitFlagChecker_t(&quit_));
    });
    EXPECT_TRUE(clock_.WaitForWaiters(1)) << "the waiter never waited for the turn";
    return result;
  }
  // The waiter's result, failing the test when it did not end within the
  // guard (the waiter is then let go by a quit and the whole time-out).
  CZuError Ended(std::future<CZuError>& waiter, const char* what) {
    if (waiter.wait_for(kGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the wait for the turn did not end: " << what;
      quit_.store(true);
      clock_.Advance(kReceiveTimeout);
    }
    return waiter.get();
  }

  runtime::ManualClock clock_;
  std::atomic<bool> quit_{false};
};

TEST_F(DirectoryTurnTest, TheWaitEndsWithTheTurnTheReceiveTimeOutOrAQuit) {
  struct Case {
    const char* what;
    std::function<void()> end;
    const char* refusal;  // nullptr: the turn is had
  };
  const Case cases[] = {
      {"the holder gives the turn back",
       [] { I2::DirectoryTurns::Instance().Give("dir"); }, nullptr},
      {"the receive time-out passes",
       [this] {
         clock_.Advance(kReceiveTimeout - seconds(1));
         ASSERT_TRUE(clock_.WaitForWaiters(1)) << "the wait ended before the time-out";
         clock_.Advance(seconds(1));
       },
       "Timed out waiting for the turn of directory [dir]"},
      {"the service quits",
       [this] {
         quit_.store(true);
         clock_.Advance(seconds(1));
       },
       "Service shut down while waiting for the turn of directory [dir]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quit_.store(false);
    ASSERT_FALSE(I2::DirectoryTurns::Instance().Take("dir", kReceiveTimeout, {}).IsError());
    std::future<CZuError> waiter = Waiter("dir");
    // Another directory's turn is free all the while.
    ASSERT_FALSE(I2::DirectoryTurns::Instance().Take("other", seconds(0), {}).IsError());
    I2::DirectoryTurns::Instance().Give("other");
    c.end();
    const CZuError result = Ended(waiter, c.what);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(result.IsError()) << result.AsString();
    } else {
      ASSERT_TRUE(result.IsError());
      EXPECT_NE(result.AsString().find(c.refusal), std::string::npos) << result.AsString();
    }
    // Whoever holds the turn now gives it back.
    I2::DirectoryTurns::Instance().Give("dir");
    EXPECT_FALSE(I2::DirectoryTurns::Instance().Take("dir", seconds(0), {}).IsError());
    I2::DirectoryTurns::Instance().Give("dir");
  }
}

class PendingRecordsTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
  }

  // A transfer request of the component s1/n1/c1 for name.
  static Indexing::TransferFileReq Request(const std::string& name, int64_t fileType,
                                           std::vector<int> engineTypes) {
    constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
    constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;
    Indexing::StreamInfo info;
    info.setint64(1, 1, 5, kStreamTag, 0x9a9b8);
    info.setstring(6, 9, "bs", kStreamTag, 0xe8cdc9);
    info.setstring(8, 14, "s1", kStreamTag, 0xbf78bb);
    info.setint64(10, 19, 1, kStreamTag, 0xabf829);
    info.setstring(11, 20, "clientA", kStreamTag, 0xb304f6);
    IdxMetadata::IdxDbInfo db;
    db.setstring(1, 1, "db", kDbTag, 0x74597c);
    db.setstring(2, 5, "n1", kDbTag, 0xb81ac0);
    db.setstring(3, 9, "c1", kDbTag, 0xa582d8);
    info.setObjectAccessor(db, 7, 13, kStreamTag, 0x2c764c);
    Indexing::TransferFileReq request;
    constexpr uint32_t kTag = Indexing::TransferFileReq::kTag;
    request.setint64(1, 1, fileType, kTag, 0x28dad6);
    request.setstring(2, 2, name, kTag, 0x25c627);
    request.setObjectAccessor(info, 3, 6, kTag, 0xc4684e);
    request.setlistint(4, 7, &engineTypes, kTag, 0x853c3c);
    return request;
  }
  // Records name in records as a receipt would; its target.
  static I2::ReceiptTarget Record(I2::PendingPlaybacks& records, const std::string& name,
                                  int64_t fileType = 0) {
    Indexing::TransferFileReq request = Request(name, fileType, {1, 2});
    I2::ReceiptTarget target;
    EXPECT_FALSE(I2::ResolveTarget(request, target).IsError()) << name;
    EXPECT_FALSE(records.Record(request, target).IsError()) << name;
    return target;
  }
  static std::vector<std::string> DueNames(I2::PendingPlaybacks& records, const std::string& dir,
                                           const std::string& own = "") {
    std::vector<std::string> names;
    for (const I2::PendingPlaybacks::Due& due : records.DueIn(dir, own))
      names.push_back(due.filePath.substr(due.filePath.rfind('/') + 1));
    return names;
  }
};

TEST_F(PendingRecordsTest, RecordsAreDueInLogOrderOnceNoOtherReceiptHoldsThem) {
  I2::PendingPlaybacks records;
  const std::string dir = Record(records, I2::JOB_COMMIT_FILE, 1).dir;
  for (uint64_t n : {10, 9, 2, 11, 1}) Record(records, I2::Utils::makeLogfileName(n));
  for (const std::string& name : {std::string(I2::JOB_COMMIT_FILE), std::string("ActionLog_10.al"),
                                  std::string("ActionLog_2.al"), std::string("ActionLog_1.al")})
    records.Release(dir + "/" + name);
  // 9 and 11 are held by their receipts, their files still arriving: due
  // only to their own receipt, they hold nothing else up.
  const std::vector<std::string> free = {"ActionLog_1.al", "ActionLog_2.al", "ActionLog_10.al",
                                         I2::JOB_COMMIT_FILE};
  EXPECT_EQ(DueNames(records, dir), free);
  const std::vector<std::string> toNine = {"ActionLog_1.al", "ActionLog_2.al", "ActionLog_9.al",
                                           "ActionLog_10.al", I2::JOB_COMMIT_FILE};
  EXPECT_EQ(DueNames(records, dir, dir + "/ActionLog_9.al"), toNine);
  // Once 9's file is in place its receipt hands it off first: nothing after
  // it is due to anyone else before it.
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/ActionLog_9.al") << "log";
  EXPECT_EQ(DueNames(records, dir), (std::vector<std::string>{"ActionLog_1.al", "ActionLog_2.al"}));
  EXPECT_EQ(DueNames(records, dir, dir + "/ActionLog_11.al"),
            (std::vector<std::string>{"ActionLog_1.al", "ActionLog_2.al"}));
  EXPECT_EQ(DueNames(records, dir, dir + "/ActionLog_9.al"), toNine);
  EXPECT_EQ(records.DirectoriesDue(), std::vector<std::string>{dir});
  // The receipt of 11 lets the held earlier log 9 go first.
  EXPECT_EQ(records.EarlierHeld(dir, dir + "/ActionLog_11.al"),
            std::vector<std::string>{dir + "/ActionLog_9.al"});
  std::future<CZuError> waiter = std::async(std::launch::async, [&] {
    return records.AwaitRelease(dir + "/ActionLog_9.al", runtime::kNoDeadline, {});
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the wait ended while the record was held";
  records.Release(dir + "/ActionLog_9.al");
  ASSERT_EQ(waiter.wait_for(kGuard), std::future_status::ready)
      << "the wait did not end with the release";
  EXPECT_FALSE(waiter.get().IsError());

  // A file announced again while its first receipt plays it: the first
  // receipt's forgetting leaves the record to the second one.
  const std::string again = dir + "/ActionLog_1.al";
  Record(records, "ActionLog_1.al");
  ASSERT_FALSE(records.Forget(again, "").IsError());
  EXPECT_EQ(DueNames(records, dir, again).front(), "ActionLog_1.al");
  records.Release(again);
  ASSERT_FALSE(records.Forget(again, "").IsError());
  EXPECT_EQ(DueNames(records, dir, again).front(), "ActionLog_2.al");
}

// A record keeps every folder above its file (the job's log directory the
// cleanup and a failed archive would remove) still to be delivered, held
// by its receipt or due, until it is forgotten.
TEST_F(PendingRecordsTest, ARecordKeepsTheFoldersAboveItsFileUndelivered) {
  I2::PendingPlaybacks records;
  const std::string dir = Record(records, "ActionLog_1.al").dir;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  const struct {
    std::string folder;
    bool undelivered;
  } rows[] = {{dir, true}, {dir + "/", true}, {parent, true}, {dir + "x", false},
              {dir + "/ActionLog_1.al", false}, {"/elsewhere", false}};
  for (bool released : {false, true}) {
    if (released) records.Release(dir + "/ActionLog_1.al");
    for (const auto& row : rows)
      EXPECT_EQ(records.HoldsFilesUnder(row.folder), row.undelivered)
          << row.folder << (released ? " (due)" : " (held)");
  }
  ASSERT_FALSE(records.Forget(dir + "/ActionLog_1.al", "").IsError());
  EXPECT_FALSE(records.HoldsFilesUnder(parent));
}

TEST_F(PendingRecordsTest, AfterARestartRecordsKeepTheirOrderAndTheEngineTypesStillToServe) {
  std::string dir;
  {
    I2::PendingPlaybacks before;
    for (uint64_t n : {3, 12, 1}) dir = Record(before, I2::Utils::makeLogfileName(n)).dir;
    ASSERT_FALSE(before.Narrow(dir + "/ActionLog_1.al", {2}).IsError());
  }
  I2::PendingPlaybacks after;
  ASSERT_FALSE(after.Load().IsError());
  EXPECT_EQ(DueNames(after, dir),
            (std::vector<std::string>{"ActionLog_1.al", "ActionLog_3.al", "ActionLog_12.al"}));
  for (const I2::PendingPlaybacks::Due& due : after.DueIn(dir, "")) {
    Indexing::TransferFileReq request;
    ASSERT_FALSE(I2::PendingPlaybacks::ReadRecord(due.recordPath, request).IsError());
    I2::ReceiptTarget target;
    ASSERT_FALSE(I2::ResolveTarget(request, target).IsError());
    EXPECT_EQ(target.engineTypes, due.filePath == dir + "/ActionLog_1.al"
                                      ? std::vector<int>{2}
                                      : (std::vector<int>{1, 2}))
        << due.filePath;
  }
}

}  // namespace
}  // namespace shippingtest
