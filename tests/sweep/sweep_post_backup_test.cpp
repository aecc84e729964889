// The post-backup of a collect file: its logs grouped by database from the
// agent's ".xml", per database the update and then the retention, and at
// the end the collect file, its job copy and its metadata folder removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "foundation/os.h"
#include "runtime/log_writer.h"
#include "sitestore/site_store.h"
#include "sweep_fixture.h"

namespace sweeptest {
namespace {

// Runs the post-backup of a collect file on real files and checks which updates were reported,
// what is left on disk and what was logged. SetUp lays out a sweep path with a collect file and
// its job copy, Logs adds log pairs with their backup metadata, and Run hands the record to
// OnCollectFile. RecordingSweep keeps accepted updates as text, "db:file@offset,", and can refuse
// a database or call a hook during an update, which is how failures, stops and restarts are
// staged. The last test uses the job's own sweep instead and reads the result back from the site
// store.
class SweepPostBackup : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    MakeDir(dir_);
    record_.collectFile = dir_ + "/collecttot1.txf";
    record_.sweepPath = dir_;
    record_.number = 1;
    record_.backupDone = true;  // the post-backup follows its backup
    copy_ = dir_ + "/collecttot1_4711.txf";
    // The folder name is job id and collect file number, "4711-1", so it has to agree with
    // record_.number above; a second collect file of the same job gets "4711-2".
    meta_ = dir_ + "/meta/4711-1";
    MakeFile(record_.collectFile, "lines\n");
    MakeFile(copy_, "lines\n");
    sweep_ = std::make_unique<RecordingSweep>(Request());
  }

  // Logs "<db> <n>" of the sweep path, their pairs made and backed up.
  void Logs(const std::vector<std::pair<std::string, int>>& logs, uint32_t without = 0) {
    std::vector<std::string> names;
    for (const auto& [db, n] : logs) {
      MakeAgentPair(dir_, db, n, without);
      names.push_back(Name(db, n));
    }
    // Offsets follow the order of this list, not the names: the first log gets 1000, the second
    // 2000 and so on, and the next BackUp call starts at 1000 again. The offsets expected in the
    // tests are worked out from that.
    BackUp(*sweep_, record_, names);
  }
  static std::string Name(const std::string& db, int n) {
    return db + "_log_backup_" + std::to_string(n) + ".bak";
  }
  // Looks at the pair in the sweep path only; whether the metadata is gone too has to be checked
  // through meta_.
  bool Swept(const std::string& db, int n) const {
    return !There(dir_ + "/" + Name(db, n)) &&
           !There(dir_ + "/" + db + "_log_backup_" + std::to_string(n) + ".xml");
  }
  // Needs the metadata file as well as the .bak, because a later run can report the log only while
  // both its pair and its metadata can be read.
  bool Untouched(const std::string& db, int n) const {
    return There(dir_ + "/" + Name(db, n)) && There(meta_ + "/" + Name(db, n));
  }
  CZuError Run() { return sweep_->OnCollectFile(record_); }

  std::string dir_;
  std::string copy_;
  std::string meta_;
  I2::DbLogsBkpCollectFileInfo record_;
  std::unique_ptr<RecordingSweep> sweep_;
};

// The databases compare by bytes, so "HR" comes before "Sales" and "Sales" before "sales", and the
// two spellings stay separate databases. File names compare the same way: "_10.bak" sorts before
// "_2.bak", so the log at offset 2000 is listed ahead of the one at 1000.
TEST_F(SweepPostBackup, DatabasesInNameOrderLogsInFileNameOrderThenTheCollectFileEnds) {
  Logs({{"Sales", 2}, {"Sales", 10}, {"HR", 1}, {"sales", 1}});
  LogWriterTap tap;
  ASSERT_FALSE(Run().IsError());
  EXPECT_EQ(sweep_->updates, (std::vector<std::string>{"HR:HR_log_backup_1.bak@3000,",
                                                       "Sales:Sales_log_backup_10.bak@2000,"
                                                       "Sales_log_backup_2.bak@1000,",
                                                       "sales:sales_log_backup_1.bak@4000,"}));
  for (const auto& [db, n] :
       {std::pair<std::string, int>{"Sales", 2}, {"Sales", 10}, {"HR", 1}, {"sales", 1}})
    EXPECT_TRUE(Swept(db, n)) << db << n;
  EXPECT_FALSE(There(record_.collectFile));
  EXPECT_FALSE(There(copy_));
  EXPECT_FALSE(There(meta_));
  EXPECT_EQ(tap.Count("Deleted metadata folder [" + meta_ + "]"), 1u);
}

