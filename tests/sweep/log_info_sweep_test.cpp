// The log-information sweep job's own steps: its start line and shelf life,
// the loginfo.db it opens per sweep path and per collect file, the fall-back
// to the directory scan and the file retention, and the deletion of a log
// pair.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/ev_debug.h"
#include "runtime/log_writer.h"
#include "sweep/log_info_sweep.h"
#include "sweep/sweep_worker_factory.h"
#include "sweep_fixture.h"

namespace sweeptest {
namespace {

// Reads state that LogInfoSweep keeps in its members, so a test can check what a constructor or
// call left behind. The inherited constructors keep construction the same as for the base class.
class TestLogInfoSweep : public I2::LogInfoSweep {
 public:
  using LogInfoSweep::LogInfoSweep;
  int32_t ShelfLifeDays() const { return m_shelfLifeDays; }
  // The found flag and the handle must agree: a flag set without a database handle does not count
  // as open.
  bool LogDBOpen() const { return m_logDBFound && m_pLogDB != nullptr; }
  // Returns a reference, so a test can queue collect files for the driver without running a scan
  // first.
  std::vector<I2::DbLogsBkpCollectFileInfo>& Records() { return m_collectFileInfoList; }
};

class SweepLogInfo : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    // Only the path is composed here. The collect file itself does not exist until a test has the
    // sweep write it.
    collect_ = dir_ + "/collecttot1.txf";
    MakeDir(dir_);
  }

  // A null flag pointer makes the object the job itself, which writes the start line when it is
  // constructed.
  std::unique_ptr<TestLogInfoSweep> Job() {
    return std::make_unique<TestLogInfoSweep>(Request(), nullptr);
  }
  // Passing the address of a flag makes the object a worker, which writes no start line. The flag
  // belongs to the fixture, so it outlives a worker held by a test body.
  std::unique_ptr<TestLogInfoSweep> Worker() {
    return std::make_unique<TestLogInfoSweep>(Request(), &flag_);
  }
  // The agent's loginfo.db in dir (the sweep looks only for its file).
  void MakeLogInfoDb(const std::string& dir) const { MakeFile(dir + "/loginfo.db", ""); }
  // Compares the code as unsigned because values such as 0x80070057 have the top bit set and would
  // be negative as int32_t. The text may stand anywhere in the error's message.
  static void ExpectFailure(const CZuError& err, uint32_t code, const std::string& text) {
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), code) << err.AsString();
    EXPECT_NE(err.AsString().find(text), std::string::npos) << err.AsString();
  }

  std::string dir_;
  std::string collect_;
  std::atomic<bool> flag_{false};
};

TEST_F(SweepLogInfo, ShelfLifeOutsideOneToThirtyDaysIsThreeDays) {
  // The absent row must come first, before another row has set the registry value. 1 and 30 are
  // the accepted ends of the range; 0 and 31 lie just outside and give 3.
  const std::pair<const char*, int32_t> rows[] = {
      {nullptr, 3}, {"0", 3}, {"31", 3}, {"-5", 3}, {"1", 1}, {"30", 30}, {"7", 7},
  };
  for (const auto& [value, days] : rows) {
    SCOPED_TRACE(value == nullptr ? "absent" : value);
    if (value != nullptr) SetRegistry("MSSQLAgent", "SweptLogsShelfLifeDays", value);
    EXPECT_EQ(Job()->ShelfLifeDays(), days);
    EXPECT_EQ(Worker()->ShelfLifeDays(), days);
  }
}

TEST_F(SweepLogInfo, OnlyTheJobWritesTheStartLine) {
  // The tap has to exist before the job, since the start line is written during construction.
  LogWriterTap tap;
  std::unique_ptr<TestLogInfoSweep> job = Job();
  EXPECT_EQ(tap.Count("Info--: ============= Started Sweep Job [4711] ============="), 1u);
  (void)Worker();
  // The shorter text matches a start line with any job number, so a count still at 1 shows that
  // the worker added none.
  EXPECT_EQ(tap.Count("Started Sweep Job"), 1u);
  // Workers the job's driver makes write none either.
  for (int n = 1; n <= 2; ++n) {
    const std::string collectFile = dir_ + "/collecttot" + std::to_string(n) + ".txf";
    job->Records().push_back(I2::DbLogsBkpCollectFileInfo(collectFile, dir_, 0, n));
  }
  (void)job->DoMultiThreadedPostBackup();
  EXPECT_EQ(tap.Count("Started Sweep Job"), 1u);
}

