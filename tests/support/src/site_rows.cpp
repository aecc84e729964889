/*
 * Puts rows into the site's store for tests. Index-server assignments and jobs go through the
 * shared SiteStore, while RunSiteSql opens the site's database file over a SQLite connection of
 * its own. A failed ASSERT returns only from the helper it stands in, so the calling test runs on
 * unless it checks for a fatal failure itself.
 */
#include "testsupport/site_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "sitestore/site_store.h"

namespace testsupport {

void AssignIndexServer(const std::string& backupSet, const std::string& dbName,
                       const std::string& serverClient) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteIndexServer row;
  row.backupSet = backupSet;
  row.dbName = dbName;
  row.serverClient = serverClient;
  ASSERT_FALSE(store->AssignIndexServer(row).IsError());
}

namespace {

void PutJob(uint64_t jobId, const std::string& client, const std::string& backupSet,
            uint32_t appType, bool running) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteJob job;
  job.jobId = jobId;
  job.client = client;
  job.backupSet = backupSet;
  job.appType = appType;
  job.running = running;
  ASSERT_FALSE(store->PutJob(job).IsError());
}

}  // namespace

void PutRunningJob(uint64_t jobId, const std::string& client, const std::string& backupSet,
                   uint32_t appType) {
  PutJob(jobId, client, backupSet, appType, true);
}

void PutEndedJob(uint64_t jobId, const std::string& client, const std::string& backupSet,
                 uint32_t appType) {
  PutJob(jobId, client, backupSet, appType, false);
}

void RunSiteSql(const std::string& root, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(SiteStore::PathForSite(root).c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // Copied here because sqlite3_free releases the text on the next line; it is null when SQLite
  // set no error.
  const std::string why = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  // Checked only after the close: a failed ASSERT returns at once and would leave the connection
  // open.
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

}  // namespace testsupport