// With its only log left out, the collect file has no database to update and the run fails;
// nothing is removed, so the log is still there for a later run.
TEST_F(SweepPostBackup, ALogWithoutValidMetadataIsLeftOutAndAloneFailsTheCollectFile) {
  struct Row {
    std::string name;
    uint32_t without;  // dbInfo member left out of the ".xml"
    std::string text;
  };
  const Row rows[] = {
      {"checkpoint_lsn", 13, "dbInfo.getCheckpoint_lsn is empty"},
      {"databaseId", 38, "dbInfo.isdatabaseIdSet is empty"},
      {"database name", 16, "dbInfo.getDatabaseName is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The failed run of the row before kept its metadata, so the folder is cleared to let each row
    // start from its own backup.
    std::filesystem::remove_all(dir_ + "/meta");
    Logs({{"HR", 1}}, row.without);
    LogWriterTap tap;
    CZuError err = Run();
    EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x80070057u);
    EXPECT_NE(err.AsString().find("Db list empty"), std::string::npos) << err.AsString();
    EXPECT_EQ(tap.Count("XML file not valid [" + dir_ + "/HR_log_backup_1.xml]"), 1u);
    EXPECT_EQ(tap.Count(row.text), 1u);
    EXPECT_TRUE(Untouched("HR", 1));
    EXPECT_TRUE(There(record_.collectFile));
  }
  // Beside a valid log it is only left out.
  std::filesystem::remove_all(dir_ + "/meta");
  // Made by hand and not through Logs, which would leave the same member out of both pairs. HR 2
  // is second in the list and so keeps offset 2000 although HR 1 is never reported.
  MakeAgentPair(dir_, "HR", 1, 13);
  MakeAgentPair(dir_, "HR", 2);
  BackUp(*sweep_, record_, {Name("HR", 1), Name("HR", 2)});
  ASSERT_FALSE(Run().IsError());
  EXPECT_EQ(sweep_->updates, std::vector<std::string>{"HR:HR_log_backup_2.bak@2000,"});
  EXPECT_TRUE(There(dir_ + "/" + Name("HR", 1)));
  EXPECT_TRUE(Swept("HR", 2));
}

TEST_F(SweepPostBackup, AnXmlAbove16MiBIsNotReadAndItsLogStays) {
  Logs({{"HR", 1}, {"HR", 2}});
  // One byte over the bound: 16 MiB is 16777216 bytes, the file becomes 16777217. The run still
  // succeeds, because HR 2 gives the database a valid log.
  std::filesystem::resize_file(dir_ + "/HR_log_backup_1.xml", (16u << 20) + 1);
  LogWriterTap tap;
  ASSERT_FALSE(Run().IsError());
  EXPECT_EQ(tap.Count("XML file " + dir_ + "/HR_log_backup_1.xml too large"), 1u);
  EXPECT_EQ(sweep_->updates, std::vector<std::string>{"HR:HR_log_backup_2.bak@2000,"});
  EXPECT_TRUE(There(dir_ + "/" + Name("HR", 1)));
  EXPECT_TRUE(Swept("HR", 2));
}

// An ".xml" whose status says it is small while the file is large (it grew
// after the look): no more than the bound is read from it.
class SmallLookingFileOs : public FXPosixOs {
 public:
  // Calls the system's lstat directly, before any override is in place, so the file has to exist
  // already. The inode identifies it later whether it is reached by path or by descriptor.
  explicit SmallLookingFileOs(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    inode_ = status.st_ino;
  }
  // Lstat, Stat and Fstat all go through Shrunk, so the file looks small whichever way its size is
  // asked for.
  int Lstat(const char* path, struct stat* st) override { return Shrunk(FXPosixOs::Lstat(path, st), st); }
  int Stat(const char* path, struct stat* st) override { return Shrunk(FXPosixOs::Stat(path, st), st); }
  int Fstat(int fd, struct stat* st) override { return Shrunk(FXPosixOs::Fstat(fd, st), st); }
  // Counts what really came back, and only for the watched inode, so reads of other files do not
  // add to the total. The Fstat is made only after a read that returned data; a failed read thus
  // keeps its errno for the caller.
  ssize_t Read(int fd, void* buffer, size_t len) override {
    const ssize_t got = FXPosixOs::Read(fd, buffer, len);
    struct stat status {};
    if (got > 0 && FXPosixOs::Fstat(fd, &status) == 0 && status.st_ino == inode_) read_ += got;
    return got;
  }
  uint64_t BytesRead() const { return read_.load(); }

