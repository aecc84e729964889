#include "testsupport/site_rows.h"

#include <gtest/gtest.h>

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

}  // namespace testsupport
