// A site whose job manager knows job kJob (token kToken), with the
// central server's name, archive groups of data types 2 and 4, one mount
// path of application 12 and an old timestamp folder of two dumps in its
// sweep path; the job with its phase slots recorded (each may be told to
// fail). The upload handler runs for the archive-index step's job-commit
// file, which no index server takes (the job does not wait for it).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_request.h"
#include "filebackup_fixture.h"
#include "jobclient/job_token.h"
#include "messages/catalogue.h"
#include "runtime/log_writer.h"
#include "shipping/uploads_handler.h"
#include "sitestore/site_store.h"

namespace filebackuptest {

inline constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
inline constexpr char kToken[] = "tok-77";
// When the agent wrote its dumps: before any job copy the test's jobs write.
inline constexpr int64_t kWritten = 1700000000;

// How many lines hold part.
inline size_t CountWith(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// The agent's metadata with an Oracle part whose SCN details are key and
// scn.
inline std::string OracleMetadata(int64_t key, const std::string& scn) {
  Wex::OracleLogBackupMetadata part;
  constexpr uint32_t kPart = Wex::OracleLogBackupMetadata::kTag;
  part.setint64(4, 7, key, kPart, WQFieldNameHash("scnDetailsKey"));
  part.setstring(6, 12, scn, kPart, WQFieldNameHash("scnText"));
  part.setstring(7, 16, "t", kPart, WQFieldNameHash("scnText2"));
  Wex::LogBackuptoDiskWexMetadata metadata;
  metadata.setObjectAccessor(part, 1, 1, Wex::LogBackuptoDiskWexMetadata::kTag,
                             WQFieldNameHash("oracleMetadata"));
  std::string xml;
  EXPECT_EQ(metadata.serialize(xml, false), 0);
  return xml;
}

// The job with its phase slots recorded; each may be told to fail.
class RecordingJob : public TestJob {
 public:
  using TestJob::TestJob;
  CZuError DoScan() override { return Record("scan", [&] { return TestJob::DoScan(); }); }
  CZuError DoBackup() override {
    return Record("backup", [&] {
      if (beforeBackup) beforeBackup();
      return TestJob::DoBackup();
    });
  }
  CZuError DoPostBackup() override {
    return Record("post-backup", [&] { return TestJob::DoPostBackup(); });
  }
  CZuError DoCleanup() override {
    return Record("cleanup", [&] {
      if (beforeCleanup) beforeCleanup();
      return TestJob::DoCleanup();
    });
  }
  I2::FSBackupItemCallback* createNewFsItemCallBackObject(
      const I2::DbLogsBkpCollectFileInfo* record) override {
    return noCallback ? nullptr : TestJob::createNewFsItemCallBackObject(record);
  }
  void SkipInline() { setSkipInlineArchiveIndex(); }

  std::vector<std::string> calls;
  std::string failing;  // the slot that fails instead of running
  bool noCallback = false;
  std::function<void()> beforeBackup;   // runs between the scan and the backup
  std::function<void()> beforeCleanup;  // runs between the archive index and the cleanup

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
    // upload handler, which holds it until the index server takes it. No
    // index server runs here, so the job does not wait for that.
    SetRegistry("Indexing", "JOB_COMMIT_WAIT_SECS", "0");
    ASSERT_FALSE(
        I2::UploadsHandler::Instance()->Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
    SetRegistry("CentralServer", "HostName", "central");
    mount_ = At("mnt/m1");
    sweep_ = SweepPath(mount_);
    old_ = sweep_ + "/" + std::to_string(kNow - 10000);
    AddMountPath(mount_);
    Reset();
  }

  // The job manager's record of the job anew, the archive groups, and the
  // sweep path holding only the old folder's dumps.
  void Reset() {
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
    RecordJob();
    std::filesystem::remove_all(sweep_);
    MakeFile(old_ + "/a.sql", "dump a", kWritten);
    MakeFile(old_ + "/b.sql", "dump b", kWritten);
    MakeFile(old_ + "/meta.xml", "<x/>", kWritten);
  }

  // The job manager's record of job kJob anew, as for a run of the job
  // after a restart.
  void RecordJob() {
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    SiteManagedJob job;
    job.jobId = kJob;
    job.tokenDigest = JobTokenDigest(kToken);
    job.client = ClientName();
    job.backupSet = kGuid;
    ASSERT_FALSE(store->PutManagedJob(job).IsError());
  }

  // Whether a closed archive file of the job holds the file path with
  // exactly bytes on media.
  bool OnMedia(const std::string& path, const std::string& bytes) {
    std::shared_ptr<SiteStore> store;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    for (const SiteArchiveFile& file : ArchiveFiles("DBLOGBACKUP")) {
      if (file.state != "closed") continue;
      std::vector<SiteArchiveItem> items;
      EXPECT_FALSE(store->ListArchiveItems(file.afileId, items).IsError());
      for (const SiteArchiveItem& item : items) {
        if (item.path != path || item.size != bytes.size()) continue;
        std::ifstream in(Root() + "/media/" + std::to_string(file.afileId) + ".tar",
                         std::ios::binary);
        in.seekg(static_cast<std::streamoff>(item.dataOffset));
        std::string read(bytes.size(), '\0');
        in.read(read.data(), static_cast<std::streamsize>(read.size()));
        if (in && read == bytes) return true;
      }
    }
    return false;
  }

  // The job of a type-104 request with restart string restart (none when
  // empty).
  std::unique_ptr<RecordingJob> NewJob(const std::string& restart = "", int appType = 104,
                                       const std::string& options = "") {
    JobManager::ArchiveIndexParam request = Request(appType);
    request.setstring(13, 19, "-j " + std::to_string(kJob) + " -a 2:12 -jt " + kToken + options,
                      kTag, 0x2dd0e0);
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

  // How many items of the job's closed "DBLOGBACKUP" archive files are the
  // Oracle metadata line of scn (OracleMetadata's).
  size_t MetadataLinesOnMedia(const std::string& scn) {
    std::shared_ptr<SiteStore> store;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    size_t n = 0;
    for (const SiteArchiveFile& file : ArchiveFiles("DBLOGBACKUP")) {
      if (file.state != "closed") continue;
      std::vector<SiteArchiveItem> items;
      EXPECT_FALSE(store->ListArchiveItems(file.afileId, items).IsError());
      for (const SiteArchiveItem& item : items)
        n += item.path == "%DBLOGBKPMETADATAFILE%22_" + scn + "\x12t_" ? 1 : 0;
    }
    return n;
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

}  // namespace filebackuptest
