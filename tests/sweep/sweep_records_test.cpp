// The sweep's records and name rules, its staging subdirectory (request
// field 14) and its cleanup phase.
#include <gtest/gtest.h>

#include <cerrno>

#include "filebackup/backed_up_items.h"
#include "foundation/os.h"
#include "runtime/ev_debug.h"
#include "runtime/log_writer.h"
#include "sitestore/site_store.h"
#include "sweep_fixture.h"

namespace sweeptest {
namespace {

// Checks the small rules the sweep rests on: how .bak, .xml and metadata names are derived from
// each other, how the staging subdirectory is appended, how locations compare and how the
// application's instance is looked up. The cleanup tests fill Records() by hand, run DoCleanup and
// look at what is left on disk. StuckRestartInfoOs makes chosen removals fail there, to show that
// one failure does not end the cleanup.
class SweepRecords : public SweepTest {};

// The xml column is compared on refused rows too. For "/s/x_log_backup_1.trn" it equals the input:
// the record then holds the unchanged .bak path, so callers have to look at the error and not at
// strXmlFile.
struct NameRow {
  std::string bak;
  std::string xml;    // expected .xml path afterwards
  std::string error;  // "" for success
};

// Extensions match in any case, and the new one is written in lower case while the rest of the
// name is kept: "/s/X_LOG_BACKUP_1.BAK.TXF" loses ".TXF", then ".BAK" becomes ".xml".
TEST_F(SweepRecords, BakToXmlDropsTheRestoreSuffixAndRefusesOtherExtensions) {
  const NameRow rows[] = {
      {"/s/x_log_backup_1.bak", "/s/x_log_backup_1.xml", ""},
      {"/s/X_LOG_BACKUP_1.BAK.TXF", "/s/X_LOG_BACKUP_1.xml", ""},
      {"/s/db_log_backup_7.bak.txf", "/s/db_log_backup_7.xml", ""},
      {"/s/x_log_backup_1.trn", "/s/x_log_backup_1.trn", "strBakFile does not have proper ext"},
      {"", "", "strBakFile is empty"},
  };
  for (const NameRow& row : rows) {
    I2::SweepFileSet set;
    set.strBakFile = row.bak;
    CZuError err = set.SetXMLFileFromBAKFile();
    EXPECT_EQ(err.IsError(), !row.error.empty()) << row.bak;
    if (!row.error.empty()) {
      EXPECT_NE(err.AsString().find(row.error), std::string::npos) << err.AsString();
      EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x80070057u);
    }
    EXPECT_EQ(set.strXmlFile, row.xml) << row.bak;
  }
}

// These conversions are stricter than SetXMLFileFromBAKFile: a name ending in ".bak.txf" is
// refused here and accepted there, so the two cannot be swapped for each other.
TEST_F(SweepRecords, JobNameRulesSwapOnlyTheirOwnExtension) {
  auto sweep = Sweep();
  struct Row {
    bool toXml;
    std::string in;
    std::string out;
    std::string error;
  };
  const Row rows[] = {
      {true, "x.BAK", "x.xml", ""},
      {true, "/s/a.bak.txf", "", "strBakFile does not have proper ext"},
      {true, "", "", "strBakFile is empty"},
      {false, "/s/a.XML", "/s/a.bak", ""},
      {false, "/s/a.bak", "", "strXmlFile does not have proper ext"},
      {false, "", "", "strXmlFile is empty"},
  };
  for (const Row& row : rows) {
    std::string out;
    CZuError err = row.toXml ? sweep->GetXMLFileFromBAKFile(row.in, out)
                             : sweep->GetBakFileFromXMLFile(row.in, out);
    if (row.error.empty()) {
      EXPECT_FALSE(err.IsError()) << row.in;
      EXPECT_EQ(out, row.out);
    } else {
      // The output is not compared after a refusal, so the empty out column of those rows promises
      // nothing about it.
      EXPECT_NE(err.AsString().find(row.error), std::string::npos) << row.in;
    }
  }
}

TEST_F(SweepRecords, MetadataPathsAndFolderNames) {
  I2::SweepFileSet set;
  // Only the file name is carried over into the metadata folder; the directory "/d" is dropped.
  set.strBakFile = "/d/db_log_backup_9.bak";
  std::string path;
  ASSERT_FALSE(set.GetMetadataFilePath("/d/meta/42-1", path).IsError());
  EXPECT_EQ(path, "/d/meta/42-1/db_log_backup_9.bak");
  EXPECT_NE(set.GetMetadataFilePath("", path).AsString().find("metaPath is empty"),
            std::string::npos);

  auto sweep = Sweep(4711);
  // Job 4711 and collect file number 3 give "4711-3" below "/sqlstage/meta".
  I2::DbLogsBkpCollectFileInfo record("/sqlstage/collecttot3.txf", "/sqlstage", 0, 3);
  std::string folder;
  ASSERT_FALSE(sweep->GetBackupMetadataFolder(record, folder).IsError());
  EXPECT_EQ(folder, "/sqlstage/meta/4711-3");
  // The sweep path is still set at this point, yet the folder is refused: a record without a
  // collect file has no metadata folder.
  record.collectFile.clear();
  EXPECT_NE(sweep->GetBackupMetadataFolder(record, folder).AsString().find("collectFile is empty"),
            std::string::npos);
}

TEST_F(SweepRecords, JobIdTextKeepsItsSign) {
  EXPECT_EQ(Sweep(1234)->JobIdStr(), "1234");
  EXPECT_EQ(Sweep(-5)->JobIdStr(), "-5");
  EXPECT_EQ(too_string(-7), "-7");
  EXPECT_EQ(too_string(0LL), "0");
}

// Three paths go in and two stay, since "/d/Logs" and "/d/logs" compare equal. An empty Database
// has to print as an empty text; a null pointer would fail EXPECT_STREQ.
TEST_F(SweepRecords, LocationsDifferingInCaseAreOne) {
  I2::LOCATIONS locations{"/d/Logs", "/d/logs", "/d/other"};
  EXPECT_EQ(locations.size(), 2u);
  I2::Database db;
  EXPECT_TRUE(db.empty());
  EXPECT_STREQ(I2::PRINT_STR(db), "");
}

TEST_F(SweepRecords, SweepSubDirectoryMustBeOneSafeComponent) {
  struct Row {
    std::string field14;
    std::string path;  // "" when refused with error 22
  };
  // An empty name is refused as well, and does not simply leave the path as it was; the sweep
  // would otherwise work on the parent folder. Separators, ".." and control characters such as a
  // line feed are refused too.
  const Row rows[] = {
      {"SQL1", "/m/TX_APP_DUMPS/SQL1"}, {"", ""}, {"..", ""}, {"a/b", ""}, {"../x", ""},
      {"a\nb", ""},
  };
  for (const Row& row : rows) {
    auto sweep = Sweep(kJob, row.field14);
    I2::DBLogsScanInput input;
    input.sweepSubDirName = row.field14;
    // Set to something different so that a mix-up would show: the expected path ends in "SQL1" and
    // "set-guid" must not turn up in it.
    input.stagingSubDirName = "set-guid";
    std::string path = "/m/TX_APP_DUMPS";
    CZuError err = sweep->AppendStagingSubDirectory(input, path);
    if (row.path.empty()) {
      EXPECT_TRUE(err.IsError()) << row.field14;
      EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22) << row.field14;
    } else {
      EXPECT_FALSE(err.IsError()) << err.AsString();
      EXPECT_EQ(path, row.path);
    }
  }
}