 private:
  // Changes only the size, and only after a successful call, since a failed one leaves nothing in
  // st to go by. The caller still sees the true inode and file type.
  int Shrunk(int rc, struct stat* st) const {
    if (rc == 0 && st->st_ino == inode_) st->st_size = 100;
    return rc;
  }
  ino_t inode_ = 0;
  // Atomic, so that reads made on several threads would add up without a data race.
  std::atomic<uint64_t> read_{0};
};

TEST_F(SweepPostBackup, AnXmlGrownPastTheBoundIsReadNoFurtherThanTheBound) {
  Logs({{"HR", 1}, {"HR", 2}});
  const std::string xml = dir_ + "/HR_log_backup_1.xml";
  // The file really holds 67108864 bytes while its status will say 100, so a check of the reported
  // size alone would let it through.
  std::filesystem::resize_file(xml, 64u << 20);
  SmallLookingFileOs os(xml);
  // Declared after os and therefore destroyed before it, so the override never outlives the object
  // it points to.
  FXOsOverride seam(os);
  LogWriterTap tap;
  ASSERT_FALSE(Run().IsError());
  EXPECT_EQ(tap.Count("XML file " + xml + " too large"), 1u);
  // Allows 1 MiB above the bound for reading in blocks: 16777216 + 1048576 = 17825792 bytes, far
  // below the 67108864 that a read to the end would give.
  EXPECT_LE(os.BytesRead(), (16u << 20) + (1u << 20)) << "the read stops at the bound";
  EXPECT_EQ(sweep_->updates, std::vector<std::string>{"HR:HR_log_backup_2.bak@2000,"});
  EXPECT_TRUE(There(dir_ + "/" + Name("HR", 1)));
}

TEST_F(SweepPostBackup, LogsACutRunAlreadySweptAreLeftOutAndTheCollectFileEnds) {
  // The cut run removed both pairs of HR 1, and HR 2's .bak only; its
  // metadata files stayed.
  Logs({{"HR", 1}, {"HR", 2}});
  for (const char* name : {"HR_log_backup_1.bak", "HR_log_backup_1.xml", "HR_log_backup_2.bak"})
    std::filesystem::remove(dir_ + "/" + name);
  ASSERT_FALSE(Run().IsError());
  // HR 2 is reported although its .bak is gone, because its .xml still names the database and its
  // metadata still holds the offset. HR 1 has no .xml left and drops out.
  EXPECT_EQ(sweep_->updates, std::vector<std::string>{"HR:HR_log_backup_2.bak@2000,"});
  EXPECT_TRUE(Swept("HR", 2)) << "its .xml went with it";
  EXPECT_FALSE(There(record_.collectFile));

  // All of a collect file's logs swept already: it ends all the same.
  sweep_->updates.clear();
  // The first run ended the collect file, so it is made anew. The job copy is not, which means
  // this run also has to cope with a copy that no longer exists.
  MakeFile(record_.collectFile, "lines\n");
  Logs({{"HR", 3}});
  for (const char* name : {"HR_log_backup_3.bak", "HR_log_backup_3.xml"})
    std::filesystem::remove(dir_ + "/" + name);
  ASSERT_FALSE(Run().IsError());
  EXPECT_TRUE(sweep_->updates.empty());
  EXPECT_FALSE(There(record_.collectFile));
  EXPECT_FALSE(There(meta_));
}

