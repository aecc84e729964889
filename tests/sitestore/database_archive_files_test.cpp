// The archive manager's listing of the archive files that hold a database's
// job logs: found by where their items lie, closed files only, by job then
// oldest first.
#include <memory>
#include <string>
#include <vector>

#include "sitestore/site_store.h"
#include "testsupport/site_fixture.h"

namespace {

class DatabaseArchiveFilesTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store_).IsError());
  }
  // An archive file of job whose items are paths; closed unless told.
  uint64_t File(int64_t job, const std::vector<std::string>& paths, bool closed = true) {
    SiteArchiveFile file;
    file.name = "IdxLogs_V1_" + std::to_string(job);
    file.jobId = job;
    file.client = "machinea";
    file.hubgroupId = 1;
    EXPECT_FALSE(store_->CreateArchiveFile(file).IsError());
    std::vector<SiteArchiveItem> items;
    for (const std::string& path : paths) items.push_back({path, 1, 0});
    EXPECT_FALSE(store_->EndArchiveFile(file.afileId, closed, items, 0).IsError());
    return file.afileId;
  }
  std::vector<std::pair<int64_t, uint64_t>> Listed(const std::string& set, const std::string& db) {
    std::vector<SiteArchiveFile> files;
    CZuError err = store_->ListDatabaseArchiveFiles(set, db, files);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    std::vector<std::pair<int64_t, uint64_t>> listed;
    for (const SiteArchiveFile& f : files) {
      EXPECT_EQ(f.client, "machinea");
      EXPECT_EQ(f.name, "IdxLogs_V1_" + std::to_string(f.jobId));
      listed.emplace_back(f.jobId, f.afileId);
    }
    return listed;
  }
  std::unique_ptr<SiteStore> store_;
};

TEST_F(DatabaseArchiveFilesTest, OnlyClosedFilesWithItemsInTheDatabasesJobFoldersByJob) {
  const uint64_t job7 = File(7, {"JobLogs/1/bs1/7/db1/s1/p2/p3/ActionLog_1.al",
                                 "JobLogs/1/bs1/7/db1/JobCommit.xml"});
  const uint64_t job3 = File(3, {"JobLogs/1/bs1/3/db1/JobCommit.xml"});
  const uint64_t job7second = File(7, {"JobLogs/1/bs1/7_2/db1/s2/p2/p3/ActionLog_1.al"});
  File(5, {"JobLogs/1/bs1/5/db1/JobCommit.xml"}, false);  // failed
  File(6, {"JobLogs/1/bs1/6/db2/JobCommit.xml"});          // another database
  File(8, {"JobLogs/1/bs2/8/db1/JobCommit.xml"});          // another backup set
  File(9, {"JobLogs/1/db1/9/bs1/JobCommit.xml"});          // the names swapped
  File(10, {"IndexDbs/bs1/db1/x/bs1/db1/data"});           // not job logs
  File(11, {"JobLogs/1/bs1/11/db1x/JobCommit.xml"});       // a longer name

  const std::vector<std::pair<int64_t, uint64_t>> expected = {
      {3, job3}, {7, job7}, {7, job7second}};
  EXPECT_EQ(Listed("bs1", "db1"), expected);
  EXPECT_TRUE(Listed("bs3", "db1").empty());
  std::vector<SiteArchiveFile> files;
  EXPECT_TRUE(store_->ListDatabaseArchiveFiles("", "db1", files).IsError());
}

}  // namespace
