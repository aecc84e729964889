// The manager's delivery: one transaction in flight per database, each
// completion releasing the next, the up-to-date notice, failed sends that
// stay first in line, overdue completions, rollover, latest id, names that
// would leave the live-logs folder, a reset whose removal fails, and the
// erase audit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "faulty_os.h"
#include "messages/catalogue.h"
#include "sitestore/site_store.h"
#include "testsupport/wait_until.h"
#include "transactions/live_update_fields.h"
#include "transactions_fixture.h"

namespace transactions_test {
namespace {

using Strings = std::vector<std::string>;

class ManagerTest : public TransactionsFixture {
 protected:
  std::vector<int64_t> recorded_;  // ids sent by a restarted manager
};

TEST_F(ManagerTest, OneInFlightPerDatabaseEachCompletionReleasingTheNext) {
  EXPECT_EQ(Add(), 1);
  EXPECT_EQ(Add(), 2);
  EXPECT_EQ(Add("bs", "other"), 1);
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:other#1"}));
  EXPECT_EQ(mgr_->InFlight(I2::db_id_t("bs", "db")), 1);
  Complete(1);
  EXPECT_EQ(Add(), 3);
  Complete(2);
  Complete(3);
  Complete(1, "bs", "other");
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:other#1", "bs:db#2", "bs:db#3", "bs:db up-to-date",
                             "bs:other up-to-date"}));
}

TEST_F(ManagerTest, ACompletionCountsOnlyForTheTransactionInFlight) {
  ASSERT_EQ(Add(), 1);
  ASSERT_EQ(Add(), 2);
  Complete(2);  // not the one in flight
  Complete(7);
  EXPECT_EQ(Sent(), Strings{"bs:db#1"});
  Complete(1);
  Complete(1);  // again: 2 is in flight now
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:db#2"}));
}

TEST_F(ManagerTest, ACompletionArrivingBeforeItsSendReturnsReleasesTheNext) {
  CompleteOnSend(true);
  ASSERT_EQ(Add(), 1);
  ASSERT_EQ(Add(), 2);
  ASSERT_EQ(Add(), 3);
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:db up-to-date", "bs:db#2", "bs:db up-to-date",
                             "bs:db#3", "bs:db up-to-date"}));
  EXPECT_EQ(mgr_->InFlight(I2::db_id_t("bs", "db")), 0);
}

TEST_F(ManagerTest, AFailedSendStaysFirstAndGoesAtTheNextTransaction) {
  RefuseSends(true);
  EXPECT_EQ(Add(), 1);  // stored: accepted although the send failed
  RefuseSends(false);
  EXPECT_EQ(Add(), 2);
  EXPECT_EQ(Sent(), Strings{"bs:db#1"});
  RefuseSends(true);
  // The send of 2 fails: 2 stays first.
  Complete(1);
  RefuseSends(false);
  EXPECT_EQ(Add(), 3);
  Complete(2);
  Complete(3);
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:db#2", "bs:db#3", "bs:db up-to-date"}));
}

// The index server is down when the last transaction is sent and comes
// back; no transaction and no completion follows: the watch's next look,
// a tenth of the resend limit later, sends it.
TEST_F(ManagerTest, AFailedSendWithNothingAfterItGoesAtTheWatchsNextLook) {
  mgr_->SetResendLimit(std::chrono::minutes(10));
  RefuseSends(true);
  ASSERT_EQ(Add(), 1);
  RefuseSends(false);
  clock_.Advance(std::chrono::seconds(59));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), Strings{});
  clock_.Advance(std::chrono::seconds(1));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), Strings{"bs:db#1"});
  Complete(1);
  clock_.Advance(std::chrono::hours(1));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:db up-to-date"}));
}

TEST_F(ManagerTest, AnOverdueCompletionSendsTheTransactionAgain) {
  mgr_->SetResendLimit(std::chrono::minutes(10));
  ASSERT_EQ(Add(), 1);
  clock_.Advance(std::chrono::minutes(9));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), Strings{"bs:db#1"});
  clock_.Advance(std::chrono::minutes(2));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:db#1"}));
  Complete(1);
  clock_.Advance(std::chrono::hours(1));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:db#1", "bs:db up-to-date"}));
}

