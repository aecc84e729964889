#include "index_ops_fixture.h"

#include <thread>

#include "archive_requests.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "testsupport/wait_until.h"

namespace archivetest {

namespace {

constexpr uint32_t kOpsParamTag = JobManager::ArchiveIndexParam::kTag;

}  // namespace

void IndexOpsTest::SetUp() {
  runtime::SetClock(&clock_);
  start_ = clock_.Now();
  ArchiveJobFixture::SetUp();
  SiteArchiveGroup checkpoints;  // the checkpoint's archive files (data type 1)
  checkpoints.groupNumber = 8;
  checkpoints.installationId = 2;
  checkpoints.dataType = 1;
  ASSERT_FALSE(store_->PutArchiveGroup(checkpoints).IsError());
  SiteIndexServer row;
  row.backupSet = "bs";
  row.dbName = "db";
  row.engineType = 1;
  row.serverClient = ClientName();
  ASSERT_FALSE(store_->AssignIndexServer(row).IsError());
  row.dbName = "bs";  // the key of a database known by its group
  ASSERT_FALSE(store_->AssignIndexServer(row).IsError());
  auto* cache = I2::Utils::DbToIdxSrvrSessionCache::Instance();
  ASSERT_FALSE(cache->Initialize(ClientName()).IsError());
  ASSERT_FALSE(cache->ClearCacheForDb("bs", "db").IsError());
  ASSERT_FALSE(cache->ClearCacheForDb("bs", "bs").IsError());
  CZuError err = server_.Start(ClientName());
  ASSERT_FALSE(err.IsError()) << err.AsString();
  RegisterClients(kJob);
  archiver_.setBkpJobClient(backupClient_.get());
  archiver_.setJobCtrlClient(controlClient_.get());
  ASSERT_FALSE(archiver_.Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
  I2::Archiver::IndexOperationSettings settings;
  settings.commandLine = CommandLine(kJob, kToken);
  settings.useDatabaseName = true;
  archiver_.ConfigureIndexOperations(settings);
}

void IndexOpsTest::TearDown() {
  server_.Stop();
  auto* cache = I2::Utils::DbToIdxSrvrSessionCache::Instance();
  (void)cache->ClearCacheForDb("bs", "db");
  (void)cache->ClearCacheForDb("bs", "bs");
  ArchiveJobFixture::TearDown();
  runtime::SetClock(nullptr);
}

JobManager::ArchiveIndexParam IndexOpsTest::JobRequest(bool withEngineType) {
  JobManager::ArchiveIndexParam request = Request(kJob, CommandLine(kJob, kToken));
  request.setstring(14, 23, "db", kOpsParamTag, 0xa7102a);
  request.setint64(21, 33, 7, kOpsParamTag, 0x4de77e);
  AddIndexServer(request, ClientName(), withEngineType ? std::vector<int>{1} : std::vector<int>{});
  return request;
}

CZuError IndexOpsTest::RunStep(const std::function<CZuError()>& op, std::chrono::seconds receiveStep,
                           const std::function<void()>& onStep) {
  // Receive steps only once this operation's own request has come: before
  // it, the operation may still be connecting, and a step would run out
  // the connect's limit instead of the receive's.
  const size_t before = server_.Requests().size();
  std::atomic<bool> done{false};
  CZuError result;
  std::thread worker([&] {
    result = op();
    done = true;
  });
  const std::thread::id id = worker.get_id();
  // A receive polls the clock: each step waits until the operation has
  // read the clock since the last one, however slowly its thread runs.
  uint64_t readsAtStep = 0;
  (void)testsupport::WaitUntil(
      [&] {
        if (done) return true;
        if (onStep) onStep();
        if (!clock_.StepWaitOf(id, std::chrono::seconds(1)) && receiveStep.count() > 0 &&
            server_.ScriptSpent(before) && clock_.ReadsBy(id) != readsAtStep) {
          readsAtStep = clock_.ReadsBy(id);
          clock_.Advance(receiveStep);
        }
        return false;
      },
      testsupport::kWaitGuard, "the index operation to end", std::chrono::milliseconds(1));
  if (!done) {
    // Given up: the operation sees the quit at its next slice of the clock,
    // which only moves when stepped.
    quit_ = true;
    (void)testsupport::WaitUntil(
        [&] {
          if (!done) clock_.Advance(std::chrono::seconds(1));
          return done.load();
        },
        testsupport::kWaitGuard, "the index operation to see the quit",
        std::chrono::milliseconds(1));
  }
  worker.join();
  return result;
}

int64_t IndexOpsTest::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count();
}

std::vector<int64_t> IndexOpsTest::Gaps() {
  std::vector<int64_t> gaps;
  const std::vector<ScriptedIndexServer::Request> requests = server_.Requests();
  for (size_t i = 1; i < requests.size(); ++i)
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(requests[i].at - requests[i - 1].at)
            .count());
  return gaps;
}

size_t IndexOpsTest::PendingCauses(long long jobId, const std::string& code) {
  size_t n = 0;
  for (const std::string& line : Journal(jobId))
    if (line.rfind("pending-cause code=" + code, 0) == 0) ++n;
  return n;
}

void IndexOpsTest::SetIndexing(const std::string& name, const std::string& value) {
  SetRegistry("Indexing", name, value);
}

}  // namespace archivetest
