/*
 * Lays out cache trees, site answers and a request, then runs one or more cleanup passes on them
 * in a worker made for that run. Target adds to the message that Request replaces, so Request
 * comes first. The fault verbs set fields of one shared os_, which is installed on first use and
 * taken out in TearDown. Log lines gather in lines_ over successive runs.
 */
#include "cleanup_fixture.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/set_data_layout.h"
#include "indexutils/stream_ids.h"
#include "messages/message_classes.h"
#include "sitestore/site_store.h"
#include "testsupport/action_log_file.h"
#include "testsupport/job_commit_file.h"
#include "testsupport/site_rows.h"

namespace cleanuptest {

// The clock gets its time before it is installed, so no reader sees an unset one. Request(0) makes
// request_ non-null, so a test may call Target or a Run verb straight away.
void CleanupFixture::SetUp() {
  SiteFixture::SetUp();
  clock_.SetWallNow(std::chrono::system_clock::now());
  runtime::SetClock(&clock_);
  Request(0);
}

DIR* ListingFaultOs::OpenDir(const char* path) {
  // seen counts listings of the watched folder alone, matched as exact text. It rises before
  // action runs, so a listing of that folder made inside action does not fire it again. With nth 2
  // the first listing passes and the second triggers; nth 0 never does.
  if (action && watched == path && ++seen == nth) action();
  if (times != 0 && folder == path) {
    // A times of 2 fails two listings and then stays at 0, letting the rest through; a negative
    // one is not counted down and so never runs out.
    if (times > 0) --times;
    errno = error;
    return nullptr;
  }
  return FXPosixOs::OpenDir(path);
}

int ListingFaultOs::Rmdir(const char* path) {
  // An empty keptFolder means no fault is set. Other folders, those inside it included, are
  // removed as usual.
  if (!keptFolder.empty() && keptFolder == path) {
    errno = EACCES;
    return -1;
  }
  return FXPosixOs::Rmdir(path);
}

void CleanupFixture::TearDown() {
  // The override and the clock pointer both refer to members of this fixture, so they go before it
  // is destroyed, and the base's teardown runs without the injected faults.
  osOverride_.reset();
  runtime::SetClock(nullptr);
  SiteFixture::TearDown();
}

void CleanupFixture::FailListing(const std::string& folder, int error, int times) {
  // One folder at a time: a second call replaces the first. The fields set by BeforeListing and
  // FailRemoval are left as they are, so the three faults can be combined.
  os_.folder = folder;
  os_.error = error;
  os_.times = times;
  if (osOverride_ == nullptr) osOverride_ = std::make_unique<FXOsOverride>(os_);
}

void CleanupFixture::BeforeListing(const std::string& folder, int nth,
                                   std::function<void()> action) {
  os_.watched = folder;
  os_.nth = nth;
  // Counting starts at this call, so listings made earlier in the test do not use up nth.
  os_.seen = 0;
  os_.action = std::move(action);
  if (osOverride_ == nullptr) osOverride_ = std::make_unique<FXOsOverride>(os_);
}

void CleanupFixture::FailRemoval(const std::string& folder) {
  os_.keptFolder = folder;
  if (osOverride_ == nullptr) osOverride_ = std::make_unique<FXOsOverride>(os_);
}

std::string CleanupFixture::Cache(const std::string& relative) const {
  const std::string root = MachineDir() + "/IndexCache";
  // No trailing slash for the root, which matters where the path is compared as text.
  return relative.empty() ? root : root + "/" + relative;
}

std::string CleanupFixture::JobDir(const std::string& backupSet, uint64_t jobId) const {
  return Cache("JobLogs/1/" + backupSet + "/" + std::to_string(jobId));
}

std::string CleanupFixture::ReportDir(const std::string& backupSet, const std::string& job) const {
  return I2::SetDataLayout::SetFolder(Cache("Reports"), kInstallation, backupSet) + "/" + job;
}

std::string CleanupFixture::MaintenanceEntry(const std::string& backupSet) const {
  return I2::SetDataLayout::SetFolder(Cache("Maintenance"), kInstallation, backupSet);
}

void CleanupFixture::MakeDir(const std::string& path) const {
  // A fatal assertion returns from the helper that holds it, not from the test; the failure is
  // still recorded.
  ASSERT_FALSE(CZuDirectory::Create(path, true).IsError()) << path;
}

void CleanupFixture::WriteFile(const std::string& path, const std::string& text) const {
  // path must contain a slash: without one, substr would give the whole name and a folder would be
  // made in the file's place.
  MakeDir(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

void CleanupFixture::SetAge(const std::string& path, double days) const {
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        runtime::GetClock().WallNow().time_since_epoch())
                        .count();
  struct timeval times[2];
  // Age is counted from the manual clock, so a later Advance adds to it: 1.5 days is 129600
  // seconds back. Set a folder's age after filling it, since adding an entry renews its
  // modification time.
  times[0].tv_sec = times[1].tv_sec = wall - static_cast<int64_t>(days * kDay);
  times[0].tv_usec = times[1].tv_usec = 0;
  // lutimes dates a symbolic link itself rather than its target.
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

bool CleanupFixture::Exists(const std::string& path) const {
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

void CleanupFixture::Advance(double days) {
  clock_.Advance(std::chrono::seconds(static_cast<int64_t>(days * kDay)));
}

void CleanupFixture::Assign(const std::string& backupSet, const std::string& dbName,
                            const std::string& serverClient) {
  testsupport::AssignIndexServer(backupSet, dbName, serverClient);
}

void CleanupFixture::Running(uint64_t jobId) {
  // The job is recorded under kSetA, whichever backup set's folder the test lays out for it.
  testsupport::PutRunningJob(jobId, ClientName(), kSetA);
}

void CleanupFixture::CheckpointDetail(const std::string& key, int64_t seconds) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->SetCheckpointDetail(key, seconds).IsError());
}

void CleanupFixture::ArchiveIndexDisabled(const std::string& backupSet) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->SetArchiveIndexDisabled(backupSet, true).IsError());
}

