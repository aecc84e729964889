// The file backup job against a hostile request and a dump folder changed
// under it: nothing outside the sweep path is read or deleted, and nothing
// changed after its backup is deleted.
#include <unistd.h>

#include <string>
#include <vector>

#include "job_driver_fixture.h"

namespace filebackuptest {
namespace {

class HostileJobTest : public JobDriverTest {};

TEST_F(HostileJobTest, ABackupSetThatLeavesTheDumpFolderFailsThePhaseAndTouchesNothing) {
  const std::string outside = At("mnt/m1/TX_APP_DUMPS/x");
  // The victim sits in a folder named like a dump's, for a time 10000 seconds before the fixed
  // clock: 1799990000.
  MakeFile(outside + "/" + std::to_string(kNow - 10000) + "/victim.sql", "victim", kWritten);
  auto job = NewJob();
  // The GUID is replaced in the request the job already holds, in the same field Request fills, so
  // the job is built normally and meets the bad value when it runs.
  job->getParam()->setstring(8, 11, "../x", kTag, 0xe949e9);
  CZuError result = job->DoArchive();
  EXPECT_TRUE(result.IsError());
  EXPECT_EQ(CountWith(Journal("status"), "status=2 for=1"), 1u);
  EXPECT_TRUE(There(outside + "/" + std::to_string(kNow - 10000) + "/victim.sql"));
  EXPECT_TRUE(There(old_ + "/a.sql"));
  // No collect file may be left in either place, so the refusal leaves no list behind that names
  // files to back up or delete.
  EXPECT_FALSE(There(outside + "/collecttot1.txf"));
  EXPECT_FALSE(There(sweep_ + "/collecttot1.txf"));
}

TEST_F(HostileJobTest, TamperingBetweenScanAndCleanup) {
  struct Row {
    const char* name;
    bool beforeBackup;  // else before the cleanup
    bool completes;
  };
  const Row rows[] = {
      {"before the backup: the backup refuses and fails", true, false},
      {"before the cleanup: the cleanup skips and keeps", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string secret = At("secret/outside.sql");
    const std::string target = At("secret/target.sql");
    MakeFile(secret, "outside", kWritten);
    MakeFile(target, "link target", kWritten);
    auto job = NewJob();
    // Makes three changes at once: a line in the collect file naming a file outside the sweep
    // path, a dump swapped for a link leading outside, and a dump whose bytes differ from those
    // scanned.
    const auto tamper = [&] {
      const std::string collect = sweep_ + "/collecttot1.txf";
      MakeFile(collect, Slurp(collect) + secret + "\n");
      // The name has to be freed first, as symlink fails when it already exists.
      ASSERT_EQ(::unlink((old_ + "/a.sql").c_str()), 0);
      ASSERT_EQ(::symlink(target.c_str(), (old_ + "/a.sql").c_str()), 0);
      MakeFile(old_ + "/b.sql", "rewritten after the scan");
    };
    if (row.beforeBackup) {
      job->beforeBackup = tamper;
    } else {
      job->beforeCleanup = tamper;
    }
    CZuError result = job->DoArchive();
    EXPECT_EQ(result.IsError(), !row.completes) << result.AsString();
    // A deleted file reads as empty, so these comparisons catch removal as well as changed
    // content.
    EXPECT_EQ(Slurp(secret), "outside");
    EXPECT_EQ(Slurp(target), "link target");
    EXPECT_EQ(Slurp(old_ + "/b.sql"), "rewritten after the scan");
    for (const SiteArchiveFile& file : ArchiveFiles("DBLOGBACKUP")) {
      std::shared_ptr<SiteStore> store;
      ASSERT_FALSE(SiteStore::Shared(store).IsError());
      std::vector<SiteArchiveItem> items;
      ASSERT_FALSE(store->ListArchiveItems(file.afileId, items).IsError());
      for (const SiteArchiveItem& item : items) {
        // This is a prefix test. The trailing slash matters: without it a sibling folder whose
        // name merely begins with the sweep path's would pass.
        EXPECT_EQ(item.path.rfind(sweep_ + "/", 0), 0u) << item.path;
      }
    }
    std::filesystem::remove_all(At("secret"));
    Reset();
  }
}

}  // namespace
}  // namespace filebackuptest
