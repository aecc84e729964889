// The scan of a sweep path into its collect file, the housekeeping of what
// earlier sweeps left there, and the collect-file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/os.h"
#include "runtime/log_writer.h"
#include "sweep_fixture.h"
#include "testsupport/watched_folder.h"

namespace sweeptest {
namespace {

// Runs the scan of a sweep path against real files and checks the collect file it writes, the old
// files it clears away and the lines it logs. The tests lay out logs, old collect files and
// metadata, then go in either through Scan, which names one path and its collect file, or through
// GenerateCollectFileForMountPaths, which takes a list of paths and settles the collect file
// numbers itself. SetUp makes dir_, collect_ and sweep_ afresh for a test, and some tests replace
// them halfway to play another path or a restarted job. The restart string has to be set before
// the scan, as it changes what the scan keeps. The last test goes the other way and reads collect
// files back into file sets.
class SweepScan : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    collect_ = dir_ + "/collecttot1.txf";
    MakeDir(dir_);
    sweep_ = Sweep();
  }

  // Reads dir_ and collect_ at the call, so a test that reassigns them scans the new place. The
  // handler is dropped on return; tests judge the scan by its error, its log lines and the files
  // on disk.
  CZuError Scan() {
    I2::ScanCallbackHandlerPtr policy;
    return sweep_->GenerateCollectFileForMountPath(collect_, dir_, policy);
  }

  std::string dir_;
  std::string collect_;
  std::unique_ptr<TestSweep> sweep_;
};

// Byte order puts "S" (0x53) before "d" (0x64), so the Sales log comes first; an order that
// ignored case would start with db1. The db1 logs are made as 2, then 1, so the order of creation
// cannot pass for the sorted one.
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
  // The message names the xml path that was looked for, not the ".bak" that lacks it.
  EXPECT_EQ(tap.Count("Skipping collect add of [" + dir_ +
                      "/db1_log_backup_3.xml], the xml file was not found"),
            1u);
  struct stat status {};
  ASSERT_EQ(::stat(collect_.c_str(), &status), 0);
  // The mask drops the file type bits. The collect file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A collect file holds one path per line, so a name with a line feed would read back as two
// entries. Opening a FIFO to read can block until a writer comes, so the file type has to be known
// before the content is touched.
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
  // The pair is a ".BAK" with a lower-case ".xml", the same pairing the collect-file reader
  // derives from a ".BAK" line.
  MakeFile(dir_ + "/X_LOG_BACKUP_1.xml", AgentXml("X", 1));
  LogWriterTap tap;
  ASSERT_FALSE(Scan().IsError());
  EXPECT_EQ(Lines(collect_), std::vector<std::string>{dir_ + "/X_LOG_BACKUP_1.BAK"});
  // The five are l1, l2, the FIFO, the line feed name and the directory; the upper-case pair is
  // the one candidate taken.
  EXPECT_EQ(tap.Count("Info--: Skipping collect add of"), 5u);
}

TEST_F(SweepScan, LeavesOutAPairWhoseXmlThePostBackupWouldRefuseAndSaysWhy) {
  MakePair(dir_, "db1", 1);
  struct Row {
    std::string db;
    std::string xml;  // empty: the agent's, cut to the size below
    uint64_t size;
    std::string reason;
  };
  const Row rows[] = {
      {"big", "", (16u << 20) + 1, "too large"},
      {"empty", "", 0, "strContents is empty"},
      {"bad", "<not xml", 0, "sqlBkpMetaData.unserialize failed"},
      {"nolsn", AgentXml("nolsn", 1, 13), 0, "dbInfo.getCheckpoint_lsn is empty"},
      {"tab", AgentXml("a\tb", 1), 0, "The database name holds a control character"},
  };
  for (const Row& row : rows) {
    MakeAgentPair(dir_, row.db, 1);
    const std::string xml = dir_ + "/" + row.db + "_log_backup_1.xml";
    // resize_file grows a file as well as cutting it: the "big" row pads the agent's xml to
    // 16777217 bytes, one more than 16 MiB, and the "empty" row cuts it to 0. Rows with their own
    // xml ignore the size.
    if (row.xml.empty())
      std::filesystem::resize_file(xml, row.size);
    else
      MakeFile(xml, row.xml);
  }
  LogWriterTap tap;
  ASSERT_FALSE(Scan().IsError());
  EXPECT_EQ(Lines(collect_), std::vector<std::string>{dir_ + "/db1_log_backup_1.bak"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.db);
    const std::string line = "Skipping collect add of [" + dir_ + "/" + row.db +
                             "_log_backup_1.bak], its xml file is refused: ";
    EXPECT_EQ(tap.Count(line), 1u);
    // The rows share one log tap, so a count of 1 works because no two rows have the same reason.
    EXPECT_EQ(tap.Count(row.reason), 1u);
  }
}

