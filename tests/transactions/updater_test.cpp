// The committed-id store at the central server: which answers confirm an
// update, what a fetch reads, and the round trip through the site store.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "indexutils/index_db_info_list.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"
#include "transactions/transaction_updater.h"

namespace {

using Records = std::vector<I2::Utils::IndexDbInfoRecord>;

// The count matters as well as the content: the right record given twice is refused just like a
// wrong id, a wrong name or an empty answer.
TEST(UpdaterAnswerTest, AnUpdateIsConfirmedOnlyByExactlyItsOwnRecord) {
  const I2::db_id_t db("bs", "db");
  const struct {
    const char* what;
    Records answer;
    bool confirmed;
  } cases[] = {
      {"its record", {{"bs", "db", 9, 0}}, true},
      {"its record twice", {{"bs", "db", 9, 0}, {"bs", "db", 9, 0}}, false},
      {"another id", {{"bs", "db", 8, 0}}, false},
      {"another database", {{"bs", "db2", 9, 0}}, false},
      {"another backup set", {{"bs2", "db", 9, 0}}, false},
      {"no record", {}, false},
  };
  for (const auto& c : cases) {
    App::GetIndexDBInfo answer;
    I2::Utils::WriteIndexDbInfoList(answer, c.answer);
    EXPECT_EQ(I2::IsUpdateConfirmed(db, 9, answer), c.confirmed) << c.what;
  }
}

// The record's last field decides found while its id is taken either way: 12 with a 0 is read as
// id 12, not found.
TEST(UpdaterAnswerTest, AFetchReadsTheFirstRecordAndAnEmptyAnswerLeavesTheId) {
  const struct {
    const char* what;
    Records answer;
    int64_t id;
    bool found;
  } cases[] = {
      {"known", {{"bs", "db", 500, 1}}, 500, true},
      {"unknown with a record", {{"bs", "db", 12, 0}}, 12, false},
      {"empty", {}, 77, false},
  };
  for (const auto& c : cases) {
    App::GetIndexDBInfo answer;
    I2::Utils::WriteIndexDbInfoList(answer, c.answer);
    // Both start at values that expose what the call writes: with an empty answer 77 must survive,
    // while found must still turn from true to false.
    int64_t id = 77;
    bool found = true;
    I2::ReadFetchAnswer(answer, id, found);
    EXPECT_EQ(id, c.id) << c.what;
    EXPECT_EQ(found, c.found) << c.what;
  }
}

class UpdaterSiteTest : public testsupport::SiteFixture {};

// The steps build on each other in one fresh site. An unknown database leaves the caller's 3 in
// place, and the update to 42 changes the id but does not make the database found.
TEST_F(UpdaterSiteTest, IdsGoToTheSiteStoreAndComeBack) {
  I2::TransactionUpdaterTS updater;
  const I2::db_id_t db("bs", "db");
  int64_t id = 3;
  bool found = true;
  ASSERT_FALSE(updater.FetchTransactionIdForDb(db, id, found).IsError());
  EXPECT_EQ(id, 3);
  EXPECT_FALSE(found);
  ASSERT_FALSE(updater.UpdateTransactionIdForDb(db, 42).IsError());
  ASSERT_FALSE(updater.FetchTransactionIdForDb(db, id, found).IsError());
  EXPECT_EQ(id, 42);
  EXPECT_FALSE(found);
  // Writes 50 straight into the shared store with the flag set, past the updater, so the last
  // fetch shows that the updater reads that store and takes found from the flag.
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->SetCommittedTransaction("bs", "db", 50, true).IsError());
  ASSERT_FALSE(updater.FetchTransactionIdForDb(db, id, found).IsError());
  EXPECT_EQ(id, 50);
  EXPECT_TRUE(found);
}

}  // namespace
