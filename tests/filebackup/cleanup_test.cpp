// The cleanup phase: what a collect file listed goes by application type,
// but only what surely reached media; the collect file, its restart
// information and its job copy always go.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filebackup_fixture.h"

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
  // restart information written as the scan leaves them.
  std::unique_ptr<TestJob> JobListing(int appType, const std::vector<std::string>& lines,
                                      bool backupDone, bool withCopy = true) {
    auto job = Job(appType);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    I2::DbLogsBkpCollectFileInfo record(sweep_ + "/collecttot1.txf", sweep_, 0, 1);
    record.backupDone = backupDone;
    record.scanHandler.reset(I2::ScanCallbackHandler::GetScanInfo(appType, job.get()));
    MakeFile(record.collectFile, text);
    copy_ = job->GetCollectFileCopyForJobId(sweep_, 1, kJob);
    if (withCopy) MakeFile(copy_, text, kScanEnd);
    restartInfo_ = sweep_ + "/collecttot_1_" + std::to_string(kJob) + ".restartinfo";
    MakeFile(restartInfo_, "4");
    job->Records().push_back(record);
    return job;
  }

  void ExpectControlFilesGone() {
    EXPECT_FALSE(There(sweep_ + "/collecttot1.txf"));
    EXPECT_FALSE(There(copy_));
    EXPECT_FALSE(There(restartInfo_));
  }

  std::string sweep_;
  std::string copy_;
  std::string restartInfo_;
};

TEST_F(CleanupTest, WhatIsRemovedByTypeAndWhatSurelyReachedMedia) {
  struct Row {
    const char* name;
    int appType;
    bool backupDone;
    bool withCopy;
    // Makes the tree; gives the collect file's lines, the paths that must go
    // and those that must stay.
    std::function<void(std::vector<std::string>&, std::vector<std::string>&,
                       std::vector<std::string>&)>
        make;
  };
  const std::string outside = At("outside/secret.sql");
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
         const std::string changed = Dump(kOld, "b.sql");
         MakeFile(changed, "rewritten", kNow);
         lines = {Dump(kOld, "a.sql"), changed};
         gone = {lines[0]};
         stay = {changed};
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
      {"no job copy: everything kept", 3, true, false,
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
    auto job = JobListing(row.appType, lines, row.backupDone, row.withCopy);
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

TEST_F(CleanupTest, AMissingCollectFileStillLosesItsRestartInformationAndJobCopy) {
  auto job = JobListing(3, {Dump(kOld, "a.log")}, true);
  std::filesystem::remove(sweep_ + "/collecttot1.txf");
  EXPECT_FALSE(job->DoCleanup().IsError());
  EXPECT_TRUE(There(sweep_ + "/" + std::to_string(kOld) + "/a.log"));
  ExpectControlFilesGone();
}

}  // namespace
}  // namespace filebackuptest
