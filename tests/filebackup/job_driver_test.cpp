// The file backup job run whole in the test process against the site's job
// manager: phases by restart string, the archive-index step's outcomes by
// the site's scripted answer, the backup phase's failures, and what each
// leaves in the restart information and the journal.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_request.h"
#include "filebackup_fixture.h"
#include "jobclient/job_token.h"
#include "runtime/log_writer.h"
#include "shipping/uploads_handler.h"
#include "sitestore/site_store.h"

namespace filebackuptest {
namespace {

constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
constexpr char kToken[] = "tok-77";
// When the agent wrote its dumps: before any job copy the test's jobs write.
constexpr int64_t kWritten = 1700000000;

// The job with its phase slots recorded; each may be told to fail.
class RecordingJob : public TestJob {
 public:
  using TestJob::TestJob;
  CZuError DoScan() override { return Record("scan", [&] { return TestJob::DoScan(); }); }
  CZuError DoBackup() override { return Record("backup", [&] { return TestJob::DoBackup(); }); }
  CZuError DoPostBackup() override {
    return Record("post-backup", [&] { return TestJob::DoPostBackup(); });
  }
  CZuError DoCleanup() override { return Record("cleanup", [&] { return TestJob::DoCleanup(); }); }
  I2::FSBackupItemCallback* createNewFsItemCallBackObject(
      const I2::DbLogsBkpCollectFileInfo* record) override {
    return noCallback ? nullptr : TestJob::createNewFsItemCallBackObject(record);
  }
  void SkipInline() { setSkipInlineArchiveIndex(); }

  std::vector<std::string> calls;
  std::string failing;  // the slot that fails instead of running
  bool noCallback = false;

 private:
  CZuError Record(const std::string& slot, const std::function<CZuError()>& run) {
    calls.push_back(slot);
    if (slot == failing) return FXErrorUtil::ErrorErrNo(FX_HERE, 5, "%s failed", slot.c_str());
    return run();
  }
};

class JobDriverTest : public FileBackupTest {
 protected:
  void SetUp() override {
    FileBackupTest::SetUp();
    // The archive-index step hands the job-commit file to the service's
    // upload handler, which holds it until the index server takes it.
    ASSERT_FALSE(
        I2::UploadsHandler::Instance()->Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
    SetRegistry("CentralServer", "HostName", "central");
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    SiteArchiveGroup group;
    group.groupNumber = 11;
    group.installationId = 2;
    group.dataType = 4;
    group.copyId = 1;
    ASSERT_FALSE(store->PutArchiveGroup(group).IsError());
    group.groupNumber = 12;
    group.dataType = 2;
    ASSERT_FALSE(store->PutArchiveGroup(group).IsError());
    SiteManagedJob job;
    job.jobId = kJob;
    job.tokenDigest = JobTokenDigest(kToken);
    job.client = ClientName();
    job.backupSet = kGuid;
    ASSERT_FALSE(store->PutManagedJob(job).IsError());
    mount_ = At("mnt/m1");
    sweep_ = SweepPath(mount_);
    AddMountPath(mount_);
    old_ = sweep_ + "/" + std::to_string(kNow - 10000);
    MakeFile(old_ + "/a.sql", "dump a", kWritten);
    MakeFile(old_ + "/b.sql", "dump b", kWritten);
    MakeFile(old_ + "/meta.xml", "<x/>", kWritten);
  }

  // The job of a type-104 request with restart string restart (none when
  // empty).
  std::unique_ptr<RecordingJob> NewJob(const std::string& restart = "", int appType = 104) {
    JobManager::ArchiveIndexParam request = Request(appType);
    request.setstring(13, 19, "-j " + std::to_string(kJob) + " -a 2:12 -jt " + kToken, kTag,
                      0x2dd0e0);
    request.setint64(39, 63, 1, kTag, 0xe67f3e);  // an operating system whose paths use '/'
    if (!restart.empty()) request.setstring(30, 45, restart, kTag, 0x33e300);
    JobManager::IdxSrvrInfo server;
    constexpr uint32_t kServer = JobManager::IdxSrvrInfo::kTag;
    const std::vector<int> engines = {1};
    server.setstring(1, 1, "srv", kServer, 0x1193f8);
    server.setlistint(2, 5, &engines, kServer, 0x853c3c);
    request.getlistobject(19, 31, kTag, 0xf5aead, true).push_back(server);
    return std::make_unique<RecordingJob>(request);
  }

  std::vector<SiteArchiveFile> ArchiveFiles(const std::string& name) {
    std::shared_ptr<SiteStore> store;
    std::vector<SiteArchiveFile> files;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    EXPECT_FALSE(store->ListJobArchiveFiles(kJob, files).IsError());
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const SiteArchiveFile& f) { return f.name != name; }),
                files.end());
    return files;
  }
  void TearDown() override {
    quit_ = true;
    (void)I2::UploadsHandler::Instance()->HandleSvcShutDown();
    FileBackupTest::TearDown();
  }

