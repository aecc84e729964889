// The cleanup phase: what the job's record says a collect file's backup
// read goes by application type, but only what surely reached media and is
// still the file that was read; the collect file, its restart information,
// its job copy and the record always go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "filebackup/backed_up_items.h"
#include "filebackup_fixture.h"
#include "foundation/os.h"
#include "runtime/log_writer.h"
#include "testsupport/changed_file.h"

namespace filebackuptest {
namespace {

class CleanupTest : public FileBackupTest {
 protected:
  static constexpr int64_t kOld = kNow - 10000;    // an old timestamp folder
  static constexpr int64_t kYoung = kNow - 1000;   // younger than two hours
  static constexpr int64_t kScanEnd = kNow - 500;  // the job copy's time

  void SetUp() override {
    FileBackupTest::SetUp();
    sweep_ = SweepPath(At("mnt/m1"));
    MakeDir(sweep_);
  }

  // <sweep>/<folder>/<name>, written before the scan ended.
  std::string Dump(int64_t folder, const std::string& name) {
    const std::string path = sweep_ + "/" + std::to_string(folder) + "/" + name;
    MakeFile(path, "dump " + name, kScanEnd - 100);
    return path;
  }

  // A job of appType whose one collect file lists lines; its job copy and
  // restart information written as the scan leaves them and, with
  // withRecord, the job's record of the backup that read each line naming
  // a file (its identity as it is now).
  std::unique_ptr<TestJob> JobListing(int appType, const std::vector<std::string>& lines,
                                      bool backupDone, bool withRecord = true) {
    auto job = Job(appType);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    I2::DbLogsBkpCollectFileInfo record(sweep_ + "/collecttot1.txf", sweep_, 0, 1);
    record.backupDone = backupDone;
    record.scanHandler.reset(I2::ScanCallbackHandler::GetScanInfo(appType, job.get()));
    MakeFile(record.collectFile, text);
    copy_ = job->GetCollectFileCopyForJobId(sweep_, 1, kJob);
    MakeFile(copy_, text, kScanEnd);
    restartInfo_ = sweep_ + "/collecttot_1_" + std::to_string(kJob) + ".restartinfo";
    MakeFile(restartInfo_, "4");
    EXPECT_FALSE(I2::BackedUpItemsPath(kJob, 1, record_).IsError());
    std::filesystem::remove(record_);
    if (withRecord) {
      I2::BackedUpItems items;
      for (const std::string& line : lines) {
        struct stat st {};
        if (IsDbLogBkpMetadataLine(line) || ::lstat(line.c_str(), &st) != 0) continue;
        items.Add(line, I2::IdentityOfStatus(st));
      }
      EXPECT_FALSE(items.Publish(record_, sweep_).IsError());
    }
    job->Records().push_back(record);
    return job;
  }

  void ExpectControlFilesGone() {
    EXPECT_FALSE(There(sweep_ + "/collecttot1.txf"));
    EXPECT_FALSE(There(copy_));
    EXPECT_FALSE(There(restartInfo_));
    EXPECT_FALSE(There(record_));
  }

  std::string sweep_;
  std::string copy_;
  std::string restartInfo_;
  std::string record_;
};

// The cleanup lists the folder, then removes entry by entry and the folder
// last, all relative to descriptors: the first removal, or the folder's
// own, first writes the file late there: an agent writing while the cleanup
// removes what it checked.
class WritingMeanwhileOs : public FXPosixOs {
 public:
  WritingMeanwhileOs(std::string folder, std::string late)
      : folder_(std::move(folder)), late_(std::move(late)) {}
  int Unlinkat(int dirFd, const char* name, int flags) override {
    if (flags == 0 || folder_.compare(folder_.rfind('/') + 1, std::string::npos, name) == 0)
      Write();
    return FXPosixOs::Unlinkat(dirFd, name, flags);
  }