// Removals of the restart information of collect files 2 and 3 fail.
class StuckRestartInfoOs : public FXPosixOs {
 public:
  // The names are compared without their folder, because the call gets them relative to dirFd. For
  // the two stuck ones it fails with EIO before reaching the disk, so the files stay; everything
  // else is really removed.
  int Unlinkat(int dirFd, const char* name, int flags) override {
    const std::string n = name;
    if (n == "collecttot_2_4711.restartinfo" || n == "collecttot_3_4711.restartinfo") {
      errno = EIO;
      return -1;
    }
    return FXPosixOs::Unlinkat(dirFd, name, flags);
  }
};

// Of a collect file backed up by the job only the restart information goes
// (its post-backup removed the rest); one rescanned at a restart and not
// backed up goes with its copy, its logs staying. A removal that fails is
// named and the rest goes on; a sweep path gone since has its cleanup
// skipped, named.
TEST_F(SweepRecords, CleanupRemovesRestartInformationAndCollectFilesNotBackedUp) {
  auto sweep = Sweep();
  const std::string dir = At("s");
  const std::string other = At("t");
  const std::string stuck2 = At("u");
  const std::string stuck3 = At("v");
  MakePair(dir, "db1", 1);
  MakePair(other, "db2", 1);
  MakeFile(dir + "/collecttot1.txf", dir + "/db1_log_backup_1.bak\n");
  MakeFile(dir + "/collecttot_1_4711.restartinfo", "phase");
  MakeFile(stuck2 + "/collecttot_2_4711.restartinfo", "4");
  MakeFile(stuck3 + "/collecttot_3_4711.restartinfo", "4");
  MakeFile(other + "/collecttot4.txf", other + "/db2_log_backup_1.bak\n");
  MakeFile(other + "/collecttot4_4711.txf", other + "/db2_log_backup_1.bak\n");
  MakeFile(other + "/collecttot_4_4711.restartinfo", "2");
  sweep->Records().emplace_back(dir + "/collecttot1.txf", dir, 0, 1);
  sweep->Records().emplace_back(stuck2 + "/collecttot2.txf", stuck2, 0, 2);
  sweep->Records().emplace_back(stuck3 + "/collecttot3.txf", stuck3, 0, 3);
  sweep->Records().emplace_back(At("gone") + "/collecttot5.txf", At("gone"), 0, 5);
  // Marks the four records added so far. Collect file 4 is added only after this loop and so
  // counts as not backed up; moving that line up would change what the test covers.
  for (I2::DbLogsBkpCollectFileInfo& record : sweep->Records()) record.backupDone = true;
  sweep->Records().emplace_back(other + "/collecttot4.txf", other, 0, 4);
  LogWriterTap tap;
  {
    StuckRestartInfoOs os;
    FXOsOverride seam(os);
    EXPECT_FALSE(sweep->DoCleanup().IsError());
  }
  EXPECT_FALSE(There(dir + "/collecttot_1_4711.restartinfo"));
  // Cleanup leaves this collect file alone even though it is still there: for a backed-up record,
  // removing it is the work of the post-backup.
  EXPECT_TRUE(There(dir + "/collecttot1.txf"));
  EXPECT_TRUE(There(dir + "/db1_log_backup_1.bak"));
  // Two messages, one for each stuck file, prove that the cleanup went on after the first failure.
  EXPECT_EQ(tap.Count("Failed to remove restartInfo file ["), 2u);
  EXPECT_EQ(tap.Count("Failed to remove restartInfo file [" + stuck3 +
                      "/collecttot_3_4711.restartinfo]"),
            1u);
  EXPECT_EQ(tap.Count("Skipping the cleanup of sweep path [" + At("gone") + "]"), 1u);
  for (const char* name : {"/collecttot4.txf", "/collecttot4_4711.txf",
                           "/collecttot_4_4711.restartinfo"})
    EXPECT_FALSE(There(other + name)) << name;
  // The collect file that was not backed up is gone, but the logs it lists have to stay, or they
  // would be lost without a backup.
  EXPECT_TRUE(There(other + "/db2_log_backup_1.bak") && There(other + "/db2_log_backup_1.xml"));
}