  std::string RestartInfo() { return Slurp(sweep_ + "/collecttot_1_77.restartinfo"); }

  std::atomic<bool> quit_{false};
  std::string mount_;
  std::string sweep_;
  std::string old_;
};

size_t CountWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

TEST_F(JobDriverTest, PhasesByRestartStringAndTheArchiveIndexStepsOutcomes) {
  const std::string done = "status=1 for=1 restart-phase=0";
  const std::string failed = "status=2 for=1 restart-phase=0";
  struct Row {
    const char* name;
    std::string restart;
    std::string answer;   // [Testing] ValidArchiveFilesAnswer
    std::string failing;  // the phase slot that fails
    bool skipInline;
    std::vector<std::string> calls;
    std::vector<std::string> statuses;  // in order
    bool noArchiveFilesEvent;            // the 0x4800006A critical event raised
    std::string restartInfo;             // its phase; "" when none is left
    bool dumpsGone;                      // the old folder removed
    int error;                           // the job's error number, 0 = success
  };
  const std::vector<std::string> all = {"scan", "backup", "post-backup", "cleanup"};
  const Row rows[] = {
      {"no phase token", "", "", "", false, all, {done}, false, "", true, 0},
      {"phase_4: scan, post-backup, cleanup; nothing backed up is removed", "phase_4", "", "",
       false, {"scan", "post-backup", "cleanup"}, {done}, false, "", false, 0},
      {"phase_6", "phase_6", "", "", false, {}, {done}, false, "", false, 0},
      {"phase_7", "phase_7", "", "", false, {}, {done}, false, "", false, 0},
      {"phase_-1", "phase_-1", "", "", false, {}, {done}, false, "", false, 0},
      {"a failing scan", "", "", "scan", false, {"scan"}, {failed}, false, "", false, 5},
      {"skip-inline: no stored procedure (its answer would fail the job)", "", "garbage", "",
       true, all, {done}, false, "", true, 0},
      {"a failing backup: no collect file got further than a new one", "", "", "backup", false,
       {"scan", "backup"}, {failed}, false, "", false, 5},
      {"empty list: back to the backup phase, no report", "", "empty", "", false,
       {"scan", "backup"}, {}, true, "2", false, 0},
      {"the call fails: the archive-index job runs without and finds no valid stream", "", "fail",
       "", false, {"scan", "backup"}, {failed}, false, "3", false, 22},
      {"a reply that does not read", "", "garbage", "", false, {"scan", "backup"}, {failed}, true,
       "3", false, 31},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetRegistry("Testing", "ValidArchiveFilesAnswer", row.answer);
    MakeFile(old_ + "/a.sql", "dump a", kWritten);
    const size_t statusesBefore = Journal("status").size();
    const size_t eventsBefore = Journal("event").size();
    const size_t finishedBefore = Journal("finished").size();
    const size_t phaseFailedBefore = CountWith(Journal("pending-cause"), "code=0x0E0000D0");
    auto job = NewJob(row.restart);
    job->failing = row.failing;
    if (row.skipInline) job->SkipInline();
    LogWriterTap tap;
    CZuError result = job->DoArchive();
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), row.error) << result.AsString();
    EXPECT_EQ(job->calls, row.calls);
    std::vector<std::string> statuses = Journal("status");
    statuses.erase(statuses.begin(), statuses.begin() + static_cast<std::ptrdiff_t>(statusesBefore));
    ASSERT_EQ(statuses.size(), row.statuses.size()) << ::testing::PrintToString(statuses);
    for (size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_NE(statuses[i].find(row.statuses[i]), std::string::npos) << statuses[i];
    }
    std::vector<std::string> events = Journal("event");
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(eventsBefore));
    EXPECT_EQ(CountWith(events, "code=0x4800006A"), row.noArchiveFilesEvent ? 1u : 0u);
    EXPECT_EQ(Journal("finished").size(), finishedBefore + 1) << "unregistered once";
    EXPECT_EQ(CountWith(Journal("pending-cause"), "code=0x0E0000D0") - phaseFailedBefore,
              row.error != 0 ? 1u : 0u);
    if (row.calls.empty()) {
      EXPECT_EQ(tap.Count("No collect files to process. Mark phase as successful."), 1u);
    }
    const std::string info = sweep_ + "/collecttot_1_77.restartinfo";
    if (row.restartInfo.empty()) {
      EXPECT_FALSE(There(info));
    } else {
      EXPECT_EQ(Slurp(info).substr(0, 1), row.restartInfo);
    }
    EXPECT_EQ(There(old_), !row.dumpsGone);
    // The next row starts from a fresh job manager record and sweep path.
    std::filesystem::remove_all(sweep_);
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    SiteManagedJob record;
    record.jobId = kJob;
    record.tokenDigest = JobTokenDigest(kToken);
    record.client = ClientName();
    record.backupSet = kGuid;
    ASSERT_FALSE(store->PutManagedJob(record).IsError());
  }
}

