// A site.db of the first schema (jobs, index servers, answers; no job
// manager) is upgraded on open and keeps its rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <vector>

#include "sitestore/site_store.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr const char kFirstSchema[] =
    "CREATE TABLE index_servers(backup_set TEXT NOT NULL, db_name TEXT NOT NULL,"
    " engine_type INTEGER NOT NULL, server_client TEXT NOT NULL,"
    " server_name TEXT NOT NULL DEFAULT '', db_second_id TEXT NOT NULL DEFAULT '',"
    " db_third_id TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY(backup_set, db_name, server_client, engine_type));"
    "CREATE TABLE backup_sets(backup_set TEXT PRIMARY KEY,"
    " use_alt_db_name INTEGER NOT NULL DEFAULT 0, use_server_time INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE jobs(job_id INTEGER NOT NULL, client TEXT NOT NULL,"
    " backup_set TEXT NOT NULL, app_type INTEGER NOT NULL DEFAULT 0,"
    " status TEXT NOT NULL CHECK(status IN ('running', 'done')),"
    " alt_db_name TEXT NOT NULL DEFAULT '', job_attribute INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(job_id, client));"
    "CREATE TABLE server_time(id INTEGER PRIMARY KEY CHECK(id = 1), seconds INTEGER NOT NULL);"
    "INSERT INTO jobs(job_id, client, backup_set, status) VALUES(7, 'dm1', 'bs', 'running');"
    "PRAGMA user_version = 1;";

// Reads the stamp over a connection of its own, and returns -1 if it cannot be read. The statement
// is finalized before the close, because sqlite3_close refuses while statements are open.
int64_t UserVersion(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  int64_t version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    version = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return version;
}

TEST(SiteSchemaUpgradeTest, AnOlderSiteDbIsUpgradedOnOpenAndKeepsItsRows) {
  testsupport::TempDir dir("schemaup");
  const std::string path = dir.Join("site.db");
  {
    // The block ends with this connection closed, so the store opens a finished file that nothing
    // else holds.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kFirstSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  std::unique_ptr<SiteStore> store;
  CZuError err = SiteStore::Open(path, store);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // Only requires a version above 1, so the test still holds when further versions are added.
  EXPECT_GT(UserVersion(path), 1);

  std::vector<SiteJob> jobs;
  ASSERT_FALSE(store->ListRunningJobs("dm1", jobs).IsError());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobId, 7u);

  SiteManagedJob job;
  // Uses the id of the row that was there before, so old and new tables are exercised for one job.
  // These writes need the tables that the upgrade adds.
  job.jobId = 7;
  job.tokenDigest = "d";
  job.client = "dm1";
  job.backupSet = "bs";
  ASSERT_FALSE(store->PutManagedJob(job).IsError());
  ASSERT_FALSE(store->RecordJobEntry(7, "register", "x").IsError());

  // Opening again changes nothing.
  store.reset();
  ASSERT_FALSE(SiteStore::Open(path, store).IsError());
  std::vector<SiteJobEntry> entries;
  ASSERT_FALSE(store->ListJobEntries(7, entries).IsError());
  // Still one entry, so the second open neither emptied nor rebuilt the tables.
  EXPECT_EQ(entries.size(), 1u);
}

}  // namespace