void CleanupFixture::IndexCheckpoint(const std::string& backupSet, const std::string& dbName,
                                     int64_t seconds, const std::string& appGuid) {
  Indexing::appInfo app;
  app.setstring(1, 1, appGuid, Indexing::appInfo::kTag, 0xa7102a);
  app.setint64(2, 10, seconds, Indexing::appInfo::kTag, 0x3aeaa0);
  // Built from the inside out: each message is filled before it goes into its list, and the lists
  // live until props is serialized below. The same seconds goes into both the app and the
  // checkpoint.
  std::vector<WQMessageBase> apps{app};
  Indexing::CheckpointStatus status;
  status.setlistobject(2, 5, &apps, Indexing::CheckpointStatus::kTag, 0x2dca72);
  status.setint64(3, 11, seconds, Indexing::CheckpointStatus::kTag, 0xe588b);
  std::vector<WQMessageBase> statuses{status};
  Indexing::DbProps props;
  props.setlistobject(29, 38, &statuses, Indexing::DbProps::kTag, 0xe5994a);
  std::string xml;
  ASSERT_EQ(props.serialize(xml, false), 0);
  WriteFile(Cache("IdxDb/1/" + backupSet + "/" + dbName + "/.dbInfo"), xml);
}

void CleanupFixture::Setting(const std::string& key, int value) {
  SetMachineRegistry("Indexing", key, std::to_string(value));
}

