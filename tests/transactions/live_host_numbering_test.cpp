// Where delivery resumes through the real host: after a rollover that
// starts a database's numbering again, and after a restart whose committed
// id lags what the index server applied (the index server acknowledges
// again what it had applied, and the line moves on).
#include "live_host_fixture.h"
#include "transactions_fixture.h"

namespace transactions_test {
namespace {

class LiveHostNumberingTest : public LiveHostFixture {
 protected:
  std::string LiveLogs() {
    std::string liveLogs;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetLiveLogsDir(ClientName(), liveLogs).IsError());
    return liveLogs;
  }
  void SetCommitted(const std::string& bs, const std::string& db, int64_t id) {
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    ASSERT_FALSE(store->SetCommittedTransaction(bs, db, id, true).IsError());
  }
};

TEST_F(LiveHostNumberingTest, DeliveryGoesOnAfterARolloverStartsTheNumberingAgain) {
  // A database at the reset limit: its last 3 transactions on disk, all
  // applied by the index server.
  WriteFolderFile(LiveLogs() + "/bs/db", 1, 99998, 100000, "bs", "db");
  SetCommitted("bs", "db", 100000);
  ASSERT_GE(StartIndexServer(), 0);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 100001"});
  AwaitUpToDate("db", 100001);
  // Past the limit: the rollover's new handler numbers from 1 again.
  EXPECT_EQ(Client({"rollover", "bs", "db"}), std::vector<std::string>{"rollover bs db -"});
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "2"}),
            (std::vector<std::string>{"update 5 1", "update 5 2"}));
  AwaitUpToDate("db", 2);
  EXPECT_EQ(Arrived("db"), (std::vector<std::string>{"100001", "1", "2"}));
}

TEST_F(LiveHostNumberingTest, ARestartBehindTheAppliedIdResendsAndMovesOn) {
  ASSERT_GE(StartIndexServer(), 0);
  int host = StartHost();
  ASSERT_GE(host, 0);
  EXPECT_EQ(Client({"update", "bs", "db", "--count", "3"}).size(), 3u);
  AwaitUpToDate("db", 3);
  Stop(host, SIGTERM);
  // The central server lags: it last heard of 1, the index server applied 3.
  SetCommitted("bs", "db", 1);
  ASSERT_GE(StartHost(), 0);
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 4"});
  AwaitUpToDate("db", 4);
  // 2 and 3 go again and are acknowledged without being applied twice.
  EXPECT_EQ(Arrived("db"), (std::vector<std::string>{"1", "2", "3", "2!twice", "3!twice", "4"}));
}

}  // namespace
}  // namespace transactions_test