// Each database is finished, logs and metadata included, before the next one's update. A failure
// at B therefore leaves A complete and B and C as they were, and the collect file stays so that
// the run can be repeated.
TEST_F(SweepPostBackup, ARefusedUpdateStopsTheCollectFileAtThatDatabase) {
  Logs({{"A", 1}, {"B", 1}, {"C", 1}});
  sweep_->refuse = "B";
  CZuError err = Run();
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("Could not update TS for db B"), std::string::npos);
  // B is missing here because a refused update is not recorded.
  EXPECT_EQ(sweep_->updates, std::vector<std::string>{"A:A_log_backup_1.bak@1000,"});
  EXPECT_TRUE(Swept("A", 1));
  EXPECT_FALSE(There(meta_ + "/" + Name("A", 1)));
  EXPECT_TRUE(Untouched("B", 1));
  EXPECT_TRUE(Untouched("C", 1));
  EXPECT_TRUE(There(record_.collectFile));
  EXPECT_TRUE(There(copy_));
  // The restart reads the folder again: only what is left is reported.
  sweep_->refuse.clear();
  sweep_->updates.clear();
  ASSERT_FALSE(Run().IsError());
  // B and C keep the offsets 2000 and 3000 of their backup: these come from the metadata, not from
  // a new count over the logs that are left.
  EXPECT_EQ(sweep_->updates,
            (std::vector<std::string>{"B:B_log_backup_1.bak@2000,", "C:C_log_backup_1.bak@3000,"}));
  EXPECT_FALSE(There(meta_));
}

TEST_F(SweepPostBackup, AStopRequestBetweenDatabasesEndsBeforeTheNextUpdate) {
  Logs({{"A", 1}, {"B", 1}});
  std::atomic<bool> quit{false};
  sweep_->QuitChecker() = I2::Utils::QuitFlagChecker_t(&quit);
  // The flag is raised inside A's update, so A was already under way; the stop takes effect only
  // before B.
  sweep_->onUpdate = [&quit] { quit = true; };
  CZuError err = Run();
  EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x80004004u);
  EXPECT_EQ(sweep_->updates.size(), 1u);
  EXPECT_TRUE(Untouched("B", 1));
  EXPECT_TRUE(There(record_.collectFile));
}

TEST_F(SweepPostBackup, TheEndOfACollectFile) {
  struct Row {
    std::string name;
    bool skipDelete;
    bool copyIsFolder;
    bool collectStays;
    bool copyStays;
    std::string line;
  };
  // The metadata folder goes in all three rows, even where the collect file is kept. In the third
  // row a folder stands where the copy should be, so deleting it as a file fails; that is logged,
  // the collect file still goes and the call reports no error.
  const Row rows[] = {
      {"plain", false, false, false, false, "Deleted collect file copy [" + copy_ + "]"},
      {"SweepSkipDeleteOfCollects", true, false, true, true,
       "Skipping collect file deletion " + dir_ + "/collecttot1.txf"},
      {"copy cannot be deleted", false, true, false, true,
       "Unable to delete the collect file copy [" + copy_ + "] ["},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set in every row, so that the "true" of the second row does not carry over into the third.
    SetRegistry("MSSQLAgent", "SweepSkipDeleteOfCollects", row.skipDelete ? "true" : "false");
    MakeFile(record_.collectFile, "lines\n");
    std::filesystem::remove_all(copy_);
    if (row.copyIsFolder)
      MakeDir(copy_);
    else
      MakeFile(copy_, "lines\n");
    // Gives the folder some content again, as the row before removed it; its removal has to cope
    // with a folder that is not empty.
    MakeFile(meta_ + "/17.xml", "<update/>");
    LogWriterTap tap;
    EXPECT_FALSE(sweep_->PostUpdateTSForDatabase(record_).IsError());
    EXPECT_EQ(There(record_.collectFile), row.collectStays);
    EXPECT_EQ(There(copy_), row.copyStays);
    EXPECT_FALSE(There(meta_));
    EXPECT_EQ(tap.Count(row.line), 1u);
  }
}

// The link leads to a folder with the expected "4711-1" and file name inside, so following it
// would find a plausible metadata file. Logs is not used here, because its backup would create a
// real meta folder and the symlink call would then fail.
TEST_F(SweepPostBackup, ALinkInPlaceOfMetaIsNeitherReadNorRemovedThrough) {
  const std::string victim = At("victim");
  MakeFile(victim + "/4711-1/HR_log_backup_1.bak", "planted");
  MakeAgentPair(dir_, "HR", 1);
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/meta").c_str()), 0);
  CZuError err = Run();
  EXPECT_NE(err.AsString().find("ReadInBackupMetadataFile Failed for"), std::string::npos);
  EXPECT_TRUE(sweep_->updates.empty());
  EXPECT_TRUE(There(dir_ + "/" + Name("HR", 1)));
  // Ending the collect file is no error here either, but the planted file has to survive it with
  // its content unchanged.
  EXPECT_FALSE(sweep_->PostUpdateTSForDatabase(record_).IsError());
  EXPECT_EQ(Slurp(victim + "/4711-1/HR_log_backup_1.bak"), "planted");
}

