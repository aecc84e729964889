// The virtual-machine road of an archive request in this process, with the
// site's job manager, media and the simulated remote-file-cache server: the
// early refusals, the synthetic full without pipeline, the stream reserved
// here or taken over from the request, and the release of pipeline and
// stream on every way out.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive_fixture.h"
#include "archive_requests.h"
#include "foundation/directory.h"
#include "foundation/os.h"
#include "backup/stream_allocator.h"
#include "jobclient/bkp_job_client.h"
#include "jobclient/job_token.h"
#include "rfc_files.h"
#include "runtime/md_process.h"
#include "testsupport/wait_until.h"

namespace {

using archivetest::kJob;
using archivetest::kToken;

constexpr uint32_t kParamTag = JobManager::ArchiveIndexParam::kTag;
// SetUp creates this second job so that a test can hold streams, or hand over a reservation, that
// do not belong to kJob.
constexpr uint32_t kOtherJob = 4711;
constexpr const char kOtherToken[] = "token-4711";
// The pipeline and the job's own client register with this same line, so tests tell them apart by
// number: 1 means the job ran without a pipeline, 2 means both were there.
constexpr const char kPipelineClient[] = "register backup-job client host=cs attempt=1 platform=2";

// rfind with position 0 can match only at the start of the line, so this is a starts-with test:
// "status" counts "status x" but not "job status x".
int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class VmArchiveRequestTest : public archivetest::ArchiveJobFixture {
 protected:
  // The job, token and central-server name set here are the valid starting point: a test that
  // wants one of them wrong changes it afterwards.
  void SetUp() override {
    ArchiveJobFixture::SetUp();
    SetRegistry("CentralServer", "HostName", "cs");
    SetRegistry("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER);
    SiteArchiveGroup logs;
    logs.groupNumber = 5;
    logs.installationId = 2;
    logs.dataType = 2;
    ASSERT_FALSE(store_->PutArchiveGroup(logs).IsError());
    CreateJob(kOtherJob, kOtherToken);
  }
  // The server goes first, because StopServer finds it through the endpoint file under the site's
  // root, which still has to be there.
  void TearDown() override {
    StopServer();
    ArchiveJobFixture::TearDown();
  }
  void StopServer() {
    std::ifstream endpoint(Root() + "/endpoints/" + ClientName() + "/RemoteFileCacheServer");
    std::string address, port;
    pid_t pid = 0;
    // A missing or incomplete endpoint file makes the extraction fail, so a test that started no
    // server returns here. The pid must be positive, since kill with 0 or a negative number
    // signals a whole process group.
    if (!(endpoint >> address >> port >> pid) || pid <= 0) return;
    kill(pid, SIGTERM);
    // SIGTERM only asks the server to end. Waiting for the process to be gone keeps it from using
    // the site's files while the base class tears down.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !MDProcess(pid).isAlive(); },
                                       std::chrono::seconds(30), "the server to end"));
  }
  // Looks for the published endpoint file, not for a live process, so it tells whether a server
  // got as far as publishing itself during the test.
  bool ServerStarted() const {
    return access((Root() + "/endpoints/" + ClientName() + "/RemoteFileCacheServer").c_str(),
                  F_OK) == 0;
  }

