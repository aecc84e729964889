// The backup phase run through the job: each collect file into its own
// closed "DBLOGBACKUP" in byte order of the collect files' paths; the
// failures of a turn (a failed close of the archive file among them) with
// what they leave in the restart information and the journal; the archive
// file's creation time and flag word; and the agent's metadata start time.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../foundation/faulty_os.h"
#include "job_driver_fixture.h"
#include "messages/catalogue.h"

namespace filebackuptest {
namespace {

class BackupPhaseTest : public JobDriverTest {
 protected:
  // The job's archive files "DBLOGBACKUP" but those of earlier rows.
  std::vector<SiteArchiveFile> Files() {
    std::vector<SiteArchiveFile> files = ArchiveFiles("DBLOGBACKUP");
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const SiteArchiveFile& f) {
                                 return std::count(failedBefore_.begin(), failedBefore_.end(),
                                                   f.afileId) != 0;
                               }),
                files.end());
    return files;
  }
  std::vector<uint64_t> failedBefore_;
  FaultyOs faultyOs_;
  std::unique_ptr<FXOsOverride> os_;  // installed by a row, for its run
};

TEST_F(BackupPhaseTest, FailuresOfATurnAndWhatTheyLeave) {
  const std::string failed = "status=2 for=1 restart-phase=0";
  struct Row {
    const char* name;
    std::function<void(RecordingJob&)> inject;
    int error;
    const char* text;
    size_t phaseFailures;  // the job's report: once, whoever failed
    std::string restartInfo;
    std::string archiveFileState;  // "" when none was made
  };
  const Row rows[] = {
      {"no item callback", [](RecordingJob& job) { job.noCallback = true; }, 87,
       "Invalid call back object. Failing the backup ....", 1, "", ""},
      {"no operating system id",
       [](RecordingJob& job) {
         job.getParam()->setint64(39, 63, 0, kTag, 0xe67f3e);
         job.getParam()->setint64(15, 27, 4242, kTag, 0xe7344a);
       },
       774, "Failed to lookup operating system id for clientId [4242]", 1, "", ""},
      {"the log backup object does not initialise",
       [this](RecordingJob&) {
         std::shared_ptr<SiteStore> store;
         ASSERT_FALSE(SiteStore::Shared(store).IsError());
         SiteArchiveGroup other;  // the data-type-4 group is gone
         other.groupNumber = 11;
         other.installationId = 2;
         other.dataType = 9;
         ASSERT_FALSE(store->PutArchiveGroup(other).IsError());
       },
       22, "Backup Object failed to initialize", 1, "", ""},
      // (One gone since the scan is left out; any other open failure fails.)
      {"a listed dump is a link by its backup",
       [this](RecordingJob& job) {
         job.beforeBackup = [this] {
           std::filesystem::remove(old_ + "/a.sql");
           std::filesystem::create_symlink(sweep_ + "/elsewhere.sql", old_ + "/a.sql");
         };
       },
       22, "Failed to backup, retcode [1], Collect file", 1, "2", "failed"},
      {"the archive file's media file cannot be renamed into place at its close",
       [this](RecordingJob&) {
         faultyOs_.renameFailsTo = ".tar";
         os_ = std::make_unique<FXOsOverride>(faultyOs_);
       },
       22, "Failed to close archive file, retcode [1], Collect file", 1, "2", "failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = Journal("status").size();
    const size_t finishedBefore = Journal("finished").size();
    const size_t causesBefore = Journal("pending-cause").size();
    auto job = NewJob();
    LogWriterTap tap;
    row.inject(*job);
    CZuError result = job->DoArchive();
    os_.reset();
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), row.error) << result.AsString();
    EXPECT_NE(result.AsString().find(row.text), std::string::npos) << result.AsString();
    EXPECT_EQ(CountWith(Journal("status"), failed) - before, row.phaseFailures);
    // One pending cause, one failure, one end of the job's work; nothing is
    // refused for coming after that end.
    std::vector<std::string> causes = Journal("pending-cause");
    causes.erase(causes.begin(), causes.begin() + static_cast<std::ptrdiff_t>(causesBefore));
    EXPECT_EQ(CountWith(causes, "code=0x0E0000D0"), 1u);
    EXPECT_EQ(Journal("finished").size(), finishedBefore + 1);
    EXPECT_EQ(tap.Count("refused, the client is not registered"), 0u);
    const std::string info = sweep_ + "/collecttot_1_77.restartinfo";
    if (row.restartInfo.empty()) {
      EXPECT_FALSE(There(info));
    } else {
      EXPECT_EQ(Slurp(info).substr(0, 1), row.restartInfo);
    }
    const std::vector<SiteArchiveFile> files = Files();
    if (row.archiveFileState.empty()) {
      EXPECT_TRUE(files.empty());
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].state, row.archiveFileState);
    }
    EXPECT_TRUE(There(old_)) << "nothing is removed after a failed backup";
    for (const SiteArchiveFile& file : files) failedBefore_.push_back(file.afileId);
    Reset();
  }
}