// Under a time scale a completion is overdue only after the index server has
// had real time to store the transaction: a loaded machine answering late
// must not see it again. The clock as it runs (the real one) is used here.
TEST_F(ManagerTest, AnOverdueCompletionWaitsAFloorOfRealTimeUnderATimeScale) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const struct {
    double scale;
    minutes limit;
    runtime::Duration wanted;
  } cases[] = {
      {1.0, minutes(10), minutes(10)},
      {0.001, minutes(10), seconds(10000)},  // 10 s of real time
      {0.001, minutes(600), minutes(600)},   // already longer than the floor
  };
  runtime::SetClock(nullptr);
  for (const auto& c : cases) {
    runtime::SetTimeScale(c.scale);
    mgr_->SetResendLimit(c.limit);
    EXPECT_EQ(std::chrono::duration_cast<seconds>(mgr_->OverdueAfter()),
              std::chrono::duration_cast<seconds>(c.wanted))
        << c.scale;
  }
  runtime::SetTimeScale(1.0);
  runtime::SetClock(&clock_);
}

// A step of the pool held until released (the body of a pool item).
struct HeldStep {
  std::atomic<bool> started{false};
  std::shared_future<void> released;
  static void* Run(void* arg) {
    auto* step = static_cast<HeldStep*>(arg);
    step->started = true;
    step->released.wait();
    return nullptr;
  }
};

// The stop's wait for the pool: a delivery inside its send to an index
// server is not waited for (the transaction stays stored and goes again
// after the restart), nor the resend the watch queued behind it (it sends
// nothing once stopping); any other step of the pool is, until it ends.
TEST_F(ManagerTest, TheStopWaitsForThePoolsStepsButNotForASend) {
  std::promise<void> releaseSend;
  std::shared_future<void> sendReleased = releaseSend.get_future().share();
  std::atomic<bool> inSend{false};
  I2::TransactionMgr mgr;
  ASSERT_FALSE(mgr.Initialize(LiveRoot(), "client1", std::make_unique<ScriptedUpdater>(),
                              [&](const I2::db_id_t&, WQMessageBase&, int) {
                                inSend = true;
                                sendReleased.wait();
                                return CZuError::Success();
                              })
                   .IsError());
  int64_t id = 0;
  ASSERT_FALSE(mgr.AddTransaction(Update("bs", "db"), 1, id).IsError());
  testsupport::WaitUntil([&] { return inSend.load(); }, testsupport::kWaitGuard,
                         "the send of transaction 1");
  mgr.SetResendLimit(std::chrono::minutes(10));
  clock_.Advance(std::chrono::minutes(11));
  mgr.ResendOverdue();
  mgr.StopResendWatch();
  EXPECT_TRUE(mgr.WaitForStepsToEnd(runtime::Duration::zero()))
      << "a send is not waited for, nor the resend queued behind it";

  std::promise<void> releaseStep;
  HeldStep step;
  step.released = releaseStep.get_future().share();
  ASSERT_FALSE(mgr.PushJobForWorkerThread(HeldStep::Run, &step).IsError());
  testsupport::WaitUntil([&] { return step.started.load(); }, testsupport::kWaitGuard,
                         "the held step");
  EXPECT_FALSE(mgr.WaitForStepsToEnd(runtime::Duration::zero())) << "a step is waited for";
  releaseStep.set_value();
  testsupport::WaitUntil([&] { return mgr.WaitForStepsToEnd(runtime::Duration::zero()); },
                         testsupport::kWaitGuard, "the end of the step");
  releaseSend.set_value();
}