 private:
  void Write() {
    if (written_) return;
    written_ = true;
    std::ofstream(late_) << "late";
  }
  std::string folder_;
  std::string late_;
  bool written_ = false;
};

TEST_F(CleanupTest, WhatIsRemovedByTypeAndWhatSurelyReachedMedia) {
  struct Row {
    const char* name;
    int appType;
    bool backupDone;
    bool withRecord;
    // Makes the tree; gives the collect file's lines, the paths that must go
    // and those that must stay.
    std::function<void(std::vector<std::string>&, std::vector<std::string>&,
                       std::vector<std::string>&)>
        make;
    std::function<void()> after = nullptr;  // between the backup and the cleanup
  };
  const std::string outside = At("outside/secret.sql");
  const std::string folder = sweep_ + "/" + std::to_string(kOld);
  const Row rows[] = {
      {"old folder fully listed goes whole", 104, true, true,
       [&](auto& lines, auto& gone, auto&) {
         lines = {Dump(kOld, "a.sql"), Dump(kOld, "b.sql")};
         MakeFile(sweep_ + "/" + std::to_string(kOld) + "/meta.xml", "x", kScanEnd - 100);
         gone = {sweep_ + "/" + std::to_string(kOld)};
       }},
      {"plain files one by one, folders stay", 3, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         lines = {Dump(kOld, "a.log"), Dump(kOld, "b.log")};
         gone = lines;
         stay = {sweep_ + "/" + std::to_string(kOld)};
       }},
      {"restart over a young folder: files alone", 104, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         lines = {Dump(kYoung, "a.sql")};
         MakeFile(sweep_ + "/" + std::to_string(kYoung) + "/meta.xml", "x", kScanEnd - 100);
         gone = lines;
         stay = {sweep_ + "/" + std::to_string(kYoung) + "/meta.xml"};
       }},
      {"a dump dropped into a listed folder after the scan stays", 104, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         lines = {Dump(kOld, "a.sql")};
         const std::string late = sweep_ + "/" + std::to_string(kOld) + "/late.sql";
         MakeFile(late, "late", kNow);
         const std::string partial = sweep_ + "/" + std::to_string(kOld) + "/c.sql.tmp";
         MakeFile(partial, "half", kNow);
         gone = lines;
         stay = {late, partial};
       }},
      {"an item modified after the backup stays", 104, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         lines = {Dump(kOld, "a.sql"), Dump(kOld, "b.sql")};
         gone = {lines[0]};
         stay = {lines[1]};
       },
       [&] { MakeFile(folder + "/b.sql", "rewritten", kNow); }},
      {"a dump renamed over a listed one after the backup stays, though it keeps the old time",
       104, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         lines = {Dump(kOld, "a.sql"), Dump(kOld, "x.sql")};
         gone = {lines[0]};
         stay = {lines[1]};
       },
       [&] {
         // An agent writing x.tmp and renaming it over x, the time kept
         // as `touch -r` keeps it: same size, same time, another file.
         struct stat old {};
         ASSERT_EQ(::stat((folder + "/x.sql").c_str(), &old), 0);
         MakeFile(folder + "/x.tmp", "dump X.sql");
         const struct timespec times[2] = {old.st_atim, old.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/x.tmp").c_str(), times, 0), 0);
         ASSERT_EQ(::rename((folder + "/x.tmp").c_str(), (folder + "/x.sql").c_str()), 0);
       }},
      {"a dump rewritten in place after the backup, same size and time, stays", 104, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         lines = {Dump(kOld, "a.sql"), Dump(kOld, "b.sql")};
         gone = {lines[0]};
         stay = {lines[1]};
       },
       [&] {
         testsupport::ChangeAfterBackup(folder + "/b.sql", testsupport::FileChange::kRewriteInPlace);
       }},
      {"a line added to the collect file after the backup stays", 3, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         lines = {Dump(kOld, "a.log")};
         gone = lines;
         stay = {folder + "/extra.log"};
       },
       [&] {
         const std::string extra = Dump(kOld, "extra.log");
         std::ofstream(sweep_ + "/collecttot1.txf", std::ios::app) << extra << "\n";
       }},
      {"a line outside the sweep path or through a link is skipped", 3, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         MakeFile(outside, "secret", kScanEnd - 100);
         MakeDir(sweep_ + "/" + std::to_string(kOld));
         const std::string link = sweep_ + "/" + std::to_string(kOld) + "/l.sql";
         ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
         lines = {outside, sweep_ + "/../../../outside/secret.sql", link, Dump(kOld, "a.log")};
         gone = {lines[3]};
         stay = {outside, link};
       }},
      {"Oracle metadata lines are no files: the folder still goes whole", 22, true, true,
       [&](auto& lines, auto& gone, auto& stay) {
         MakeFile(outside, "secret", kScanEnd - 100);
         const std::string folder = sweep_ + "/" + std::to_string(kOld);
         lines = {std::string(kDbLogBkpMetadataPrefix) + "22_a\x12" "b_c", Dump(kOld, "c-1.bkp"),
                  std::string(kDbLogBkpMetadataPrefix) + outside,
                  std::string(kDbLogBkpMetadataPrefix) + "22_\x12" + outside + "_x"};
         MakeFile(folder + "/meta.xml", "x", kScanEnd - 100);
         gone = {folder};
         stay = {outside};
       }},
      {"not backed up by this job nor before: everything kept", 104, false, true,
       [&](auto& lines, auto&, auto& stay) {
         lines = {Dump(kOld, "a.sql")};
         stay = lines;
       }},
      {"no record of the backup: everything kept", 3, true, false,
       [&](auto& lines, auto&, auto& stay) {
         lines = {Dump(kOld, "a.log")};
         stay = lines;
       }},
      {"an unknown type removes nothing", 5, true, true,
       [&](auto& lines, auto&, auto& stay) {
         lines = {Dump(kOld, "a.log")};
         stay = lines;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> lines, gone, stay;
    row.make(lines, gone, stay);
    auto job = JobListing(row.appType, lines, row.backupDone, row.withRecord);
    if (row.after) row.after();
    EXPECT_FALSE(job->DoCleanup().IsError());
    for (const std::string& path : gone) EXPECT_FALSE(There(path)) << path;
    for (const std::string& path : stay) EXPECT_TRUE(There(path)) << path;
    ExpectControlFilesGone();
    std::filesystem::remove_all(sweep_);
    std::filesystem::remove_all(At("outside"));
    MakeDir(sweep_);
  }
}

