// Data pipelines and media streams: the pipeline set-up from its arguments,
// the stream reservations it stands on, and one pipeline carrying the
// archive files of several jobs one after the other.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup_base.h"
#include "backup/stream_allocator.h"
#include "common/pipeline_utils.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_token.h"
#include "media_fixture.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/site_rows.h"

namespace {

using I2::Utils::PipelineInitArgs;
using I2::Utils::PipelineInitResp;
using I2::Utils::PipelineUtils;

constexpr uint32_t kJobA = 4711;
constexpr uint32_t kJobB = 4712;

std::string TokenOf(uint32_t jobId) { return "token-" + std::to_string(jobId); }

// A backup of one job through a lent archive object, as the log backup
// object runs it: the job's arguments, Initialize, DoBackup.
class JobBackup : public ClBackupBase {
 public:
  JobBackup(uint32_t jobId, TXArchive* archive) {
    backupArgs_.jobId = jobId;
    backupArgs_.backupType = 1;
    backupArgs_.hubGroupId = 2;
    backupArgs_.appId = 12;
    setArchiveFileName("IdxLogs_V1");
    setExternalArchiveObject(archive);
  }
  int Run(const std::string& collectFile) {
    initArgs_t args;
    args.dataType = 9;
    initRet_t ret;
    const int initialized = Initialize(&args, &ret);
    if (initialized != 0) return initialized;
    const int result = DoBackup(collectFile.c_str(), false);
    if (result == 0 && archive_->CloseArchiveFile() != 0) return 1;
    Close(result);
    return result;
  }
};

class PipelineTest : public mediatest::MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    ASSERT_FALSE(SiteStore::Shared(store_).IsError());
    SetRegistry("CentralServer", "HostName", "cs");
    SiteArchiveGroup group;
    group.groupNumber = 7;
    group.installationId = 2;
    group.dataType = 9;
    ASSERT_FALSE(store_->PutArchiveGroup(group).IsError());
    AddJob(kJobA);
    AddJob(kJobB);
  }
  void TearDown() override {
    for (PipelineInitResp& resp : pipelines_) {
      EXPECT_FALSE(PipelineUtils::DestroyPipeline(resp).IsError());
    }
    clients_.clear();
    store_.reset();
    MediaFixture::TearDown();
  }

  void AddJob(uint32_t jobId) {
    SiteManagedJob job;
    job.jobId = jobId;
    job.tokenDigest = JobTokenDigest(TokenOf(jobId));
    job.client = ClientName();
    job.backupSet = "bs";
    ASSERT_FALSE(store_->PutManagedJob(job).IsError());
  }
  // A backup-job client of the job, registered with token (the job's own
  // when empty).
  TXBkpJobClient* Client(uint32_t jobId, const std::string& token = "") {
    clients_.push_back(std::make_unique<TXBkpJobClient>());
    clients_.back()->init("cs", jobId, 1, 2, false,
                          (token.empty() ? TokenOf(jobId) : token).c_str());
    return clients_.back().get();
  }
  // Reserves one stream for the job; its id (0 when nothing was granted).
  uint32_t Reserve(uint32_t jobId, int* granted = nullptr) {
    IdxBackupStreamAllocator allocator(Client(jobId));
    int got = -1;
    const bool reserved = allocator.ReserveStreams(1, got, false);
    if (granted != nullptr) *granted = got;
    return reserved ? allocator.Held().front() : 0;
  }
  PipelineInitArgs Args(uint32_t jobId) {
    PipelineInitArgs args;
    args.value1 = 2;
    args.value2 = 12;
    args.jobId = jobId;
    args.text1 = TokenOf(jobId);
    args.value3 = 2;
    args.value4 = 1;
    return args;
  }
  // Sets a pipeline up; its archive object, or null with the error in err.
  TXArchive* Setup(const PipelineInitArgs& args, CZuError* err = nullptr) {
    PipelineInitResp resp;
    const CZuError result = PipelineUtils::SetupPipeline(args, resp);
    if (err != nullptr) *err = result;
    if (resp.archive != nullptr) pipelines_.push_back(resp);
    return resp.archive;
  }
  // The id of a process of this machine that has ended.
  static void GoneProcess(pid_t& pid) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  // A reservation of job A that a pipeline of this (live) process took,
  // then one of gone (its holder from then on); live is this process's.
  void SharedWithALivePipeline(const SiteStreamHolder& gone, uint32_t& rcid,
                               PipelineInitResp& live) {
    bool granted = false, found = false;
    uint32_t taken = 0;
    ASSERT_FALSE(store_->ReserveStream(kJobA, 100, gone, granted, rcid).IsError());
    ASSERT_FALSE(PipelineUtils::SetupPipeline(Args(kJobA), live).IsError());
    ASSERT_FALSE(store_->TakeStreamReservation(kJobA, rcid, gone, found, taken).IsError());
    ASSERT_TRUE(found);
  }
  std::vector<SiteStreamReservation> Reservations(uint32_t jobId = 0) {
    std::vector<SiteStreamReservation> rows;
    EXPECT_FALSE(store_->ListStreamReservations(jobId, rows).IsError());
    return rows;
  }
  int LiveReservations() {
    int live = 0;
    for (const SiteStreamReservation& r : Reservations()) live += r.released ? 0 : 1;
    return live;
  }
  SiteArchiveFile File(uint64_t afileId) {
    bool found = false;
    SiteArchiveFile file;
    EXPECT_FALSE(store_->GetArchiveFile(afileId, found, file).IsError());
    EXPECT_TRUE(found) << afileId;
    return file;
  }
  std::vector<SiteArchiveFile> JobFiles(uint32_t jobId) {
    std::vector<SiteArchiveFile> files;
    EXPECT_FALSE(store_->ListJobArchiveFiles(jobId, files).IsError());
    return files;
  }
  std::string CollectFile(uint32_t jobId, const std::vector<std::string>& relatives,
                          const std::string& extraLine = "") {
    std::string text;
    for (const std::string& relative : relatives) text += CachePath(relative) + "\n";
    text += extraLine.empty() ? "" : extraLine + "\n";
    const std::string path = CachePath("collect_" + std::to_string(jobId) + ".txt");
    std::ofstream(path) << text;
    return path;
  }
  std::string ResultsFile(uint64_t afileId) {
    return ReadFile(MachineDir() + "/JobResults/" + std::to_string(afileId) + ".items");
  }
  std::string ProcessLog() {
    return ReadFile(MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log");
  }

  std::shared_ptr<SiteStore> store_;
  std::vector<std::unique_ptr<TXBkpJobClient>> clients_;
  std::vector<PipelineInitResp> pipelines_;
};

