// A replay of a database's stored transactions beside its delivery, on
// real threads. The index server completes each transaction as it arrives,
// so the delivery walks the line on the manager's pool; another thread
// completes the last id whenever nothing is in flight, so the delivery also
// asks again and again for the id after the last one (which empties the
// handler's queue). Replays from one start id, made one after another on
// this thread meanwhile, each begin with that id, whatever the delivery took
// or dropped of the line the replay had loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transactions_fixture.h"

namespace transactions_test {
namespace {

const App::IdxDbEngineType kLiveUpdateEngine = static_cast<App::IdxDbEngineType>(1);

class ReplayRaceTest : public TransactionsFixture {
 protected:
  // Transactions 1..last of bs:db in folders of ten (1, 11, 21, ...).
  void StoreUpTo(int64_t last) {
    for (int64_t folder = 1; folder <= last; folder += 10)
      MakeFolder(folder, folder, std::min(folder + 9, last));
  }
};

TEST_F(ReplayRaceTest, EveryReplayBeginsAtItsStartIdBesideADeliveryAskingPastTheLast) {
  constexpr int64_t kLast = 60;
  constexpr int64_t kStart = 5;
  constexpr int kReplays = 400;
  StoreUpTo(kLast);
  CompleteOnSend(true);
  const I2::db_id_t key("bs", "db");
  std::atomic<bool> replaying{true};
  std::thread upToDate([&] {
    while (replaying.load()) {
      if (mgr_->InFlight(key) == 0)
        EXPECT_FALSE(mgr_->HandleTransactionComplete(key, kLast, 1).IsError());
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kReplays; ++i) {
    CZuError err = mgr_->PushTransactionsForDb(key, kStart, 0, kLiveUpdateEngine);
    EXPECT_FALSE(err.IsError()) << err.AsString();
  }
  replaying = false;
  upToDate.join();
  // A replay sends its first transaction itself; the rest go from the pool.
  const std::vector<std::string> firsts = SentOn(std::this_thread::get_id());
  ASSERT_EQ(firsts.size(), static_cast<size_t>(kReplays));
  int elsewhere = 0;
  std::string first;
  for (const std::string& sent : firsts) {
    if (sent == "bs:db#" + std::to_string(kStart)) continue;
    if (elsewhere++ == 0) first = sent;
  }
  EXPECT_EQ(elsewhere, 0) << elsewhere << " of " << kReplays << " replays began elsewhere than "
                          << kStart << ", the first with " << first;
}

}  // namespace
}  // namespace transactions_test
