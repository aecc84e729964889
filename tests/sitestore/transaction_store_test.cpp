// The site store's committed transaction ids, audit records and the schema
// step that adds them to a site made before they existed.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

// Runs the store directly, without lm-site. Answers are turned into short strings so that one
// comparison covers whether a row exists, its id and its mark.
class TransactionStoreTest : public testsupport::SiteFixture {
 protected:
  std::unique_ptr<SiteStore> Connect() {
    std::unique_ptr<SiteStore> store;
    // A failed open is reported here, but the function still returns, so the tests check the
    // pointer before they use it.
    CZuError err = SiteStore::Open(SiteStore::PathForSite(Root()), store);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return store;
  }

  // "id/known", or "none" when the store has no row.
  static std::string Committed(SiteStore& store, const std::string& bs, const std::string& db) {
    bool found = false;
    SiteCommittedTransaction row;
    CZuError err = store.GetCommittedTransaction(bs, db, found, row);
    // The error text is returned in place of an answer. It matches none of the expected strings,
    // so the failed comparison prints the cause.
    if (err.IsError()) return err.AsString();
    if (!found) return "none";
    return std::to_string(row.transactionId) + "/" + (row.known ? "known" : "unknown");
  }
};

// Follows one pair through the states none, 7/unknown and 0/known, then checks that pairs which
// would join to the same text stay apart.
TEST_F(TransactionStoreTest, CommittedIdsKeepTheirKnownMarkAndStayPerDatabase) {
  auto store = Connect();
  ASSERT_TRUE(store);
  EXPECT_EQ(Committed(*store, "bs", "db"), "none");
  ASSERT_FALSE(store->SetCommittedTransaction("bs", "db", 7, false).IsError());
  EXPECT_EQ(Committed(*store, "bs", "db"), "7/unknown");
  ASSERT_FALSE(store->SetCommittedTransaction("bs", "db", 9, true).IsError());
  // The id is replaced even by a lower one, 9 by 0, but the mark set by the call before survives
  // an update that passes false.
  ASSERT_FALSE(store->SetCommittedTransaction("bs", "db", 0, false).IsError());
  EXPECT_EQ(Committed(*store, "bs", "db"), "0/known");
  // The pair is the key: "a:b"/"c" and "a"/"b:c" are two databases.
  ASSERT_FALSE(store->SetCommittedTransaction("a:b", "c", 1, false).IsError());
  ASSERT_FALSE(store->SetCommittedTransaction("a", "b:c", 2, false).IsError());
  EXPECT_EQ(Committed(*store, "a:b", "c"), "1/unknown");
  EXPECT_EQ(Committed(*store, "a", "b:c"), "2/unknown");
  // An empty backup set name is refused with an error and not stored as a key.
  EXPECT_TRUE(store->SetCommittedTransaction("", "db", 1, false).IsError());
}

TEST_F(TransactionStoreTest, AuditRecordsComeBackWholeInOrder) {
  auto store = Connect();
  ASSERT_TRUE(store);
  SiteAuditRecord first;
  first.opCode = 0x54000257;
  first.userId = 42;
  // The parameters are chosen to upset a careless encoding: a line with none, a text with colons
  // and digits inside, and an empty string at the end. No parameters and one empty parameter have
  // to stay different.
  first.lines = {{0x55000655, {"client", "bs"}}, {0x0E000128, {}}, {0x0E000129, {"a:1:b", ""}}};
  SiteAuditRecord second;
  second.opCode = 1;
  second.lines = {{5, {"x"}}};
  ASSERT_FALSE(store->AddAuditRecord(first).IsError());
  ASSERT_FALSE(store->AddAuditRecord(second).IsError());
  std::vector<SiteAuditRecord> records;
  ASSERT_FALSE(store->ListAuditRecords(records).IsError());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].opCode, 0x54000257);
  EXPECT_EQ(records[0].userId, 42);
  ASSERT_EQ(records[0].lines.size(), 3u);
  EXPECT_EQ(records[0].lines[0].params, (std::vector<std::string>{"client", "bs"}));
  EXPECT_TRUE(records[0].lines[1].params.empty());
  EXPECT_EQ(records[0].lines[2].params, (std::vector<std::string>{"a:1:b", ""}));
  EXPECT_EQ(records[1].lines[0].messageId, 5);
  // Record ids grow in the order of adding, which is also the order of the list.
  EXPECT_LT(records[0].recordId, records[1].recordId);
}

// Builds a version 1 database by hand with a single table and row, then lets Open bring it up to
// date.
TEST_F(TransactionStoreTest, ASiteOfTheFirstSchemaGainsTheNewTablesAndKeepsItsRows) {
  // A file of its own, apart from the store that Connect opens, so that Open meets the old schema.
  const std::string path = Root() + "/old.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The user_version value is what marks the file as schema 1; the row has use_alt_db_name set so
  // that its survival can be seen in a value other than the column's default.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE backup_sets(backup_set TEXT PRIMARY KEY,"
                         " use_alt_db_name INTEGER NOT NULL DEFAULT 0,"
                         " use_server_time INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO backup_sets VALUES('kept', 1, 0);"
                         "PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The raw connection is closed first, so that it holds nothing open on the file while the store
  // changes the schema.
  sqlite3_close(db);

  std::unique_ptr<SiteStore> store;
  CZuError err = SiteStore::Open(path, store);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  SiteBackupSetAnswers answers;
  ASSERT_FALSE(store->GetBackupSetAnswers("kept", answers).IsError());
  EXPECT_TRUE(answers.useAltDbName);
  // Writing a transaction id, and an audit record after it, shows that the tables missing from the
  // old file now exist.
  ASSERT_FALSE(store->SetCommittedTransaction("bs", "db", 3, true).IsError());
  EXPECT_EQ(Committed(*store, "bs", "db"), "3/known");
  SiteAuditRecord record;
  record.lines = {{1, {"p"}}};
  EXPECT_FALSE(store->AddAuditRecord(record).IsError());
}

}  // namespace