TEST_F(ManagerTest, NamesThatWouldLeaveTheLiveLogsFolderAreRefused) {
  const struct {
    const char* bs;
    const char* db;
  } cases[] = {{"..", "db"}, {"bs", ".."}, {"a/b", "db"}, {"bs", "/etc"}, {"", "db"}, {"bs", ""}, {".", "db"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Add(c.bs, c.db), -1) << c.bs << "|" << c.db;
    int64_t latest = 5;
    CZuError err = mgr_->GetLatestTransactionId(I2::db_id_t(c.bs, c.db), latest);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
    EXPECT_EQ(latest, 5);
    EXPECT_TRUE(mgr_->HandleTransactionComplete(I2::db_id_t(c.bs, c.db), 1, 1).IsError());
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(std::filesystem::exists(LiveRoot()));
  EXPECT_FALSE(std::filesystem::exists(Root() + "/etc"));
}

TEST_F(ManagerTest, RolloverFillsTheFirstEntryOfEachDatabaseWithAFolderAndKeepsDelivery) {
  for (int i = 0; i < 3; ++i) ASSERT_GT(Add(), 0);
  ASSERT_EQ(Add("bs", "empty"), 1);
  Complete(1, "bs", "empty");
  Indexing::RolloverLiveLogs req;
  std::vector<WQMessageBase> list;
  for (const char* db : {"db", "db", "unknown", "empty"}) {
    Indexing::DBTransactionInfo info;
    info.setstring(1, 1, "bs", Indexing::DBTransactionInfo::kTag, 0x4818a1);
    info.setstring(2, 5, db, Indexing::DBTransactionInfo::kTag, 0x2e8c29);
    list.push_back(info);
  }
  req.setlistobject(1, 1, &list, Indexing::RolloverLiveLogs::kTag, 0x2dc23c);
  ASSERT_FALSE(mgr_->RollOverAllDBTransactionFolders(req).IsError());
  std::vector<WQMessageBase>& back = req.getlistobject(1, 1, Indexing::RolloverLiveLogs::kTag, 0x2dc23c, true);
  ASSERT_EQ(back.size(), 4u);
  const int64_t want[] = {3, -1, -1, 1};
  for (size_t i = 0; i < 4; ++i) {
    const bool set = back[i].isSet(3, Indexing::DBTransactionInfo::kTag, 0xb79c99);
    EXPECT_EQ(set ? back[i].getint64(9, Indexing::DBTransactionInfo::kTag, 0xb79c99) : -1, want[i]) << i;
  }
  EXPECT_TRUE(std::filesystem::is_directory(DbDir() + "/4"));
  EXPECT_FALSE(std::filesystem::exists(DbDir("bs", "unknown")));
  // 1 is still in flight across the new handler: 4 waits for it.
  EXPECT_EQ(Add(), 4);
  Complete(1);
  Complete(2);
  Complete(3);
  EXPECT_EQ(Sent(), (Strings{"bs:db#1", "bs:empty#1", "bs:empty up-to-date", "bs:db#2", "bs:db#3", "bs:db#4"}));
  EXPECT_EQ(IdsInFolder(4), std::vector<int64_t>{4});
}

TEST_F(ManagerTest, LatestIdOfANewDatabaseMakesItsFolder) {
  updater_->committed = 40;
  updater_->known = true;
  int64_t latest = 0;
  ASSERT_FALSE(mgr_->GetLatestTransactionId(I2::db_id_t("bs", "fresh"), latest).IsError());
  EXPECT_EQ(latest, 40);
  EXPECT_TRUE(std::filesystem::is_directory(DbDir("bs", "fresh") + "/41"));
  // The server applied 40: the next one goes at once.
  EXPECT_EQ(Add("bs", "fresh"), 41);
  EXPECT_EQ(Sent(), Strings{"bs:fresh#41"});
}

TEST_F(ManagerTest, AfterARestartTheStoredTransactionsGoFromTheCommittedId) {
  for (int i = 0; i < 3; ++i) ASSERT_GT(Add(), 0);
  Complete(1);
  mgr_ = std::make_unique<I2::TransactionMgr>();
  auto updater = std::make_unique<ScriptedUpdater>();
  updater->committed = 1;  // what the index server applied and stored
  updater_ = updater.get();
  ClearSent();
  ASSERT_FALSE(mgr_->Initialize(LiveRoot(), "client1", std::move(updater),
                                [this](const I2::db_id_t&, WQMessageBase& msg, int) {
                                  recorded_.push_back(I2::tx::TransactionId(msg));
                                  return CZuError::Success();
                                })
                   .IsError());
  int64_t id = 0;
  ASSERT_FALSE(mgr_->AddTransaction(Update("bs", "db"), 1, id).IsError());
  EXPECT_EQ(id, 4);
  ASSERT_TRUE(mgr_->WaitForDeliveries(std::chrono::seconds(30)));
  Complete(2);
  Complete(3);
  EXPECT_EQ(recorded_, (std::vector<int64_t>{2, 3, 4}));
}

// The start's look at what is stored: nothing before any folder is made; after
// a restart with no new transaction, each database's stored transactions go a
// resend limit later from the committed id + 1 (completions send the rest),
// and a database its index server is up to date with gets nothing.
TEST_F(ManagerTest, AtTheStartTheStoredTransactionsGoWithoutANewOne) {
  mgr_->DeliverStored();
  EXPECT_EQ(Sent(), Strings{});
  EXPECT_FALSE(std::filesystem::exists(LiveRoot()));

  for (int i = 0; i < 3; ++i) ASSERT_GT(Add(), 0);
  ASSERT_EQ(Add("bs", "done"), 1);
  Complete(1);
  Complete(1, "bs", "done");
  updater_->committed = 1;  // what the index server applied and stored
  updater_->known = true;
  RestartManager();
  ClearSent();
  // A folder no handler numbered is not this service's: left as it is.
  const std::string foreign = LiveRoot() + "/bs/foreign";
  std::filesystem::create_directories(foreign);
  std::ofstream(foreign + "/data.bin") << "not a transaction";
  mgr_->SetResendLimit(std::chrono::minutes(10));
  mgr_->DeliverStored();
  // A completion the index server still owes the previous run may come
  // first: nothing goes before a resend limit.
  clock_.Advance(std::chrono::minutes(9));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), Strings{});
  clock_.Advance(std::chrono::minutes(1));
  mgr_->ResendOverdue();
  EXPECT_EQ(Sent(), Strings{"bs:db#2"});
  Complete(2);
  Complete(3);
  EXPECT_EQ(Sent(), (Strings{"bs:db#2", "bs:db#3", "bs:db up-to-date"}));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(foreign)) ++entries;
  EXPECT_EQ(entries, 1u) << "the foreign folder was touched";
}