// Housekeeping depends on the scan finding a pair. With none, the old collecttot9.txf stays, while
// the collect file is still created, with no lines in it.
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
  // A restart string is enough to hold back the housekeeping; the pair is still collected.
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
  // The removed names are "collecttot", a number and ".txf", optionally with "_" and a second
  // number that may be negative. The name is matched by case, and "x" is no number, so the last
  // two rows stay.
  const Row rows[] = {
      {"collecttot1.txf", true},          {"collecttot2.txf", true},
      {"collecttot7_-3.txf", true},       {"collecttot7_12.txf", true},
      {"db1_log_backup_3.bak.txf", false}, {"collecttotx.txf", false},
      {"Collecttot3.txf", false},
  };
  for (const Row& row : rows) MakeFile(dir_ + "/" + row.name, "old\n");
  MakeFile(dir_ + "/meta/12-2/x", "m");
  LogWriterTap tap;
  ASSERT_FALSE(Scan().IsError());
  EXPECT_EQ(tap.Count("Cleaned up older collects and metadata from [" + dir_ + "]"), 1u);
  // The scan writes collecttot1.txf anew, so its presence says nothing about the housekeeping. The
  // final check on its lines shows that the "old" content is gone.
  for (const Row& row : rows)
    if (row.name != "collecttot1.txf") {
      EXPECT_EQ(There(dir_ + "/" + row.name), !row.removed) << row.name;
    }
  EXPECT_FALSE(There(dir_ + "/meta"));
  EXPECT_EQ(Lines(collect_), std::vector<std::string>{dir_ + "/db1_log_backup_1.bak"});
}

TEST_F(SweepScan, HousekeepingKeepsTheRunningJobsOwnCollectFilesCopiesAndMetadata) {
  MakePair(dir_, "db1", 1);
  // Job 4711's collect file 3 (its copy beside it) and its metadata, and
  // another job's.
  for (const char* name : {"collecttot3.txf", "collecttot3_4711.txf", "collecttot3_12.txf",
                           "collecttot2.txf", "collecttot2_12.txf"})
    MakeFile(dir_ + "/" + name, "old\n");
  MakeFile(dir_ + "/meta/4711-3/db1_log_backup_9.bak", "m");
  MakeFile(dir_ + "/meta/12-2/x", "m");
  // Guards against matching the job by prefix: 47110 begins with 4711 but is another job.
  MakeFile(dir_ + "/meta/47110-1/x", "m");
  ASSERT_FALSE(Scan().IsError());
  // A plain collect file name carries no job number. Number 3 has job 4711's copy and metadata and
  // stays; number 2 has just job 12's copy beside it and goes.
  EXPECT_TRUE(There(dir_ + "/collecttot3.txf"));
  EXPECT_TRUE(There(dir_ + "/collecttot3_4711.txf"));
  EXPECT_TRUE(There(dir_ + "/meta/4711-3/db1_log_backup_9.bak"));
  EXPECT_FALSE(There(dir_ + "/collecttot3_12.txf"));
  EXPECT_FALSE(There(dir_ + "/collecttot2.txf"));
  EXPECT_FALSE(There(dir_ + "/collecttot2_12.txf"));
  EXPECT_FALSE(There(dir_ + "/meta/12-2"));
  EXPECT_FALSE(There(dir_ + "/meta/47110-1"));
}

// A job restarted at its post-backup after one sweep path finished (its
// collect file, copy and metadata gone) while the other failed: the failed
// one keeps its number, its copy and its metadata, and the finished path's
// restart information goes.
TEST_F(SweepScan, ARestartKeepsEachCollectFilesNumberAndClearsIdlePaths) {
  const std::string m1 = At("m1/TX_APP_DUMPS/SQL1");
  const std::string m2 = At("m2/TX_APP_DUMPS/SQL1");
  MakeDir(m1);
  MakeFile(m1 + "/collecttot_1_4711.restartinfo", "4");
  MakePair(m2, "Sales", 1);
  MakeFile(m2 + "/collecttot2.txf", m2 + "/Sales_log_backup_1.bak\n");
  MakeFile(m2 + "/collecttot2_4711.txf", m2 + "/Sales_log_backup_1.bak\n");
  // The names of one collect file put its number and job differently: the copy is
  // collecttot2_4711.txf, the restart information collecttot_2_4711.restartinfo and the metadata
  // folder meta/4711-2.
  MakeFile(m2 + "/collecttot_2_4711.restartinfo", "4");
  MakeFile(m2 + "/meta/4711-2/Sales_log_backup_1.bak", "m");
  sweep_->setRestartString("phase_4");
  ASSERT_FALSE(sweep_->GenerateCollectFileForMountPaths({m1, m2}, kJob).IsError());
  ASSERT_EQ(sweep_->Records().size(), 1u);
  const I2::DbLogsBkpCollectFileInfo& record = sweep_->Records().front();
  EXPECT_EQ(record.sweepPath, m2);
  // The sole record still has number 2. Renumbering it to 1 would part it from the copy, restart
  // information and metadata, which are all named by 2.
  EXPECT_EQ(record.number, 2);
  EXPECT_TRUE(record.backupDone);
  EXPECT_EQ(Lines(m2 + "/collecttot2.txf"), std::vector<std::string>{m2 + "/Sales_log_backup_1.bak"});
  EXPECT_TRUE(There(m2 + "/collecttot2_4711.txf"));
  EXPECT_TRUE(There(m2 + "/meta/4711-2/Sales_log_backup_1.bak"));
  EXPECT_TRUE(There(m2 + "/collecttot_2_4711.restartinfo"));
  EXPECT_FALSE(There(m1 + "/collecttot_1_4711.restartinfo")) << "nothing to do in m1 any more";

  // A path that gives a collect file for the first time in this job takes a
  // number no collect file of the job holds.
  sweep_ = Sweep();
  sweep_->setRestartString("phase_2");
  MakePair(m1, "HR", 1);
  // Together with the removal below, this makes m2 the holder of number 1 instead of 2.
  MakeFile(m2 + "/collecttot_1_4711.restartinfo", "2");
  std::filesystem::remove(m2 + "/collecttot_2_4711.restartinfo");
  ASSERT_FALSE(sweep_->GenerateCollectFileForMountPaths({m1, m2}, kJob).IsError());
  ASSERT_EQ(sweep_->Records().size(), 2u);
  EXPECT_EQ(sweep_->Records()[0].sweepPath, m1);
  // m1 is listed first, yet 1 is held by m2's restart information, so m1 gets 2. Numbering by
  // position would give both paths the number 1.
  EXPECT_EQ(sweep_->Records()[0].number, 2);
  EXPECT_EQ(sweep_->Records()[1].sweepPath, m2);
  EXPECT_EQ(sweep_->Records()[1].number, 1);
}