  // A virtual-machine request of kJob at level, with its token in field 7,
  // the remote file cache asked for and an index application type.
  JobManager::ArchiveIndexParam Request(int64_t idxAppType = 200108, int64_t level = 1,
                                        const std::string& commandTail = "") {
    std::string commandLine = archivetest::CommandLine(kJob, kToken);
    // Everything from the last " -t " on is cut and written anew, so level 64 with no tail ends
    // the line in " -t 64". An option placed after -t in the base line would be lost; commandTail
    // is the way to add one.
    commandLine = commandLine.substr(0, commandLine.rfind(" -t ")) + " -t " +
                  std::to_string(level) + commandTail;
    JobManager::ArchiveIndexParam r = archivetest::Request(kJob, commandLine);
    r.setstring(7, 7, kToken, kParamTag, 0x1efc3c);
    r.setint64(21, 33, idxAppType, kParamTag, 0x4de77e);
    r.setint64(28, 43, 1, kParamTag, 0x2bf017);
    r.setstring(14, 23, "db1", kParamTag, 0xa7102a);
    archivetest::SetJobRecord(r, {41});
    return r;
  }
  // Job id and token are separate arguments, not copied from r, so a test can pair a kJob request
  // with another job's reservation or with a token that does not fit.
  static void SetReservation(JobManager::ArchiveIndexParam& r, int64_t jobId,
                             const std::string& token, int64_t rcid) {
    Indexing::StreamReservation reservation;
    constexpr uint32_t kRes = Indexing::StreamReservation::kTag;
    reservation.setint64(1, 1, jobId, kRes, 0x9a9b8);
    reservation.setstring(4, 4, token, kRes, 0x1efc3c);
    reservation.setint64(5, 8, rcid, kRes, 0x354f0c);
    r.setObjectAccessor(reservation, 41, 65, kParamTag, 0xc4684e);
  }
  // Each call uses a new Archiver, so nothing kept in that object passes from one case to the
  // next. The result of Initialize is dropped; what a test judges is the outcome of the request.
  CZuError Run(JobManager::ArchiveIndexParam& request) {
    I2::Archiver archiver;
    (void)archiver.Initialize(I2::Utils::QuitFlagChecker_t());
    return archiver.HandleArchiveRequest(request);
  }
  // Reserves streams for kOtherJob until reservation id rcid is its.
  void ReserveUpTo(uint32_t rcid) {
    uint32_t got = 0;
    // Ids are expected to rise with each grant. For rcid 3, ids 1 and 2 are reserved and released
    // at once and 3 stays held, which leaves three rows with one live. Releasing the lower ones
    // keeps them from using up the streams the site has.
    while (got < rcid) {
      bool granted = false;
      ASSERT_FALSE(store_->ReserveStream(kOtherJob, 100, {}, granted, got).IsError());
      ASSERT_TRUE(granted);
      bool released = false;
      if (got < rcid) {
        ASSERT_FALSE(store_->ReleaseStreamReservation(got, released).IsError());
      }
    }
  }
  // With the default 0 the rows are not limited to one job, which ExpectNothingHeld relies on.
  // Released reservations stay listed, so callers look at the flags and not just at the number of
  // rows.
  std::vector<SiteStreamReservation> Reservations(uint32_t jobId = 0) {
    std::vector<SiteStreamReservation> rows;
    EXPECT_FALSE(store_->ListStreamReservations(jobId, rows).IsError());
    return rows;
  }
  std::vector<SiteArchiveFile> Files(const std::string& name) {
    std::vector<SiteArchiveFile> files, named;
    EXPECT_FALSE(store_->ListJobArchiveFiles(kJob, files).IsError());
    for (const SiteArchiveFile& f : files)
      if (f.name == name) named.push_back(f);
    return named;
  }
  // No stream held and no archive file open.
  void ExpectNothingHeld() {
    // Rows of kOtherJob are excused because some tests leave one held on purpose. A test that
    // expects such a reservation to be released must check that itself.
    for (const SiteStreamReservation& r : Reservations())
      EXPECT_TRUE(r.released || r.jobId == kOtherJob) << "reservation " << r.rcid;
    std::vector<SiteArchiveFile> open;
    // Asked by client, not by job, so a file left open under any job of this client shows up.
    EXPECT_FALSE(store_->ListOpenArchiveFiles(ClientName(), open).IsError());
    EXPECT_TRUE(open.empty());
  }
  // Joins the archive log with the log of this process, since the request is handled here. If the
  // process log does not exist, it adds no text.
  std::string Log() const {
    std::string text = ArchiveLog();
    std::ifstream in(MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log");
    std::stringstream all;
    all << in.rdbuf();
    return text + all.str();
  }
  void WriteJobFiles() {
    WriteStream("s1", 41, 3);
    ASSERT_FALSE(simbackup::WriteRemoteCacheFiles(kJob, "db1", 2, 256).IsError());
  }
};

// Each case starts from a valid request and spoils one thing, in the request or in the registry.
// The empty journal and reservation list show that the refusal came before a client registered or
// a stream was reserved.
TEST_F(VmArchiveRequestTest, EarlyRefusalsComeBeforeAnythingIsDone) {
  struct Case {
    const char* what;
    std::function<void(JobManager::ArchiveIndexParam&)> prepare;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"-t as the last token",
       [](auto& r) {
         std::string line = I2::ArchiveRequest::CommandLine(r);
         // Turns "... -t 1" into "... -t", so the option is there but no value follows it.
         line = line.substr(0, line.rfind(" -t ")) + " -t";
         r.setstring(13, 19, line, kParamTag, 0x2dd0e0);
       },
       -1, "Backup level not found in command line argument - [-j 880 -jt "},
      {"no central-server name",
       [this](auto&) { SetRegistry("CentralServer", "HostName", ""); }, 22,
       "Failed to get Hubvaner name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobManager::ArchiveIndexParam request = Request();
    c.prepare(request);
    // The second case leaves the host name empty in the registry and nothing restores it, so a
    // case that needs the name has to stand before it.
    const CZuError result = Run(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), c.code);
    EXPECT_NE(result.AsString().find(c.text), std::string::npos) << result.AsString();
    EXPECT_FALSE(ServerStarted()) << "the cache step did not run";
    EXPECT_TRUE(Journal().empty());
    EXPECT_TRUE(Reservations().empty());
  }
}