// The central server's id is past the reset limit and nothing in the
// database's folder can be removed (a file root owns, a read-only mount):
// every live update is still stored and acknowledged, none is numbered with
// an id stored beside it, and each is delivered.
TEST_F(ManagerTest, AResetWhoseRemovalFailsEveryTimeRefusesNoUpdate) {
  for (int64_t id = 1; id <= 9; ++id) {
    ASSERT_EQ(Add(), id);
    Complete(id);
  }
  updater_->committed = 100007;
  updater_->known = true;
  RestartManager();
  ClearSent();
  // Whatever of the database's files a reset moves aside stays where it
  // cannot be removed as well.
  FaultyOs os;
  os.removeFailsUnder = std::filesystem::path(DbDir()).parent_path().string();
  os.removeErrno = EACCES;
  FXOsOverride seam(os);
  std::vector<int64_t> acknowledged;
  for (int i = 0; i < 3; ++i) acknowledged.push_back(Add());
  // Acknowledged (not -1) and rising.
  for (size_t i = 0; i < acknowledged.size(); ++i)
    EXPECT_GT(acknowledged[i], i == 0 ? 0 : acknowledged[i - 1]) << i;
  // Each is stored once among the database's folders: an old numbering
  // left in place beside it holds none of its ids.
  std::map<int64_t, int> stored;
  for (const auto& entry : std::filesystem::directory_iterator(DbDir())) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (int64_t id : IdsInFolder(std::stoll(name))) ++stored[id];
  }
  Strings delivered;
  for (int64_t id : acknowledged) {
    EXPECT_EQ(stored[id], 1) << id;
    delivered.push_back("bs:db#" + std::to_string(id));
  }
  delivered.push_back("bs:db up-to-date");
  EXPECT_EQ(CompleteAll("db"), delivered);
}

class EraseAuditTest : public TransactionsFixture {
 protected:
  std::vector<SiteAuditRecord> Audits() {
    mgr_->WaitForAudits(30);
    std::shared_ptr<SiteStore> store;
    std::vector<SiteAuditRecord> records;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    EXPECT_FALSE(store->ListAuditRecords(records).IsError());
    return records;
  }
  int64_t AddErase(std::unique_ptr<Indexing::IdxLiveUpdateReq> req) {
    int64_t id = 0;
    EXPECT_FALSE(mgr_->AddTransaction(std::move(req), 1, id).IsError());
    return id;
  }
};