std::string CleanupFixture::MakeJob(const std::string& backupSet, uint64_t jobId,
                                    const std::string& dbName, int64_t appType,
                                    const std::string& appGuid, bool commit, int64_t jobTime) {
  const std::string job = JobDir(backupSet, jobId);
  // The stream's folders s1, p2, c3 and log number 1 must agree with the entry given to
  // WriteJobCommit below, or the commit file would list a log that is not there.
  const std::string streamDir = job + "/" + dbName + "/s1/p2/c3";
  MakeDir(streamDir);
  testsupport::ActionLogContent content;
  content.appType = appType;
  content.appGuid = appGuid;
  testsupport::WriteActionLog(streamDir + "/" + I2::Utils::makeLogfileName(1), content);
  if (commit) {
    testsupport::WriteJobCommit(job + "/" + dbName + "/JobCommit.xml", {{"s1", "p2", "c3", 1}},
                                jobTime);
  }
  // The job's folder, not the database's: calling again with the same job and another dbName adds
  // a second database to it.
  return job;
}

void CleanupFixture::Request(int64_t flags) {
  // A new message each time, so targets added before are dropped.
  request_ = std::make_unique<Indexing::IndexCacheCleanupReq>();
  request_->setint64(1, 1, flags, Indexing::IndexCacheCleanupReq::kTag, 0x86869e);
}

void CleanupFixture::Target(const std::string& backupSet, const std::string& dbName,
                            int64_t force) {
  Indexing::IndexCacheCleanupTarget target;
  const uint32_t tag = Indexing::IndexCacheCleanupTarget::kTag;
  target.setstring(1, 1, backupSet, tag, 0xe8cdc9);
  target.setint64(2, 5, force, tag, 0xd18aeb);
  target.setstring(3, 6, dbName, tag, 0x9f6a84);
  request_->setObjectAccessor(target, 2, 2, Indexing::IndexCacheCleanupReq::kTag, 0x8cb78);
}

CZuError CleanupFixture::Run(const std::function<CZuError(I2::IdxCleanup&)>& pass) {
  // hooks_ is copied, so a test's hooks serve several runs and the message pointer stays out of
  // them. The message remains owned by request_, which must not be replaced during the pass.
  I2::CleanupRequest request = hooks_;
  request.message = request_.get();
  I2::IdxCleanup worker(request);
  worker.Log().observer = [this](int level, const std::string& text) {
    lines_.push_back({level, text});
  };
  return pass(worker);
}

CZuError CleanupFixture::RunDb() {
  std::string dir;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_FALSE(I2::IndexDirManager::Instance()->GetIndexDir("", 1, dir).IsError());
  return Run([&](I2::IdxCleanup& w) { return w.doDbCleanup(dir); });
}
CZuError CleanupFixture::RunLog() {
  return Run([](I2::IdxCleanup& w) { return w.doLogCleanup(); });
}
CZuError CleanupFixture::RunDbThenLog() {
  std::string dir;
  EXPECT_FALSE(I2::IndexDirManager::Instance()->GetIndexDir("", 1, dir).IsError());
  return Run([&](I2::IdxCleanup& w) {
    CZuError err = w.doDbCleanup(dir);
    // An error of the database pass is returned at once and the log pass does not run.
    return err.IsError() ? err : w.doLogCleanup();
  });
}
CZuError CleanupFixture::RunReport() {
  return Run([](I2::IdxCleanup& w) { return w.doReportCleanup(); });
}
CZuError CleanupFixture::RunTemp() {
  return Run([](I2::IdxCleanup& w) { return w.doTempCleanup(); });
}
CZuError CleanupFixture::RunMaintenance() {
  return Run([](I2::IdxCleanup& w) { return w.doMaintenanceFolderCleanup(); });
}

std::optional<Line> CleanupFixture::Find(const std::string& text) const {
  // Searches from the oldest line, so after two runs a match from the first hides one from the
  // second unless the test clears lines_ between them.
  for (const Line& line : lines_) {
    if (line.text.find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

std::string CleanupFixture::Dump() const {
  std::string all;
  for (const Line& line : lines_) all += "  [" + std::to_string(line.level) + "] " + line.text + "\n";
  return all;
}

}  // namespace cleanuptest