TEST_F(SweepPostBackup, TheSequentialDriverStopsAtTheFirstFailedCollectFile) {
  CZuError err = sweep_->DoPostBackup();
  EXPECT_EQ(static_cast<uint32_t>(err.GetErrorCode()), 0x80070057u);
  EXPECT_NE(err.AsString().find("m_collectFileInfoList is empty"), std::string::npos);

  // Copies the first record, so both share the sweep path; the number 2 alone gives the second its
  // own metadata folder.
  I2::DbLogsBkpCollectFileInfo second = record_;
  second.collectFile = dir_ + "/collecttot2.txf";
  second.number = 2;
  Logs({{"A", 1}});
  MakeAgentPair(dir_, "B", 1);
  MakeFile(second.collectFile, "lines\n");
  BackUp(*sweep_, second, {Name("B", 1)});
  sweep_->Records() = {record_, second};
  sweep_->refuse = "A";
  err = sweep_->DoPostBackup();
  EXPECT_NE(err.AsString().find("Unable to process collect file " + record_.collectFile),
            std::string::npos);
  // Empty because A was refused and B, though nothing is wrong with it, belongs to a collect file
  // that was never begun.
  EXPECT_TRUE(sweep_->updates.empty());
  EXPECT_TRUE(There(dir_ + "/" + Name("B", 1)));
  EXPECT_TRUE(There(dir_ + "/meta/4711-2/" + Name("B", 1)));
  sweep_->refuse.clear();
  ASSERT_FALSE(sweep_->DoPostBackup().IsError());
  // Both offsets are 1000, as each collect file had a BackUp call of its own.
  EXPECT_EQ(sweep_->updates,
            (std::vector<std::string>{"A:A_log_backup_1.bak@1000,", "B:B_log_backup_1.bak@1000,"}));
  EXPECT_FALSE(There(second.collectFile));
}

TEST_F(SweepPostBackup, EveryLogThatLeavesTheDiskIsInTheManagementServersHistoryAtItsOffset) {
  // The job's own update, delivered to the management server (site.db).
  std::unique_ptr<TestSweep> sweep = Sweep();
  sweep->SetAppID(7);
  sweep->SetInstanceID(11);
  const std::vector<std::pair<std::string, int>> logs = {{"Sales", 1}, {"HR", 1}, {"Sales", 2}};
  std::vector<std::string> names;
  for (const auto& [db, n] : logs) {
    MakeAgentPair(dir_, db, n);
    names.push_back(Name(db, n));
  }
  BackUp(*sweep, record_, names);
  ASSERT_FALSE(sweep->OnCollectFile(record_).IsError());
  std::shared_ptr<SiteStore> store;
  std::vector<SiteSqlBackup> rows;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->ListSqlBackups("", rows).IsError());
  // A set, so the order in which the store returns its rows does not matter. The logs were backed
  // up as Sales 1, HR 1, Sales 2, hence Sales 2 at 3000.
  std::set<std::string> history;
  for (const SiteSqlBackup& row : rows)
    history.insert(row.dbName + " " + row.firstLsn + " @" + std::to_string(row.offset) + " afile " +
                   std::to_string(row.afileId) + " instance " + std::to_string(row.instanceId) +
                   " job " + std::to_string(row.jobId));
  EXPECT_EQ(history, (std::set<std::string>{"Sales 10010 @1000 afile 901 instance 11 job 4711",
                                            "HR 10010 @2000 afile 901 instance 11 job 4711",
                                            "Sales 10020 @3000 afile 901 instance 11 job 4711"}));
  for (const auto& [db, n] : logs) EXPECT_TRUE(Swept(db, n)) << db << n;
  EXPECT_FALSE(There(meta_));
  EXPECT_FALSE(There(record_.collectFile));
}

}  // namespace
}  // namespace sweeptest