TEST_F(VmArchiveRequestTest, TheParentTypeGoesStraightToTheJob) {
  SetRegistry("CentralServer", "HostName", "");
  std::string line = archivetest::CommandLine(kJob, kToken);
  // The application type decides the road: 200107 here against the default 200108, which takes the
  // virtual-machine road in the other tests.
  JobManager::ArchiveIndexParam request = Request(200107);
  // Takes the -t option out altogether. Together with the empty host name the request now has two
  // faults, and the one that is reported shows which road was taken.
  request.setstring(13, 19, line.substr(0, line.rfind(" -t ")), kParamTag, 0x2dd0e0);
  const CZuError result = Run(request);
  // The job itself ran and stopped at its own central-server lookup: the
  // virtual-machine road would have stopped first, on the missing level.
  ASSERT_TRUE(result.IsError());
  EXPECT_NE(result.AsString().find("Failed to get Hubvaner name"), std::string::npos)
      << result.AsString();
  EXPECT_FALSE(ServerStarted()) << "no cache step on this road";
  EXPECT_TRUE(Reservations().empty());
  ExpectNothingHeld();
}

TEST_F(VmArchiveRequestTest, ASyntheticFullRunsTheJobWithoutStreamOrPipeline) {
  WriteJobFiles();
  // Level 64 is the synthetic full; the other tests run with the default level 1. The outcome of
  // the run is dropped because the test is about which steps ran.
  JobManager::ArchiveIndexParam request = Request(200108, 64);
  (void)Run(request);
  EXPECT_TRUE(ServerStarted()) << "the cache step ran";
  EXPECT_EQ(Count(Journal(), kPipelineClient), 1) << "the job's own client only";
  EXPECT_TRUE(Reservations().empty());
  ExpectNothingHeld();
}

