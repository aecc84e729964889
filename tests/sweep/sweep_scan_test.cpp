// The scan of a sweep path into its collect file, the housekeeping of what
// earlier sweeps left there, and the collect-file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/log_writer.h"
#include "sweep_fixture.h"

namespace sweeptest {
namespace {

class SweepScan : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    collect_ = dir_ + "/collecttot1.txf";
    MakeDir(dir_);
    sweep_ = Sweep();
  }

  CZuError Scan() {
    I2::ScanCallbackHandlerPtr policy;
    return sweep_->GenerateCollectFileForMountPath(collect_, dir_, policy);
  }

  std::string dir_;
  std::string collect_;
  std::unique_ptr<TestSweep> sweep_;
};

TEST_F(SweepScan, TakesOnlyCompletePairsInByteOrder) {
  MakePair(dir_, "db1", 2);
  MakePair(dir_, "Sales", 10);
  MakePair(dir_, "db1", 1);
  MakeFile(dir_ + "/db1_log_backup_3.bak");
  MakeFile(dir_ + "/notes.txt");
  LogWriterTap tap;
  ASSERT_FALSE(Scan().IsError());
  EXPECT_EQ(Lines(collect_), (std::vector<std::string>{dir_ + "/Sales_log_backup_10.bak",
                                                       dir_ + "/db1_log_backup_1.bak",
                                                       dir_ + "/db1_log_backup_2.bak"}));
  EXPECT_EQ(tap.Count("Skipping collect add of [" + dir_ +
                      "/db1_log_backup_3.xml], the xml file was not found"),
            1u);
  struct stat status {};
  ASSERT_EQ(::stat(collect_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SweepScan, LeavesOutWhatIsNotAPairOfRegularFiles) {
  const std::string outside = At("victim");
  MakeFile(outside + "/target.bak", "secret");
  MakeFile(outside + "/target.xml", "<x/>");
  // a ".bak" that is a link
  ASSERT_EQ(::symlink((outside + "/target.bak").c_str(), (dir_ + "/l1_log_backup_1.bak").c_str()),
            0);
  MakeFile(dir_ + "/l1_log_backup_1.xml");
  // an ".xml" that is a link
  MakeFile(dir_ + "/l2_log_backup_1.bak");
  ASSERT_EQ(::symlink((outside + "/target.xml").c_str(), (dir_ + "/l2_log_backup_1.xml").c_str()),
            0);
  // a FIFO with an ".xml"
  ASSERT_EQ(::mkfifo((dir_ + "/f_log_backup_1.bak").c_str(), 0600), 0);
  MakeFile(dir_ + "/f_log_backup_1.xml");
  // a name holding a line feed
  MakePair(dir_, "a\nb", 1);
  // a directory with the name of a log
  MakeDir(dir_ + "/x_log_backup_1.bak");
  MakeFile(dir_ + "/x_log_backup_1.xml");
  // upper-case names
  MakeFile(dir_ + "/X_LOG_BACKUP_1.BAK");
  MakeFile(dir_ + "/X_LOG_BACKUP_1.xml");
  LogWriterTap tap;
  ASSERT_FALSE(Scan().IsError());
  EXPECT_EQ(Lines(collect_), std::vector<std::string>{dir_ + "/X_LOG_BACKUP_1.BAK"});
  EXPECT_EQ(tap.Count("Info--: Skipping collect add of"), 5u);
}

TEST_F(SweepScan, EmptySweepPathGivesAnEmptyCollectFileAndNoHousekeeping) {
  MakeFile(dir_ + "/collecttot9.txf", "old");
  LogWriterTap tap;
  ASSERT_FALSE(Scan().IsError());
  EXPECT_TRUE(There(collect_));
  EXPECT_EQ(Slurp(collect_), "");
  EXPECT_TRUE(There(dir_ + "/collecttot9.txf"));
  EXPECT_EQ(tap.Count("Cleaned up older collects"), 0u);
}

TEST_F(SweepScan, RestartedJobRunsNoHousekeeping) {
  MakePair(dir_, "db1", 1);
  MakeFile(dir_ + "/collecttot9.txf", "old");
  sweep_->JobRestartString() = "more";
  ASSERT_FALSE(Scan().IsError());
  EXPECT_TRUE(There(dir_ + "/collecttot9.txf"));
  EXPECT_EQ(Lines(collect_).size(), 1u);
}

TEST_F(SweepScan, HousekeepingRemovesCollectFilesAndMetadataButKeepsRestoreCopies) {
  MakePair(dir_, "db1", 1);
  struct Row {
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {"collecttot1.txf", true},          {"collecttot2.txf", true},
      {"collecttot7_-3.txf", true},       {"collecttot7_12.txf", true},
      {"db1_log_backup_3.bak.txf", false}, {"collecttotx.txf", false},
      {"Collecttot3.txf", false},
  };
  for (const Row& row : rows) MakeFile(dir_ + "/" + row.name, "old\n");
  MakeFile(dir_ + "/meta/4711-1/db1_log_backup_1.bak", "m");
  MakeFile(dir_ + "/meta/12-2/x", "m");
  LogWriterTap tap;
  ASSERT_FALSE(Scan().IsError());
  EXPECT_EQ(tap.Count("Cleaned up older collects and metadata from [" + dir_ + "]"), 1u);
  for (const Row& row : rows)
    if (row.name != "collecttot1.txf") {
      EXPECT_EQ(There(dir_ + "/" + row.name), !row.removed) << row.name;
    }
  EXPECT_FALSE(There(dir_ + "/meta"));
  EXPECT_EQ(Lines(collect_), std::vector<std::string>{dir_ + "/db1_log_backup_1.bak"});
}

TEST_F(SweepScan, MetadataRootLinkIsRemovedNotFollowed) {
  MakePair(dir_, "db1", 1);
  const std::string victim = At("victim");
  MakeFile(victim + "/keep", "k");
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/meta").c_str()), 0);
  ASSERT_FALSE(Scan().IsError());
  EXPECT_FALSE(There(dir_ + "/meta"));
  EXPECT_EQ(Slurp(victim + "/keep"), "k");
}

TEST_F(SweepScan, FailuresOfListingAndCollectFile) {
  MakePair(dir_, "db1", 1);
  // The collect file's place is a folder: nothing can be written there.
  MakeDir(collect_);
  EXPECT_NE(Scan().AsString().find("Could not open collect " + collect_), std::string::npos);
  // A sweep path that cannot be listed: an error, never an empty scan.
  dir_ = At("missing");
  collect_ = dir_ + "/collecttot1.txf";
  CZuError err = Scan();
  EXPECT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("sweepDir.Open(" + dir_ + ") failed"), std::string::npos);
  EXPECT_FALSE(There(collect_));
  I2::ScanCallbackHandlerPtr policy;
  EXPECT_NE(sweep_->GenerateCollectFileForMountPath(collect_, "", policy)
                .AsString()
                .find("pathToSweep is empty"),
            std::string::npos);
}

TEST_F(SweepScan, ReaderTurnsLinesIntoFileSets) {
  MakeFile(collect_, "/s/a_log_backup_1.bak\n/s/a_log_backup_2.BAK\n");
  std::list<I2::SweepFileSet> sets;
  ASSERT_FALSE(sweep_->ReadInCollectFile(collect_, sets).IsError());
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets.front().strXmlFile, "/s/a_log_backup_1.xml");
  EXPECT_EQ(sets.back().strXmlFile, "/s/a_log_backup_2.xml");

  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"", "No files added to the list"},
      {"/s/a_log_backup_1.bak\n/s/notes.txt\n", "Failed to get xml FileName for /s/notes.txt"},
  };
  for (const Row& row : rows) {
    MakeFile(collect_, row.text);
    std::list<I2::SweepFileSet> none;
    EXPECT_NE(sweep_->ReadInCollectFile(collect_, none).AsString().find(row.error),
              std::string::npos)
        << row.text;
  }
  std::list<I2::SweepFileSet> none;
  EXPECT_NE(sweep_->ReadInCollectFile(At("nothing.txf"), none).AsString().find("Could not find"),
            std::string::npos);
}

}  // namespace
}  // namespace sweeptest