TEST_F(PipelineTest, SetUpFillsTheArgumentsFromTheRequest) {
  struct Case {
    uint32_t streamCount;
    bool useClientToken;
    bool centralServer;
    uint64_t sentStreams;
    const char* host;
  };
  const Case cases[] = {
      {0, false, true, 1, "cs"},
      {3, false, true, 3, "cs"},
      {0, false, false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streamCount);
    if (!c.centralServer) SetRegistry("CentralServer", "HostName", "");
    ASSERT_NE(Reserve(kJobA), 0u);
    PipelineInitArgs args = Args(kJobA);
    args.streamCount = c.streamCount;
    args.useClientToken = c.useClientToken;
    args.clientToken = 99;  // not passed on without useClientToken
    TXArchive* archive = Setup(args);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->PipelineArgs().streamCount, c.sentStreams);
    EXPECT_EQ(archive->PipelineArgs().hubvanerHost, c.host);
    EXPECT_EQ(archive->PipelineArgs().kind, 1);
    EXPECT_EQ(archive->PipelineArgs().mode, 2u);
    EXPECT_EQ(archive->PipelineArgs().field18, 1u);
    EXPECT_EQ(archive->PipelineArgs().installationId, 2);
    EXPECT_EQ(archive->PipelineArgs().appId, 12u);
    EXPECT_EQ(archive->PipelineArgs().backupType, 1u);
    EXPECT_FALSE(archive->SkipResetStream());
    EXPECT_EQ(archive->ClientToken(), 0);
    EXPECT_EQ(archive->Options(), 1u);
    EXPECT_NE(archive->GetResourceConsumerId(), 0u);
    EXPECT_TRUE(archive->Flag());
    EXPECT_EQ(archive->JobControl(), nullptr);
  }
}