// Both cases must behave alike: a reservation with RCID 0 counts as none, so a stream is reserved
// for kJob itself.
TEST_F(VmArchiveRequestTest, TheJobWritesItsLogsThroughAPipelineOnItsOwnStream) {
  struct Case {
    const char* what;
    bool reservationField;  // field 41 present, RCID 0
  };
  const Case cases[] = {{"no reservation field", false}, {"a reservation of RCID 0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateJob(kJob, kToken);
    (void)CZuDirectory::Remove(cache_ + "/JobLogs", true, true);
    WriteJobFiles();
    // Archive files and journal lines of the first case are still there in the second, so both
    // counts are taken before the run and compared as differences.
    const size_t logsBefore = Files("IdxLogs_V1").size();
    const size_t registered = Count(Journal(), kPipelineClient);
    JobManager::ArchiveIndexParam request = Request();
    if (c.reservationField) SetReservation(request, kJob, kToken, 0);
    const CZuError result = Run(request);
    // No index server is listed: the job-commit files, sent last, fail the job.
    ASSERT_TRUE(result.IsError());
    EXPECT_NE(Log().find("Failed to archive logs with error - ["), std::string::npos);
    const std::vector<SiteArchiveFile> logs = Files("IdxLogs_V1");
    ASSERT_EQ(logs.size(), logsBefore + 1);
    EXPECT_EQ(logs.back().state, "closed");
    EXPECT_EQ(logs.back().itemCount, 3u + 2u) << "three logs and two job-commit files";
    EXPECT_EQ(Count(Journal(), kPipelineClient), registered + 2) << "the pipeline's and the job's";
    const std::vector<SiteStreamReservation> mine = Reservations(kJob);
    ASSERT_FALSE(mine.empty());
    // Taken shows that the pipeline used the reservation, released that it was given back although
    // the job failed.
    EXPECT_TRUE(mine.back().taken);
    EXPECT_TRUE(mine.back().released);
    ExpectNothingHeld();
  }
  // One reservation for each of the two cases; a third would mean that a run had reserved more
  // than once.
  EXPECT_EQ(Reservations(kJob).size(), 2u);
}

TEST_F(VmArchiveRequestTest, AReservationMadeElsewhereIsTakenOverAndReleased) {
  WriteJobFiles();
  // Leaves ids 1 to 6 released and 7 live, all under kOtherJob. The request below belongs to kJob
  // but carries the job, token and id of that live one.
  ReserveUpTo(7);
  JobManager::ArchiveIndexParam request = Request();
  SetReservation(request, kOtherJob, kOtherToken, 7);
  (void)Run(request);
  EXPECT_TRUE(Reservations(kJob).empty()) << "no stream reserved here";
  const std::vector<SiteStreamReservation> rows = Reservations(kOtherJob);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_TRUE(rows.back().taken);
  // This has to be checked here, because ExpectNothingHeld passes over the rows of kOtherJob.
  EXPECT_TRUE(rows.back().released);
  ASSERT_EQ(Files("IdxLogs_V1").size(), 1u);
  EXPECT_EQ(Files("IdxLogs_V1")[0].state, "closed");
  ExpectNothingHeld();
}

// Field 41 names job, token and RCID only the request vouches for: the
// pipeline takes nothing that is not a live reservation of that job with
// that token, and the other job's reservation stays as it was.
TEST_F(VmArchiveRequestTest, AReservationTheRequestCannotVouchForIsRefused) {
  // Made once, outside the loop, so all three cases aim at the same live reservation and the
  // checks at the end cover what the three refusals together did to it.
  ReserveUpTo(3);
  struct Case {
    const char* what;
    int64_t jobId;
    const char* token;
    int64_t rcid;
  };
  // The accepted combination would be kOtherJob, kOtherToken and 3. The first case has a job and
  // token that fit each other but do not own the reservation, the second changes just the id, the
  // third just the token.
  const Case cases[] = {
      {"another job's live reservation", kJob, kToken, 3},
      {"an RCID that does not exist", kOtherJob, kOtherToken, 99},
      {"the right RCID with a wrong token", kOtherJob, kToken, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateJob(kJob, kToken);
    WriteJobFiles();
    JobManager::ArchiveIndexParam request = Request();
    SetReservation(request, c.jobId, c.token, c.rcid);
    const CZuError result = Run(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), -1);
    EXPECT_NE(Log().find("Pipeline setup failed due to error - [") , std::string::npos);
    EXPECT_TRUE(Files("IdxLogs_V1").empty());
  }
  const std::vector<SiteStreamReservation> rows = Reservations(kOtherJob);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows.back().taken);
  EXPECT_FALSE(rows.back().released);
  ExpectNothingHeld();
}