TEST_F(CleanupTest, AKeptFolderLosesOnlyItsListedFiles) {
  const std::string kept = sweep_ + "/" + std::to_string(kOld);
  const std::string dump = Dump(kOld, "a.sql");
  auto job = JobListing(104, {dump}, true);
  job->Records()[0].scanHandler->keptDirectories = std::make_unique<I2::PathSet>();
  job->Records()[0].scanHandler->keptDirectories->insert(kept);
  EXPECT_FALSE(job->DoCleanup().IsError());
  EXPECT_FALSE(There(dump));
  EXPECT_TRUE(There(kept));
}

// The deletion list is the job's record: a collect file gone from the sweep
// path changes nothing of what goes.
// The job's work ends with its cleanup: every record of its results folder
// goes, also one of a collect-file number an earlier run used.
TEST_F(CleanupTest, EveryRecordOfTheJobGoesWithItsCleanup) {
  auto job = JobListing(3, {Dump(kOld, "a.log")}, true);
  std::string earlier;
  ASSERT_FALSE(I2::BackedUpItemsPath(kJob, 2, earlier).IsError());
  I2::BackedUpItems none;
  ASSERT_FALSE(none.Publish(earlier, sweep_).IsError());
  EXPECT_FALSE(job->DoCleanup().IsError());
  ExpectControlFilesGone();
  EXPECT_FALSE(There(earlier));
}

TEST_F(CleanupTest, AMissingCollectFileChangesNothingOfWhatGoes) {
  auto job = JobListing(3, {Dump(kOld, "a.log")}, true);
  std::filesystem::remove(sweep_ + "/collecttot1.txf");
  EXPECT_FALSE(job->DoCleanup().IsError());
  EXPECT_FALSE(There(sweep_ + "/" + std::to_string(kOld) + "/a.log"));
  ExpectControlFilesGone();
}

// A restarted run's cleanup after a cut one removed part of the items: the
// items gone already are level 1 lines, no error.
TEST_F(CleanupTest, ItemsACutRunRemovedAreNoErrors) {
  const std::vector<std::string> dumps = {Dump(kOld, "a.log"), Dump(kOld, "b.log")};
  auto job = JobListing(3, dumps, true);
  std::filesystem::remove(dumps[0]);
  LogWriterTap tap;
  EXPECT_FALSE(job->DoCleanup().IsError());
  EXPECT_FALSE(There(dumps[1]));
  size_t gone = 0;
  for (const auto& line : tap.Lines()) {
    EXPECT_NE(line.level, -1) << line.text;
    if (line.text.find(dumps[0]) != std::string::npos) {
      EXPECT_EQ(line.level, 1) << line.text;
      ++gone;
    }
  }
  EXPECT_EQ(gone, 1u);
  ExpectControlFilesGone();
}

// A file written into an old folder after the cleanup checked it keeps the
// folder: its checked entries go one by one, the folder only when empty.
TEST_F(CleanupTest, AFileWrittenWhileTheFolderIsRemovedStays) {
  const std::string folder = sweep_ + "/" + std::to_string(kOld);
  const std::vector<std::string> dumps = {Dump(kOld, "a.sql"), Dump(kOld, "b.sql")};
  MakeFile(folder + "/meta.xml", "x", kScanEnd - 100);
  auto job = JobListing(104, dumps, true);
  {
    WritingMeanwhileOs os(folder, folder + "/late.sql");
    FXOsOverride use(os);
    EXPECT_FALSE(job->DoCleanup().IsError());
  }
  EXPECT_EQ(Slurp(folder + "/late.sql"), "late");
  for (const std::string& dump : dumps) EXPECT_FALSE(There(dump)) << dump;
  ExpectControlFilesGone();
}

}  // namespace
}  // namespace filebackuptest