TEST_F(PipelineTest, ARefusedSetUpLeavesNoArchiveObject) {
  ASSERT_NE(Reserve(kJobA), 0u);
  struct Case {
    const char* what;
    uint32_t jobId;
    std::string token;
  };
  const Case cases[] = {{"wrong token", kJobA, "not-the-token"},
                        {"unknown job", 705032704u, TokenOf(kJobA)},
                        {"no reservation", kJobB, TokenOf(kJobB)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineInitArgs args = Args(c.jobId);
    args.text1 = c.token;
    CZuError err;
    EXPECT_EQ(Setup(args, &err), nullptr);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), -1);
    EXPECT_NE(err.AsString().find("Failed to setup pipeline for job id [" +
                                  std::to_string(c.jobId) + "]"),
              std::string::npos)
        << err.AsString();
  }
  EXPECT_NE(ProcessLog().find("Failed to setup pipeline."), std::string::npos);
  // The reservation was never taken.
  ASSERT_EQ(Reservations(kJobA).size(), 1u);
  EXPECT_FALSE(Reservations(kJobA)[0].taken);
}

TEST_F(PipelineTest, AClientTokenNamesTheReservationOfTheSameJobOnly) {
  const uint32_t first = Reserve(kJobA);
  const uint32_t second = Reserve(kJobA);
  const uint32_t other = Reserve(kJobB);
  ASSERT_NE(second, 0u);
  ASSERT_NE(other, 0u);
  struct Case {
    const char* what;
    int32_t token;
    bool taken;
  };
  const Case cases[] = {{"another job's reservation", static_cast<int32_t>(other), false},
                        {"no such reservation", 999, false},
                        {"its own second reservation", static_cast<int32_t>(second), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineInitArgs args = Args(kJobA);
    args.useClientToken = true;
    args.clientToken = c.token;
    TXArchive* archive = Setup(args);
    EXPECT_EQ(archive != nullptr, c.taken);
    if (archive == nullptr) continue;
    EXPECT_TRUE(archive->SkipResetStream());
    EXPECT_EQ(archive->ClientToken(), c.token);
    EXPECT_EQ(archive->GetResourceConsumerId(), second);
  }
  for (const SiteStreamReservation& r : Reservations())
    EXPECT_EQ(r.taken, r.rcid == second) << r.rcid;
  EXPECT_NE(first, second);
}

TEST_F(PipelineTest, DestroyPipelineClosesOnceAndToleratesAnEmptyResponse) {
  ASSERT_NE(Reserve(kJobA), 0u);
  PipelineInitResp resp;
  ASSERT_FALSE(PipelineUtils::SetupPipeline(Args(kJobA), resp).IsError());
  ASSERT_NE(resp.archive, nullptr);
  EXPECT_FALSE(PipelineUtils::DestroyPipeline(resp).IsError());
  EXPECT_EQ(resp.archive, nullptr);
  EXPECT_FALSE(PipelineUtils::DestroyPipeline(resp).IsError());
  PipelineInitResp empty;
  EXPECT_FALSE(PipelineUtils::DestroyPipeline(empty).IsError());
  EXPECT_EQ(empty.archive, nullptr);
}

TEST_F(PipelineTest, StreamsAreGrantedToRegisteredClientsUpToTheSiteCount) {
  SetRegistry("Media", "Streams", "1");
  int granted = -1;
  const uint32_t first = Reserve(kJobA, &granted);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(Reserve(kJobB, &granted), 0u);
  EXPECT_EQ(granted, 0);
  bool released = false;
  ASSERT_FALSE(store_->ReleaseStreamReservation(first, released).IsError());
  EXPECT_TRUE(released);
  EXPECT_NE(Reserve(kJobB, &granted), 0u);
  EXPECT_EQ(granted, 1);

  // A client whose registration was refused gets nothing.
  SetRegistry("Media", "Streams", "4");
  IdxBackupStreamAllocator unregistered(Client(kJobA, "wrong-token"));
  EXPECT_FALSE(unregistered.ReserveStreams(1, granted, false));
  EXPECT_EQ(granted, 0);
  IdxBackupStreamAllocator noClient(nullptr);
  EXPECT_FALSE(noClient.ReserveStreams(1, granted, false));
  EXPECT_EQ(granted, 0);
  EXPECT_EQ(LiveReservations(), 1);
}

TEST_F(PipelineTest, DeinitializeStreamsReleasesWhatWasReservedOrHandedOnce) {
  const uint32_t handed = Reserve(kJobA);
  const uint32_t vouchedForByNoPipeline = Reserve(kJobA);
  ASSERT_NE(vouchedForByNoPipeline, 0u);
  IdxBackupStreamAllocator allocator(Client(kJobB));
  int granted = 0;
  ASSERT_TRUE(allocator.ReserveStreams(1, granted, true));
  allocator.setRCID(handed);
  allocator.setRCID(vouchedForByNoPipeline);
  // A pipeline of the reservation's own job and token takes the first.
  PipelineInitArgs args = Args(kJobA);
  args.useClientToken = true;
  args.clientToken = static_cast<int32_t>(handed);
  ASSERT_NE(Setup(args), nullptr);
  ASSERT_EQ(LiveReservations(), 3);
  // The job finished at the job manager meanwhile: its streams still go.
  ASSERT_FALSE(store_->FinishManagedJob(kJobB, "done").IsError());
  allocator.DeinitializeStreams();
  // The pipeline still holds the handed one: it goes when the pipeline ends.
  std::vector<SiteStreamReservation> rows = Reservations();
  ASSERT_EQ(rows.size(), 3u);
  for (const SiteStreamReservation& r : rows)
    EXPECT_EQ(r.released, r.rcid != vouchedForByNoPipeline && r.rcid != handed) << r.rcid;
  for (PipelineInitResp& resp : pipelines_) ASSERT_FALSE(PipelineUtils::DestroyPipeline(resp).IsError());
  rows = Reservations();
  for (const SiteStreamReservation& r : rows)
    EXPECT_EQ(r.released, r.rcid != vouchedForByNoPipeline) << r.rcid;
  // A second call releases nothing, not even a reservation made since.
  const uint32_t later = Reserve(kJobA);
  ASSERT_NE(later, 0u);
  allocator.DeinitializeStreams();
  EXPECT_EQ(LiveReservations(), 2);
}

// Two pipelines on one reservation (children writing on the stream their
// parent reserved): the first child to end leaves it to the second, so a
// one-stream site grants no other stream until the last has ended, in
// either order of pipeline end and stream release.
TEST_F(PipelineTest, AReservationHeldByTwoPipelinesIsReleasedWhenTheLastEnds) {
  SetRegistry("Media", "Streams", "1");
  const uint32_t parent = Reserve(kJobA);
  ASSERT_NE(parent, 0u);
  PipelineInitArgs args = Args(kJobA);
  args.useClientToken = true;
  args.clientToken = static_cast<int32_t>(parent);
  struct Child {
    std::unique_ptr<IdxBackupStreamAllocator> allocator;
    PipelineInitResp pipeline;
  };
  Child first, second;
  for (Child* child : {&first, &second}) {
    child->allocator = std::make_unique<IdxBackupStreamAllocator>(Client(kJobB));
    child->allocator->setRCID(parent);
    ASSERT_FALSE(PipelineUtils::SetupPipeline(args, child->pipeline).IsError());
  }
  ASSERT_EQ(Reservations(kJobA).front().holding, 2u);

  ASSERT_FALSE(PipelineUtils::DestroyPipeline(first.pipeline).IsError());
  first.allocator->DeinitializeStreams();
  int granted = -1;
  EXPECT_EQ(Reserve(kJobB, &granted), 0u) << "a second stream granted on a one-stream site";
  EXPECT_EQ(LiveReservations(), 1);

  second.allocator->DeinitializeStreams();
  EXPECT_EQ(LiveReservations(), 1) << "released while its last pipeline still writes";
  ASSERT_FALSE(PipelineUtils::DestroyPipeline(second.pipeline).IsError());
  EXPECT_EQ(LiveReservations(), 0);
  EXPECT_NE(Reserve(kJobB, &granted), 0u);
}

// What a service's start releases: the live reservations of its machine
// whose holder process is gone, and no other. A pipeline that takes a
// reservation holds it from then on.
TEST_F(PipelineTest, AtStartOnlyReservationsOfAGoneProcessOfThisMachineAreReleased) {
  pid_t gone = 0;
  ASSERT_NO_FATAL_FAILURE(GoneProcess(gone));
  struct Case {
    const char* what;
    SiteStreamHolder holder;
    bool released;
  };
  const Case cases[] = {{"this machine, its process gone", {ClientName(), gone}, true},
                        {"this machine, its process running", ThisStreamHolder(), false},
                        {"another machine, its process gone", {"other", gone}, false},
                        {"the job manager's own", {}, false}};
  std::vector<uint32_t> rcids;
  for (const Case& c : cases) {
    bool granted = false;
    uint32_t rcid = 0;
    ASSERT_FALSE(store_->ReserveStream(kJobA, 100, c.holder, granted, rcid).IsError());
    ASSERT_TRUE(granted) << c.what;
    rcids.push_back(rcid);
  }
  bool granted = false;
  uint32_t takenHere = 0;
  const SiteStreamHolder goneHere{ClientName(), gone};
  ASSERT_FALSE(store_->ReserveStream(kJobB, 100, goneHere, granted, takenHere).IsError());
  ASSERT_NE(Setup(Args(kJobB)), nullptr);

  ASSERT_FALSE(ReleaseAbandonedStreamReservations(ClientName()).IsError());
  for (size_t i = 0; i < rcids.size(); ++i) {
    bool found = false;
    SiteStreamReservation row;
    ASSERT_FALSE(store_->GetStreamReservation(rcids[i], found, row).IsError());
    EXPECT_EQ(row.released, cases[i].released) << cases[i].what;
  }
  bool found = false;
  SiteStreamReservation row;
  ASSERT_FALSE(store_->GetStreamReservation(takenHere, found, row).IsError());
  EXPECT_FALSE(row.released) << "a reservation this process's pipeline took";
  EXPECT_EQ(row.holder.pid, ThisStreamHolder().pid);
}

// A reservation whose holder was killed while a pipeline of this (live)
// process still writes on it: the start takes the killed process's
// pipelines off and asks the release, which happens only when this
// process's pipeline ends. One only the killed process's pipeline held goes
// at the start.
TEST_F(PipelineTest, AtStartAReservationALivePipelineHoldsIsReleasedOnlyWhenThatPipelineEnds) {
  pid_t gone = 0;
  ASSERT_NO_FATAL_FAILURE(GoneProcess(gone));
  const SiteStreamHolder goneHere{ClientName(), gone};
  bool granted = false, found = false;
  uint32_t shared = 0, alone = 0, taken = 0;
  PipelineInitResp live;
  ASSERT_NO_FATAL_FAILURE(SharedWithALivePipeline(goneHere, shared, live));
  // Alone: only the killed process's pipeline took it.
  ASSERT_FALSE(store_->ReserveStream(kJobB, 100, goneHere, granted, alone).IsError());
  ASSERT_FALSE(store_->TakeStreamReservation(kJobB, alone, goneHere, found, taken).IsError());
  auto row = [this](uint32_t rcid) {
    bool there = false;
    SiteStreamReservation r;
    EXPECT_FALSE(store_->GetStreamReservation(rcid, there, r).IsError());
    return r;
  };
  ASSERT_EQ(row(shared).holding, 2u);
  ASSERT_EQ(row(shared).holder.pid, gone);

  ASSERT_FALSE(ReleaseAbandonedStreamReservations(ClientName()).IsError());
  EXPECT_FALSE(row(shared).released) << "released while a live pipeline writes on it";
  EXPECT_EQ(row(shared).holding, 1u);
  EXPECT_TRUE(row(alone).released);
  EXPECT_EQ(row(alone).holding, 0u);

  ASSERT_FALSE(PipelineUtils::DestroyPipeline(live).IsError());
  EXPECT_TRUE(row(shared).released) << "not released when its last pipeline ended";
  EXPECT_EQ(LiveReservations(), 0);
}

// A reservation of a killed holder whose holding also counts a pipeline no
// record stands for (taken under the previous schema): that hold went with
// the processes gone, and the release waits only for this live process's
// pipeline.
TEST_F(PipelineTest, AtStartAHoldNoPipelineRecordStandsForGoesWithTheHolderGone) {
  pid_t gone = 0;
  ASSERT_NO_FATAL_FAILURE(GoneProcess(gone));
  const SiteStreamHolder goneHere{ClientName(), gone};
  uint32_t shared = 0;
  PipelineInitResp live;
  ASSERT_NO_FATAL_FAILURE(SharedWithALivePipeline(goneHere, shared, live));
  ASSERT_NO_FATAL_FAILURE(testsupport::RunSiteSql(
      Root(), "UPDATE stream_reservations SET holding = holding + 1 WHERE rcid = " +
                  std::to_string(shared)));
  ASSERT_EQ(Reservations(kJobA).front().holding, 3u);

  ASSERT_FALSE(ReleaseAbandonedStreamReservations(ClientName()).IsError());
  EXPECT_FALSE(Reservations(kJobA).front().released) << "released while a live pipeline writes";
  EXPECT_EQ(Reservations(kJobA).front().holding, 1u);

  ASSERT_FALSE(PipelineUtils::DestroyPipeline(live).IsError());
  EXPECT_TRUE(Reservations(kJobA).front().released) << "not released when its last pipeline ended";
  EXPECT_EQ(LiveReservations(), 0);
}

// The job manager's reservations (held by none) that a pipeline took
// before pipelines were recorded with their processes: the start drops that
// hold and releases the reservation only once the job manager records its
// job ended. One never taken is the job manager's to release, and a job
// still running or unknown keeps its hold.
TEST_F(PipelineTest, AtStartAJobManagersHoldNoPipelineRecordStandsForGoesOnceItsJobHasEnded) {
  constexpr uint32_t kUnknownJob = 4799;
  testsupport::PutEndedJob(kJobA, ClientName(), "bs");
  testsupport::PutRunningJob(kJobB, ClientName(), "bs");
  struct Case {
    const char* what;
    uint32_t jobId;
    uint32_t holding;
    bool released;
  };
  const Case cases[] = {{"held, its job ended", kJobA, 1, true},
                        {"never taken, its job ended", kJobA, 0, false},
                        {"held, its job running", kJobB, 1, false},
                        {"held, its job unknown", kUnknownJob, 1, false}};
  std::vector<uint32_t> rcids;
  for (const Case& c : cases) {
    bool granted = false;
    uint32_t rcid = 0;
    ASSERT_FALSE(store_->ReserveStream(c.jobId, 100, {}, granted, rcid).IsError());
    ASSERT_TRUE(granted) << c.what;
    ASSERT_NO_FATAL_FAILURE(testsupport::RunSiteSql(
        Root(), "UPDATE stream_reservations SET taken = " + std::to_string(c.holding) +
                    ", holding = " + std::to_string(c.holding) +
                    " WHERE rcid = " + std::to_string(rcid)));
    rcids.push_back(rcid);
  }

  ASSERT_FALSE(ReleaseAbandonedStreamReservations(ClientName()).IsError());
  for (size_t i = 0; i < rcids.size(); ++i) {
    bool found = false;
    SiteStreamReservation row;
    ASSERT_FALSE(store_->GetStreamReservation(rcids[i], found, row).IsError());
    EXPECT_EQ(row.released, cases[i].released) << cases[i].what;
    EXPECT_EQ(row.holding, cases[i].released ? 0u : cases[i].holding) << cases[i].what;
  }
}

TEST_F(PipelineTest, OnePipelineCarriesTwoJobsArchiveFilesOneAfterTheOther) {
  ASSERT_NE(Reserve(kJobA), 0u);
  TXArchive* pipeline = Setup(Args(kJobA));
  ASSERT_NE(pipeline, nullptr);
  WriteCacheFile("JobLogs/bs/J4711/db1/1.log", 5000);
  WriteCacheFile("JobLogs/bs/J4711/db1/2.log", 10);
  WriteCacheFile("JobLogs/bs/J4712/db1/1.log", 700);
  struct Case {
    uint32_t jobId;
    std::vector<std::string> files;
  };
  const Case cases[] = {{kJobA, {"JobLogs/bs/J4711/db1/1.log", "JobLogs/bs/J4711/db1/2.log"}},
                        {kJobB, {"JobLogs/bs/J4712/db1/1.log"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobId);
    JobBackup backup(c.jobId, pipeline);
    ASSERT_EQ(backup.Run(CollectFile(c.jobId, c.files)), 0);
    const std::vector<SiteArchiveFile> files = JobFiles(c.jobId);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "IdxLogs_V1");
    EXPECT_EQ(files[0].state, "closed");
    EXPECT_EQ(files[0].itemCount, c.files.size());
    EXPECT_EQ(files[0].groupNumber, 7u);
    std::string listed;
    for (const std::string& f : c.files) listed += CachePath(f) + "\n";
    EXPECT_EQ(ResultsFile(files[0].afileId), listed);
  }
  EXPECT_EQ(pipeline->CloseArchiveFile(), 0);  // no file open: nothing
}

TEST_F(PipelineTest, OneJobsFailedBackupEndsOnlyItsOwnArchiveFile) {
  ASSERT_NE(Reserve(kJobA), 0u);
  TXArchive* pipeline = Setup(Args(kJobA));
  ASSERT_NE(pipeline, nullptr);
  WriteCacheFile("JobLogs/bs/J4712/db1/1.log", 700);
  {
    JobBackup backup(kJobA, pipeline);
    EXPECT_NE(backup.Run(CollectFile(kJobA, {}, CachePath("JobLogs/bs/J4711/missing.log"))), 0);
  }
  EXPECT_NE(pipeline->CloseArchiveFile(), 0);  // a failed file's close stays an error
  {
    JobBackup backup(kJobB, pipeline);
    ASSERT_EQ(backup.Run(CollectFile(kJobB, {"JobLogs/bs/J4712/db1/1.log"})), 0);
  }
  ASSERT_EQ(JobFiles(kJobA).size(), 1u);
  EXPECT_EQ(JobFiles(kJobA)[0].state, "failed");
  ASSERT_EQ(JobFiles(kJobB).size(), 1u);
  EXPECT_EQ(JobFiles(kJobB)[0].state, "closed");
  EXPECT_EQ(JobFiles(kJobB)[0].itemCount, 1u);
}

TEST_F(PipelineTest, ClosingThePipelineFailsAFileStillOpen) {
  ASSERT_NE(Reserve(kJobA), 0u);
  PipelineInitResp resp;
  ASSERT_FALSE(PipelineUtils::SetupPipeline(Args(kJobA), resp).IsError());
  WriteCacheFile("JobLogs/bs/J4711/db1/1.log", 100);
  resp.archive->SetArchiveFileName("IdxLogs_V1");
  resp.archive->SetJobID(kJobA);
  ArchFileOffsets offsets;
  ASSERT_EQ(resp.archive->AllocateArchiveFileId(0, offsets), 0);
  ASSERT_EQ(resp.archive->AddItem(CachePath("JobLogs/bs/J4711/db1/1.log")), 0);
  const uint64_t id = resp.archive->GetArchiveFileId();
  EXPECT_EQ(resp.archive->closePipeline(nullptr, nullptr), 0);
  EXPECT_EQ(File(id).state, "failed");
  EXPECT_NE(resp.archive->AllocateArchiveFileId(0, offsets), 0);  // the pipeline is closed
  EXPECT_FALSE(PipelineUtils::DestroyPipeline(resp).IsError());
  EXPECT_EQ(ListDir(MediaDir()), std::vector<std::string>{});
}

}  // namespace
