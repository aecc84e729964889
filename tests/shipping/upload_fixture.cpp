/*
 * Builds a site with source and store folders and an upload handler, and gives tests short ways to
 * create queues, append files and drive the retry loop. SetUp chooses between the manual clock and
 * a sped-up real one, and TearDown undoes that choice. StartHandler must run before the queue,
 * Append, RunPass and Peek helpers, since they use handler_ unchecked. Both kinds of queue read
 * from sourceDir_, where Append writes its files.
 */
#include "upload_fixture.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/connection_param.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"

namespace shippingtest {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbInfoTag = IdxMetadata::IdxDbInfo::kTag;

}  // namespace

void UploadFixture::SetUp() {
  testsupport::SiteFixture::SetUp();
  // Counts across the tests of one process, giving "bs1", "bs2" and so on, so entries stored under
  // one test's backup set do not match the next test's.
  static int testNumber = 0;
  backupSet_ = "bs" + std::to_string(++testNumber);
  // realClock_ is read only here and must be set earlier, for example in a derived fixture's
  // constructor.
  if (realClock_) {
    SetRegistry("Platform", "TimeScale", std::to_string(kRealTimeScale));
    runtime::SetTimeScale(kRealTimeScale);
  } else {
    runtime::SetClock(&clock_);
  }
  EvDebug::SetDebugLevel(7);
  Setting("UPLOAD_RETRY_INTERVAL", "1");
  Setting("UPLOAD_CONN_TIME_OUT", "1000000");
  sourceDir_ = Root() + "/source";
  storeDir_ = Root() + "/store";
  std::filesystem::create_directories(sourceDir_);
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 1).IsError());
}

void UploadFixture::TearDown() {
  // The handler goes first: it holds a pointer to quit_, and its retry loop waits on the clock
  // that is taken away below.
  handler_.reset();
  // The session cache is a singleton that outlives the test, so the entries for both database
  // names used by Stream are cleared.
  for (const char* db : {"db", "altdb"}) {
    static_cast<void>(I2::Utils::DbToIdxSrvrSessionCache::Instance()->ClearCacheForDb(DbKey(db)));
  }
  EvDebug::SetDebugLevel(0);
  runtime::SetClock(nullptr);
  runtime::SetTimeScale(1.0);
  testsupport::SiteFixture::TearDown();
}

void UploadFixture::Setting(const std::string& key, const std::string& value) {
  SetRegistry("Indexing", key, value);
}

I2::UploadsHandler& UploadFixture::StartHandler() {
  handler_ = std::make_unique<I2::UploadsHandler>();
  // Installed before Initialize, so that it is in place when the retry loop makes its first pass.
  if (idleCheck_) handler_->SetIdleCheck(idleCheck_);
  CZuError err = handler_->Initialize(I2::Utils::QuitFlagChecker_t(&quit_));
  EXPECT_FALSE(err.IsError()) << err.AsString();
  // Waits for the first pass without advancing the clock, so tests begin with a loop that is
  // already running. EXPECT is used because ASSERT cannot return from a function with a result.
  EXPECT_TRUE(Eventually([this] { return handler_->RetryPasses() >= 1; }));
  return *handler_;
}

// Carries two database names on purpose to be kept apart: "altdb" in the stream info itself and
// "db" in the nested database record.
Indexing::StreamInfo UploadFixture::Stream(const std::string& name) {
  Indexing::StreamInfo info;
  info.setint64(1, 1, 7, kStreamTag, 0x9a9b8);
  info.setstring(5, 5, "altdb", kStreamTag, 0xa7102a);
  info.setstring(6, 9, backupSet_, kStreamTag, 0xe8cdc9);
  info.setstring(8, 14, name, kStreamTag, 0xbf78bb);
  info.setint64(10, 19, 1, kStreamTag, 0xabf829);
  info.setstring(11, 20, ClientName(), kStreamTag, 0xb304f6);
  IdxMetadata::IdxDbInfo db;
  db.setstring(1, 1, "db", kDbInfoTag, 0x74597c);
  db.setstring(2, 5, "second", kDbInfoTag, 0xb81ac0);
  db.setstring(3, 9, "third", kDbInfoTag, 0xa582d8);
  info.setObjectAccessor(db, 7, 13, kStreamTag, 0x2c764c);
  return info;
}