TEST_F(VmArchiveRequestTest, NoStreamGrantedStopsTheJobBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(JobManager::ArchiveIndexParam&)> prepare;
  };
  const Case cases[] = {
      {"every stream held by another job",
       [this](auto&) {
         // One stream for the whole site, and kOtherJob takes it, so the request finds none left.
         SetRegistry("Media", "Streams", "1");
         ReserveUpTo(1);
       }},
      {"a wrong job token",
       [this](auto& r) {
         // kOtherJob still holds its stream from the first case. With four streams there are free
         // ones again, so the refusal can come only from the token.
         SetRegistry("Media", "Streams", "4");
         r.setstring(7, 7, "wrong", kParamTag, 0x1efc3c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateJob(kJob, kToken);
    WriteJobFiles();
    // Taken after the job and its files are made, so that their journal lines count as old.
    const size_t before = Journal().size();
    JobManager::ArchiveIndexParam request = Request();
    c.prepare(request);
    const CZuError result = Run(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), 22);
    EXPECT_NE(result.AsString().find("Unable to allocate streams (asked for [1] and got [0]"),
              std::string::npos)
        << result.AsString();
    std::vector<std::string> journal = Journal();
    // Drops the lines that were there before the run. Without this, a status line from earlier in
    // the test could be taken for one of this run.
    journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(Count(journal, "status"), 0) << "the job never ran";
    EXPECT_TRUE(Files("IdxLogs_V1").empty());
    EXPECT_TRUE(Reservations(kJob).empty());
  }
  ExpectNothingHeld();
}

// The job fails before its backup (no job log directory): the pipeline is
// destroyed and the stream released; no archive file was started on the
// pipeline and no close of one was refused.
TEST_F(VmArchiveRequestTest, AJobFailingBeforeItsBackupLeavesNoArchiveFile) {
  // Writes the cache files but leaves out the log stream that WriteJobFiles also makes; this is
  // what leaves the job without its log directory.
  ASSERT_FALSE(simbackup::WriteRemoteCacheFiles(kJob, "db1", 2, 256).IsError());
  JobManager::ArchiveIndexParam request = Request();
  const CZuError result = Run(request);
  ASSERT_TRUE(result.IsError());
  const std::string log = Log();
  EXPECT_NE(log.find("Failed to archive logs with error - ["), std::string::npos);
  EXPECT_EQ(log.find("close refused"), std::string::npos);
  EXPECT_TRUE(Files("IdxLogs_V1").empty());
  ASSERT_EQ(Reservations(kJob).size(), 1u);
  EXPECT_TRUE(Reservations(kJob)[0].released);
  ExpectNothingHeld();
  // A job that wrote no archive file leaves no item list, under no id.
  std::vector<std::string> lists;
  std::error_code ec;
  // With the error_code argument a missing JobResults directory gives an empty loop and not an
  // exception, so no directory also counts as no item list.
  for (const auto& entry : std::filesystem::directory_iterator(MachineDir() + "/JobResults", ec))
    if (entry.path().extension() == ".items") lists.push_back(entry.path().filename());
  EXPECT_TRUE(lists.empty()) << ::testing::PrintToString(lists);
}

// The job throwing (a fault of the OS seam as it reads its collect file,
// its archive file open on the pipeline): the throw reaches the caller, the
// pipeline and the stream are released on the way and the archive file
// ends failed.
TEST_F(VmArchiveRequestTest, AJobThatThrowsStillReleasesItsPipelineAndStream) {
  struct ThrowOnCollectFileRead : FXPosixOs {
    int Open(const char* path, int flags, mode_t mode) override {
      const std::string name = path;
      // The mask compares the access mode alone, so extra flags such as O_CLOEXEC do not hide a
      // read-only open. Opens for writing pass through, so the job can still create its collect
      // file and fails when it reads it back.
      if ((flags & O_ACCMODE) == O_RDONLY && name.ends_with("/collect_file.txt"))
        throw std::runtime_error("the collect file cannot be read");
      return FXPosixOs::Open(path, flags, mode);
    }
  } os;
  WriteJobFiles();
  JobManager::ArchiveIndexParam request = Request();
  {
    // The block ends the override before the checks below, which then use the normal OS calls
    // again. The override refers to os, so os must outlive it.
    FXOsOverride override(os);
    EXPECT_THROW((void)Run(request), std::runtime_error);
  }
  const std::vector<SiteArchiveFile> logs = Files("IdxLogs_V1");
  ASSERT_EQ(logs.size(), 1u);
  // Failed, where the tests that get through the log archive expect closed: the throw must not
  // leave a half-written file looking complete.
  EXPECT_EQ(logs[0].state, "failed");
  ASSERT_EQ(Reservations(kJob).size(), 1u);
  EXPECT_TRUE(Reservations(kJob)[0].released);
  EXPECT_EQ(Reservations(kJob)[0].holding, 0u);
  ExpectNothingHeld();
}

}  // namespace