TEST_F(SweepLogInfo, OpensTheLogInfoDbOfADirectoryOnlyWhereItExists) {
  std::unique_ptr<TestLogInfoSweep> job = Job();
  {
    // Each step has its own tap in its own scope, so a count covers one call only.
    LogWriterTap tap;
    EXPECT_FALSE(job->InitSQLiteDatabase(dir_));
    EXPECT_FALSE(job->LogDBOpen());
    EXPECT_EQ(tap.Count("Info--: Cannot find SQLite database [" + dir_ +
                        "/loginfo.db]. Falling back to traversing the file system"),
              1u);
  }
  MakeLogInfoDb(dir_);
  {
    LogWriterTap tap;
    // The same job looks again after its earlier miss, so a failed lookup must not be remembered.
    EXPECT_TRUE(job->InitSQLiteDatabase(dir_));
    EXPECT_TRUE(job->LogDBOpen());
    EXPECT_EQ(tap.Count("Info--: Using log records from SQLite database [" + dir_ +
                        "/loginfo.db] for sweeping"),
              1u);
  }
  // Each worker opens the one beside its own collect file.
  const std::string other = At("m2/TX_APP_DUMPS/SQL1");
  MakeDir(other);
  std::unique_ptr<TestLogInfoSweep> worker = Worker();
  struct Row {
    std::string collectFile;
    bool open;
  };
  // One worker handles both rows, the directory with a database first. The second row therefore
  // also checks that the open state of the first is not carried over.
  for (const Row& row : {Row{collect_, true}, Row{other + "/collecttot2.txf", false}}) {
    SCOPED_TRACE(row.collectFile);
    I2::DbLogsBkpCollectFileInfo record(row.collectFile, "", 0, 1);
    // A missing loginfo.db is no error for the worker; it only leaves the database closed.
    EXPECT_FALSE(worker->PreProcessCollectFile(record).IsError());
    EXPECT_EQ(worker->LogDBOpen(), row.open);
  }
}

TEST_F(SweepLogInfo, ScansTheDirectoryWhereTheAgentKeepsNoLogInfoDb) {
  MakePair(dir_, "Sales", 1);
  I2::ScanCallbackHandlerPtr policy;
  std::unique_ptr<TestLogInfoSweep> job = Job();
  ExpectFailure(job->GenerateCollectFileForMountPath(collect_, "", policy), 0x80070057u,
                "pathToSweep is empty");
  ExpectFailure(job->GenerateCollectFileForMountPath("", dir_, policy), 0x80070057u,
                "collectFilePath is empty");
  // dir_ holds no loginfo.db, so the list has to come from the directory scan. The assertion stops
  // the test before it reads a collect file that was not written.
  ASSERT_FALSE(job->GenerateCollectFileForMountPath(collect_, dir_, policy).IsError());
  // Only the .bak of a pair is listed.
  EXPECT_EQ(Lines(collect_), std::vector<std::string>{dir_ + "/Sales_log_backup_1.bak"});
}

TEST_F(SweepLogInfo, WithoutLogInfoDbTheFileRetentionRunsWithThisJobsPairDeletion) {
  MakePair(dir_, "Sales", 1);
  MakePair(dir_, "Sales", 2);
  std::unique_ptr<TestLogInfoSweep> worker = Worker();
  ASSERT_FALSE(worker->PreProcessCollectFile(I2::DbLogsBkpCollectFileInfo(collect_, dir_, 0, 1))
                   .IsError());
  I2::SweptDatabase swept;
  for (int n = 1; n <= 2; ++n) {
    I2::SweptLog log;
    log.fileSet.strBakFile = dir_ + "/Sales_log_backup_" + std::to_string(n) + ".bak";
    // Derives the .xml path from strBakFile, which must be set before this call.
    ASSERT_FALSE(log.fileSet.SetXMLFileFromBAKFile().IsError());
    // The identity is taken while the .bak still exists; the first one is removed only after this
    // loop.
    log.fileSet.bakIdentity = IdentityOf(log.fileSet.strBakFile);
    swept.logs.push_back(log);
  }
  // Another worker of the same sweep path took the first .bak already.
  std::filesystem::remove(swept.logs.front().fileSet.strBakFile);
  // Log 1 has lost its .bak and log 2 is whole. The missing file must neither fail the call nor
  // keep the second pair from being deleted.
  CZuError err = worker->DeleteSweptFilesForDatabase(I2::Database{"Sales"}, swept);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  EXPECT_FALSE(There(dir_ + "/Sales_log_backup_1.xml")) << "the .xml of a gone .bak goes too";
  EXPECT_FALSE(There(dir_ + "/Sales_log_backup_2.bak"));
  EXPECT_FALSE(There(dir_ + "/Sales_log_backup_2.xml"));
}