TEST_F(JobDriverTest, NoCentralServerNameFailsBeforeAnythingIsTouched) {
  SetRegistry("CentralServer", "HostName", "");
  auto job = NewJob();
  CZuError result = job->DoArchive();
  EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
  EXPECT_NE(result.AsString().find("Failed to get Hubvaner name"), std::string::npos);
  EXPECT_TRUE(job->calls.empty());
  EXPECT_FALSE(There(sweep_ + "/collecttot1.txf"));
  EXPECT_TRUE(Journal("finished").empty());
  EXPECT_TRUE(Journal("status").empty());
}

TEST_F(JobDriverTest, LogsOnlyGoesIntoTheJobsCopyOfTheRequestAndTheTokenIsMasked) {
  JobManager::ArchiveIndexParam request = Request(104);
  const std::string line = "-j 77 -a 2:12 -jt " + std::string(kToken);
  request.setstring(13, 19, line, kTag, 0x2dd0e0);
  request.setint64(39, 63, 1, kTag, 0xe67f3e);
  RecordingJob job(request);
  LogWriterTap tap;
  (void)job.DoArchive();
  EXPECT_EQ(I2::ArchiveRequest::CommandLine(request), line);
  EXPECT_EQ(I2::ArchiveRequest::CommandLine(*job.getParam()), line + " -logsonly");
  EXPECT_TRUE(I2::ArchiveRequest::IsSilent(*job.getParam()));
  ASSERT_EQ(tap.Count("ArchiveIndex will be started with parameters"), 1u);
  for (const auto& logged : tap.Lines()) {
    EXPECT_EQ(logged.text.find(kToken), std::string::npos) << logged.text;
  }
}

}  // namespace
}  // namespace filebackuptest