// The call ends in an error because no path gives a collect file, and the job's restart
// information must be gone even so.
TEST_F(SweepScan, AResumedJobWithNothingToDoLeavesNoRestartInformation) {
  MakeFile(dir_ + "/collecttot_1_4711.restartinfo", "4");
  MakeFile(dir_ + "/collecttot_1_12.restartinfo", "4");
  sweep_->setRestartString("phase_4");
  CZuError err = sweep_->GenerateCollectFileForMountPaths({dir_}, kJob);
  EXPECT_NE(err.AsString().find("No collect files created"), std::string::npos) << err.AsString();
  EXPECT_FALSE(There(dir_ + "/collecttot_1_4711.restartinfo"));
  EXPECT_TRUE(There(dir_ + "/collecttot_1_12.restartinfo")) << "another job's stays";
}

// Once the scan has read a pair's .xml, the sweep path is moved away and
// another folder holding files of the names the job uses is moved into its
// place.
class SwappingOs : public FXPosixOs {
 public:
  SwappingOs(std::string folder, std::string moved)
      : folder_(std::move(folder)), moved_(std::move(moved)) {}
  int Open(const char* path, int flags, mode_t mode) override {
    const int fd = FXPosixOs::Open(path, flags, mode);
    const std::string name(path);
    // A null other marks that the swap is still to come, so it happens at the first ".xml" opened
    // and not again. The file is opened before the rename, so its descriptor still refers to the
    // file in the moved folder.
    if (other == nullptr && name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
      std::filesystem::rename(folder_, moved_);
      other = std::make_unique<testsupport::WatchedFolder>(
          folder_, std::vector<std::string>{"collecttot1.txf", "collecttot7_99.txf",
                                            "collecttot_1_4711.restartinfo", "meta/99-7/99.xml"});
    }
    return fd;
  }
  // Null until the swap has run, which lets the test tell a scan that touched nothing from a swap
  // that never happened.
  std::unique_ptr<testsupport::WatchedFolder> other;

 private:
  std::string folder_;
  std::string moved_;
};

TEST_F(SweepScan, TheCollectFileAndTheHousekeepingStayInTheFolderScanned) {
  MakePair(dir_, "db1", 1);
  MakeFile(dir_ + "/collecttot3_99.txf", "an ended job's copy");
  MakeFile(dir_ + "/meta/99-3/99.xml", "an ended job's metadata");
  const std::string moved = At("moved");
  SwappingOs os(dir_, moved);
  {
    FXOsOverride use(os);
    const CZuError err = sweep_->GenerateCollectFileForMountPaths({dir_}, kJob);
    EXPECT_FALSE(err.IsError()) << err.AsString();
  }
  ASSERT_NE(os.other, nullptr) << "the scan read an .xml";
  EXPECT_EQ(os.other->Seen(), std::vector<std::string>{});
  // The file lies in the moved folder, but its line keeps the sweep path as it was given to the
  // scan.
  EXPECT_EQ(Lines(moved + "/collecttot1.txf"),
            std::vector<std::string>{dir_ + "/db1_log_backup_1.bak"});
  EXPECT_TRUE(There(moved + "/collecttot1_4711.txf"));
  EXPECT_FALSE(There(moved + "/collecttot3_99.txf") || There(moved + "/meta"));
}

// Removing the metadata through the link would delete the victim's file, so the link itself has to
// go and its target stay whole.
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
  // collect_ was built from the old dir_ in SetUp and does not follow it, so both are changed.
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
  // An empty collect file, which a scan without pairs does write, is an error to the reader. In
  // the second row one line that is no log fails the whole read, although the line before it is
  // good.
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