TEST_F(SweepLogInfo, DeletesTheBakThenTheXmlAndAGoneBakCountsAsDeletedItsXmlGoingToo) {
  enum class Refused { kNone, kBak, kXml };
  struct Row {
    const char* what;
    bool bak;         // the .bak is there
    bool bakIsDir;    // the .bak is a folder with something in it
    bool xml;         // the .xml is there
    bool xmlIsDir;    // the .xml is a folder with something in it
    bool bakAfter;
    bool xmlAfter;
    // Names the file whose deletion must be reported as an error. kNone means no error, even where
    // files stay behind.
    Refused refused;
  };
  // The folder row keeps both files and still returns no error. In the last row the .bak is gone
  // although the .xml could not be deleted, which shows that the .bak goes first.
  const Row rows[] = {
      {"both there", true, false, true, false, false, false, Refused::kNone},
      {"the .bak already gone", false, false, true, false, false, false, Refused::kNone},
      {"the .xml already gone", true, false, false, false, false, false, Refused::kNone},
      {"the .bak is a folder", true, true, true, false, true, true, Refused::kNone},
      {"the .xml cannot go", true, false, true, true, false, true, Refused::kXml},
  };
  // The debug level is shared by the whole process, so the old value is kept and put back at the
  // end.
  const int level = EvDebug::getDebugLevel();
  EvDebug::SetDebugLevel(4);
  std::unique_ptr<TestLogInfoSweep> worker = Worker();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    I2::SweepFileSet set;
    // Each row gets its own number, such as db_log_backup_1.bak for the first, so folders left by
    // one row cannot disturb the next.
    set.strBakFile = dir_ + "/db_log_backup_" + std::to_string(++n) + ".bak";
    ASSERT_FALSE(set.SetXMLFileFromBAKFile().IsError());
    // Creating a file below the path turns the path itself into a folder that is not empty, which
    // a plain file delete cannot remove.
    if (row.bak) MakeFile(row.bakIsDir ? set.strBakFile + "/inside" : set.strBakFile);
    if (row.xml) MakeFile(row.xmlIsDir ? set.strXmlFile + "/inside" : set.strXmlFile);
    // An identity can only be taken from an existing .bak; in the row without one the field keeps
    // its default.
    if (row.bak) set.bakIdentity = IdentityOf(set.strBakFile);
    LogWriterTap tap;
    CZuError err = worker->DeleteSweepFileSet(set);
    std::string refusal;
    if (row.refused == Refused::kBak)
      refusal = "Could not delete " + set.strBakFile + ", skipping xml delete attempt";
    if (row.refused == Refused::kXml) refusal = "Could not delete " + set.strXmlFile;
    EXPECT_EQ(err.IsError(), !refusal.empty()) << err.AsString();
    // With no refusal expected the search text is empty and is found in any message, so the
    // IsError check alone decides those rows.
    EXPECT_NE(err.AsString().find(refusal), std::string::npos) << err.AsString();
    EXPECT_EQ(There(set.strBakFile), row.bakAfter);
    EXPECT_EQ(There(set.strXmlFile), row.xmlAfter);
    // A line is expected only for a file this call really removed. With the .bak already gone,
    // that means none for the .bak and one for the .xml.
    EXPECT_EQ(tap.Count("Info--: Deleted the file: [" + set.strBakFile + "]"),
              row.bak && !row.bakAfter ? 1u : 0u);
    EXPECT_EQ(tap.Count("Info--: Deleted the file: [" + set.strXmlFile + "]"),
              row.xml && !row.xmlAfter ? 1u : 0u);
  }
  I2::SweepFileSet half;
  // SetXMLFileFromBAKFile is not called here, so the .xml path stays unset. A set with only one of
  // its two paths is refused as empty.
  half.strBakFile = dir_ + "/x_log_backup_1.bak";
  ExpectFailure(worker->DeleteSweepFileSet(half), 0x80070057u, "fileSet is empty");
  EvDebug::SetDebugLevel(level);
}

}  // namespace
}  // namespace sweeptest