// The sweep's records of what its backups read end with the job.
TEST_F(SweepRecords, CleanupRemovesTheJobsRecordsOfBackedUpItems) {
  auto sweep = Sweep();
  const std::string dir = At("s");
  MakePair(dir, "db1", 1);
  MakeFile(dir + "/collecttot_1_4711.restartinfo", "4");
  sweep->Records().emplace_back(dir + "/collecttot1.txf", dir, 0, 1);
  sweep->Records().back().backupDone = true;
  std::string record;
  ASSERT_FALSE(I2::BackedUpItemsPath(4711, 1, record).IsError());
  // A record without items is enough, as the test is only about the published file being removed
  // again.
  I2::BackedUpItems none;
  ASSERT_FALSE(none.Publish(record, dir).IsError());
  EXPECT_FALSE(sweep->DoCleanup().IsError());
  EXPECT_FALSE(There(record));
  EXPECT_TRUE(There(dir + "/db1_log_backup_1.bak"));
}

TEST_F(SweepRecords, TheInstanceIsTheOneTheSiteRecordsForTheApplication) {
  {
    std::unique_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
    // The arguments are in another order than in GetInstanceID: here 2 comes before the
    // application 7, there the application comes first. Swapping them would look for a pair that
    // was never stored.
    ASSERT_FALSE(store->SetSqlAppInstance(2, 7, 11).IsError());
  }
  auto sweep = Sweep();
  unsigned long instance = 0;
  ASSERT_FALSE(sweep->GetInstanceID(7, 2, instance).IsError());
  EXPECT_EQ(instance, 11u);

  // Application 8 has no entry, and that is an error; the caller is not handed a default instance.
  CZuError err = sweep->GetInstanceID(8, 2, instance);
  EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x80070057u);
  EXPECT_NE(err.AsString().find("MsSqlInstance not found"), std::string::npos);
}

}  // namespace
}  // namespace sweeptest
