// The send-logs request in this process, on a session that is not
// connected (so a request that gets as far as its status message fails
// there): each outcome with its error and the flags word of its own thread
// (4 only when nothing could be packed, never seen by another thread); a
// restore that fails, or is tolerated under the trimmed name; the shutdown
// flag; and the archive path's lock, which a request waits for (quitting
// ends the wait) without touching the archive of the request holding it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collect_fixture.h"
#include "fetch/database_fetcher.h"
#include "fetch/log_fetcher.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "runtime/clock.h"

namespace collecttest {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  CZuError error;
  uint64_t flags = 0;
};

class SendLogsFetcherTest : public CollectFixture {
 protected:
  void SetUp() override {
    CollectFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetUpMedia());
    quit_.store(false);
    I2::DatabaseFetcher::Instance().SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t(&quit_));
  }
  void TearDown() override {
    I2::DatabaseFetcher::Instance().SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t());
    runtime::SetClock(nullptr);
    CollectFixture::TearDown();
  }
  std::string ArchivePath() const { return Cache() + "/JobLogs/" + backupSet_ + ".7z"; }

  // Runs the request on a thread of its own; the error and that thread's
  // flags word.
  Outcome Run(I2::LogFetcher& fetcher, const SendLogs& order) {
    std::unique_ptr<WQMessageBase> request = SendLogsMessage(order);
    Outcome outcome;
    std::thread worker([&] {
      CTxNetwork session;
      outcome.error = fetcher.HandleSendIdxLogsReq(
          static_cast<Indexing::SendIdxLogsReq&>(*request), &session);
      outcome.flags = fetcher.GetFlags();
    });
    worker.join();
    return outcome;
  }

  std::atomic<bool> quit_{false};
  runtime::ManualClock clock_;  // installed by the tests that step time
};

TEST_F(SendLogsFetcherTest, EachOutcomeCarriesItsErrorAndItsOwnFlags) {
  WriteJob(1);
  const std::string onMedia = WriteJob(2);
  const uint32_t afile = ArchiveJob(2, "IdxLogs_V1_2");
  fs::remove_all(onMedia);
  const std::string kNothing = "No action log Files found in the cache!";
  const std::string kNotSent = "Session is not connected";
  struct Row {
    const char* what;
    std::vector<JobEntry> jobs;
    int64_t fetch;
    int64_t trimmed;
    std::string db;
    int code;
    std::string text;
    uint64_t flags;
  };
  const Row rows[] = {
      {"empty job list", {}, 1, 0, "db1", 22, kNothing, 4},
      {"nothing in the cache, not fetching", {{7}, {8}}, 0, 0, "db1", 22, kNothing, 4},
      {"fetch switch other than 1 restores nothing", {{2, "IdxLogs_V1_2", afile}}, 3, 0, "db1",
       22, kNothing, 4},
      {"some packed: on to the status message", {{1}, {7}}, 0, 0, "db1", ENOTCONN, kNotSent, 0},
      {"a restore that fails stops the request", {{1}, {7, "IdxLogs_V1_7", 999}, {8}}, 1, 0,
       "db1", 22, "TXRestoreFiles::", 0},
      {"the trimmed name tolerates it", {{1}, {7, "IdxLogs_V1_7", 999}}, 1, 1, "db1-5", ENOTCONN,
       kNotSent, 0},
  };
  I2::LogFetcher fetcher;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SendLogs order;
    order.jobs = row.jobs;
    order.fetch = row.fetch;
    order.trimmed = row.trimmed;
    order.db = row.db;
    const Outcome outcome = Run(fetcher, order);
    ASSERT_TRUE(outcome.error.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(outcome.error), row.code) << outcome.error.AsString();
    EXPECT_NE(outcome.error.AsString().find(row.text), std::string::npos)
        << outcome.error.AsString();
    EXPECT_EQ(outcome.flags, row.flags);
    EXPECT_EQ(fetcher.GetFlags(), 0u) << "another thread's word";
    EXPECT_FALSE(fs::exists(ArchivePath())) << "the request's archive is deleted";
  }
  EXPECT_FALSE(fs::exists(JobDir("2"))) << "restored without the fetch switch";
  EXPECT_FALSE(fs::exists(JobDir("7"))) << "a failed restore leaves no folder";
}

TEST_F(SendLogsFetcherTest, AShuttingDownFetcherStopsBeforeTheFirstJob) {
  WriteJob(1);
  I2::LogFetcher fetcher;
  ASSERT_FALSE(fetcher.HandleSvcShutDown().IsError());
  SendLogs order;
  order.jobs = {{1}};
  const Outcome outcome = Run(fetcher, order);
  EXPECT_NE(outcome.error.AsString().find("Service Shutdown detected!"), std::string::npos)
      << outcome.error.AsString();
  EXPECT_EQ(outcome.flags, 0u);
  EXPECT_FALSE(fs::exists(ArchivePath()));
}

TEST_F(SendLogsFetcherTest, ARequestWaitsForItsArchivePathAndQuittingEndsTheWait) {
  runtime::ManualClock& clock = clock_;
  runtime::SetClock(&clock);
  WriteJob(1);
  I2::DatabaseFetcher& paths = I2::DatabaseFetcher::Instance();
  I2::LogFetcher fetcher;
  SendLogs order;
  order.jobs = {{1}};
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quitting" : "released");
    quit_.store(false);
    // Another request's archive at the path, which it holds.
    fs::create_directories(fs::path(ArchivePath()).parent_path());
    std::ofstream(ArchivePath()) << "another request's archive";
    ASSERT_FALSE(paths.LockZipMutex(ArchivePath()).IsError());
    Outcome outcome;
    std::thread worker([&] { outcome = Run(fetcher, order); });
    const bool waited = clock.WaitForWaiters(1);
    EXPECT_TRUE(waited) << "the request waits for the archive path";
    EXPECT_EQ(Read(ArchivePath()), "another request's archive");
    if (quit) {
      quit_.store(true);
      clock.Advance(std::chrono::seconds(1));
      worker.join();
      EXPECT_EQ(FXErrorUtil::GetErrNo(outcome.error), 1001) << outcome.error.AsString();
      EXPECT_EQ(Read(ArchivePath()), "another request's archive");
    } else {
      // Given back: the request packs, fails at its status message and
      // deletes its own archive.
      EXPECT_FALSE(paths.UnlockZipMutex(ArchivePath()).IsError());
      clock.Advance(std::chrono::seconds(1));
      worker.join();
      EXPECT_EQ(FXErrorUtil::GetErrNo(outcome.error), ENOTCONN) << outcome.error.AsString();
      EXPECT_FALSE(fs::exists(ArchivePath()));
    }
    if (quit) {
      EXPECT_FALSE(paths.UnlockZipMutex(ArchivePath()).IsError());
    }
    EXPECT_FALSE(paths.IsZipPathHeld(ArchivePath()));
  }
}

}  // namespace
}  // namespace collecttest