I2::UploadHandle_t UploadFixture::RemoteQueue(const std::string& stream, const std::string& target,
                                              bool completion, I2::UploadHandle_t group) {
  I2::ConnectionParam connection(target, "LogManager", ClientName(), target);
  Indexing::StreamInfo info = Stream(stream);
  std::vector<App::IdxDbEngineType> engineTypes;
  I2::UploadHandle_t handle = 0;
  // For stream "s1" the destination is "/dest/s1". The scripted receiver substitutes its own
  // folder and only reports this path in its "file" event.
  CZuError err = handler_->InitializeUploadQ(connection, info, sourceDir_, "/dest/" + stream,
                                             completion, group, handle, engineTypes);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  return handle;
}

// The target is this machine itself, and source and destination are the same folder. The queue is
// made without completion and with group 0.
I2::UploadHandle_t UploadFixture::LocalQueue(const std::string& stream,
                                             std::vector<App::IdxDbEngineType> engineTypes) {
  I2::ConnectionParam connection(ClientName(), "LogManager", ClientName(), ClientName());
  Indexing::StreamInfo info = Stream(stream);
  I2::UploadHandle_t handle = 0;
  CZuError err = handler_->InitializeUploadQ(connection, info, sourceDir_, sourceDir_, false, 0,
                                             handle, engineTypes);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  return handle;
}

void UploadFixture::Append(I2::UploadHandle_t handle, const std::vector<std::string>& files) {
  for (const std::string& name : files) {
    // The file has to be on disk before it is queued, as the handler may pick it up at once. Name
    // "c" gets the content "c data"; appending the same name to another queue rewrites the same
    // text.
    std::ofstream(sourceDir_ + "/" + name) << name << " data";
    CZuError err = handler_->UploadFile(handle, Indexing::LOG_FILE_TYPE_INDEX_LOG, name);
    ASSERT_FALSE(err.IsError()) << err.AsString();
  }
}

void UploadFixture::ServeDatabase(const std::string& db, int engineType,
                                  const std::string& serverClient) {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  SiteIndexServer row;
  row.backupSet = backupSet_;
  row.dbName = db;
  row.engineType = engineType;
  row.serverClient = serverClient;
  err = store->AssignIndexServer(row);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // Cleared after the row is stored: clearing first would let a lookup in between cache the old
  // assignment again.
  err = I2::Utils::DbToIdxSrvrSessionCache::Instance()->ClearCacheForDb(DbKey(db));
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

// Needs the manual clock. The count is taken before the first step so that a pass made right after
// it is noticed. Each retry advances the clock again, so three attempts with a step of one minute
// move it three minutes.
void UploadFixture::RunPass(runtime::Duration step) {
  const uint64_t before = handler_->RetryPasses();
  // A step made before the loop parks is not counted by its wait: step again.
  // The pass a step woke may take long on a loaded machine; a step taken
  // again meanwhile would have it seen later than it ran.
  for (int attempt = 0; attempt < 100; ++attempt) {
    clock_.WaitForWaiters(1, std::chrono::seconds(2));
    clock_.Advance(step);
    if (Eventually([&] { return handler_->RetryPasses() > before; }, 5000)) return;
  }
  FAIL() << "the retry loop made no pass";
}

UploadFixture::QueueState UploadFixture::Peek(I2::UploadHandle_t handle) {
  QueueState state;
  I2::NetworkUtils::NET_POOL_STATUS status = I2::NetworkUtils::NET_POOL_STATUS_USABLE;
  state.exists = handler_->PeekQueue(handle, state.retries, status, state.files);
  state.status = status;
  return state;
}

// Measures real time with steady_clock, because the manual clock stands still while a test polls.
// The condition is tested before the deadline, so it runs at least once even with a limit of 0,
// and once more after the last sleep.
bool UploadFixture::Eventually(const std::function<bool()>& pred, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace shippingtest