// A turn that fails ends the phase: the log backup objects made for the
// turns not reached go with the job (the leak checker sees any that stays).
TEST_F(BackupPhaseTest, ATurnThatFailsLeavesTheOtherTurnsUntried) {
  const std::string second = At("mnt/m2");
  AddMountPath(second);
  MakeFile(SweepPath(second) + "/" + std::to_string(kNow - 10000) + "/c.sql", "dump c", kWritten);
  auto job = NewJob();
  job->noCallback = true;
  CZuError result = job->DoArchive();
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 87) << result.AsString();
  ASSERT_EQ(job->Records().size(), 2u);
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(There(old_));
  EXPECT_TRUE(There(SweepPath(second) + "/" + std::to_string(kNow - 10000) + "/c.sql"));
}

TEST_F(BackupPhaseTest, CollectFilesAreBackedUpInByteOrderOfTheirPaths) {
  // A mount path inside the dump folder of another: "G-1" sorts before
  // "G/" since the hyphen sorts before the slash.
  const std::string outer = At("m");
  const std::string inner = At("m/TX_APP_DUMPS/" + std::string(kGuid) + "-1");
  AddMountPath(outer, 0, 2);
  AddMountPath(inner, 0, 3);
  MakeFile(SweepPath(outer) + "/" + std::to_string(kNow - 10000) + "/o.sql", "outer", kWritten);
  MakeFile(SweepPath(inner) + "/" + std::to_string(kNow - 10000) + "/i.sql", "inner", kWritten);
  auto job = NewJob("phase_2");
  job->failing = "post-backup";  // keeps the collect files and the records to compare
  (void)job->DoArchive();
  std::vector<std::string> order;  // sweep paths in the order their archive files were made
  for (const SiteArchiveFile& file : Files())
    for (const I2::DbLogsBkpCollectFileInfo& record : job->Records())
      if (static_cast<uint32_t>(record.number) == file.restartContext) order.push_back(record.sweepPath);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
    return a + "/collecttot" < b + "/collecttot";
  });
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order, sorted);
  const auto at = [&](const std::string& path) {
    return std::find(order.begin(), order.end(), path) - order.begin();
  };
  EXPECT_LT(at(SweepPath(inner)), at(SweepPath(outer)));
}

TEST_F(BackupPhaseTest, CreationTimeAndFlagWordOfTheArchiveFile) {
  SetRegistry("Subclient_2_12", "EnableTableBrowse", "1");
  struct Row {
    const char* name;
    std::string options;
    bool timestampFolder;
    uint64_t flags;
    int64_t createTime;
  };
  const Row rows[] = {
      {"Oracle logs only, table browse: 0x110", " -appType 22 -logsonly", true, 0x110,
       kNow - 10000},
      {"MySQL logs only: 0", " -appType 104 -logsonly", true, 0, kNow - 10000},
      {"earliest time 0: the current time", " -appType 104", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    std::filesystem::remove_all(sweep_);
    const std::string folder = sweep_ + (row.timestampFolder ? "/" + std::to_string(kNow - 10000)
                                                             : std::string("/not-a-time"));
    MakeFile(folder + "/a.sql", "dump", kWritten);
    const size_t before = Files().size();
    auto job = NewJob("phase_2", 104, row.options);
    job->failing = "post-backup";
    LogWriterTap tap;
    (void)job->DoArchive();
    const std::vector<SiteArchiveFile> files = Files();
    ASSERT_EQ(files.size(), before + 1);
    EXPECT_EQ(files.back().state, "closed");
    EXPECT_EQ(files.back().flags, row.flags);
    EXPECT_EQ(files.back().createTime, row.createTime);
    EXPECT_EQ(tap.Count("Use oldest disk backup start time"), row.createTime != 0 ? 1u : 0u);
  }
}

TEST_F(BackupPhaseTest, TheStartTimeOfAnAgentsDiskBackupIsTheLastStreamNumberedOne) {
  const auto metadata = [&](const std::vector<std::pair<int, int64_t>>& streams) {
    constexpr uint32_t kMeta = Wex::LogBackuptoDiskWexMetadata::kTag;
    constexpr uint32_t kStream = Wex::LogBackupToDiskStreamMetadata::kTag;
    Wex::LogBackuptoDiskWexMetadata message;
    std::vector<WQMessageBase>& list =
        message.getlistobject(2, 2, kMeta, WQFieldNameHash("streamMetadata"), true);
    for (const auto& [number, start] : streams) {
      Wex::LogBackupToDiskStreamMetadata stream;
      stream.setint64(1, 1, number, kStream, WQFieldNameHash("streamNumber"));
      stream.setint64(7, 7, start, kStream, 0x158a4f);
      list.push_back(stream);
    }
    std::string text;
    EXPECT_EQ(message.serialize(text, false), 0);
    const std::string path = At("meta.xml");
    MakeFile(path, text);
    return path;
  };
  auto job = NewJob();
  long long ctime = 5;
  CZuError err = job->FindCTimeFromXmlMetadata(metadata({{1, 100}, {2, 200}, {1, 300}}), ctime);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(ctime, 300);
  ctime = 5;
  err = job->FindCTimeFromXmlMetadata(metadata({{2, 200}}), ctime);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(ctime, 5);
}

}  // namespace
}  // namespace filebackuptest