TEST_F(EraseAuditTest, AnEraseIsAuditedWithItsClientLineAndAtMostAHundredPaths) {
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) paths.push_back("/data/f" + std::to_string(i));
  ASSERT_EQ(AddErase(Erase("bs", "db", paths)), 1);
  ASSERT_EQ(AddErase(Erase("bs", "db", {})), 2);
  auto update = Erase("bs", "db", {"/x"});
  update->setint64(1, 1, 3, Indexing::IdxLiveUpdateReq::kTag, 0x5cafa3);
  ASSERT_EQ(AddErase(std::move(update)), 3);
  const std::vector<SiteAuditRecord> records = Audits();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].opCode, 0x54000257);
  EXPECT_EQ(records[0].userId, 0);
  ASSERT_EQ(records[0].lines.size(), 102u);
  EXPECT_EQ(records[0].lines[0].messageId, 0x55000655);
  EXPECT_EQ(records[0].lines[0].params, (std::vector<std::string>{"client1", "bs"}));
  EXPECT_EQ(records[0].lines[1].messageId, 0x0E000128);
  EXPECT_TRUE(records[0].lines[1].params.empty());
  EXPECT_EQ(records[0].lines[2].params, std::vector<std::string>{"/data/f0"});
  EXPECT_EQ(records[0].lines[101].params, std::vector<std::string>{"/data/f99"});
}

TEST_F(EraseAuditTest, TheUserIdComesFromTheOptionsElseFromTheUserEntity) {
  const struct {
    int64_t options;  // -1: not set
    int64_t entity;
    int64_t want;
  } cases[] = {{-1, -1, 0}, {7, -1, 7}, {0, 9, 9}, {5, 9, 5}, {-1, 11, 11}};
  for (const auto& c : cases) {
    databrowse::BrowseRequest browse;
    if (c.options >= 0) {
      databrowse::BrowseAdvancedOptions options;
      options.setint64(1, 1, c.options, databrowse::BrowseAdvancedOptions::kTag, 0xbc3f5f);
      browse.setObjectAccessor(options, 11, 11, databrowse::BrowseRequest::kTag, 0x19066b);
    }
    if (c.entity >= 0) {
      TxEntities::UserEntity entity;
      entity.setint64(1, 1, c.entity, TxEntities::UserEntity::kTag, 0xbc3f5f);
      TxEntities::UserContext context;
      context.setObjectAccessor(entity, 1, 1, TxEntities::UserContext::kTag, WQFieldNameHash("userEntity"));
      browse.setObjectAccessor(context, 0, 0, databrowse::BrowseRequest::kTag, WQFieldNameHash("userContext"));
    }
    // Through the wire form, as a peer's request arrives.
    std::string text;
    ASSERT_EQ(browse.serialize(text, false), 0);
    databrowse::BrowseRequest read;
    ASSERT_EQ(read.unserialize(text), 0) << text;
    EXPECT_EQ(I2::DBTransactionHandler::GetUserId(read), c.want) << c.options << "/" << c.entity;
  }
}

TEST(BuildGenericsMsgTest, UsesTheFirstCountParametersAllOfTextType) {
  const auto two = I2::BuildGenericsMsg(5, 2, {"a", "b", "c"});
  EXPECT_EQ(two->paramCount, 2);
  EXPECT_EQ(two->paramValues, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(two->paramTypes, (std::vector<int32_t>{11, 11}));
  const auto none = I2::BuildGenericsMsg(6, 0, {"ignored"});
  EXPECT_EQ(none->paramCount, 0);
  EXPECT_TRUE(none->paramValues.empty());
  EXPECT_TRUE(none->paramTypes.empty());
}

TEST(ManagerBeforeInitialiseTest, AMessageSentBeforeInitialiseIsRefused) {
  I2::TransactionMgr manager;
  Common::Ack message;
  EXPECT_EQ(FXErrorUtil::GetErrNo(
                manager.SendMessageToIndexServer(I2::db_id_t("bs", "bs"), message, 1)),
            22);
}

}  // namespace
}  // namespace transactions_test
