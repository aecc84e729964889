// The archiver's own rules: the command line's options, the narrower
// reading into the request, the completion semaphore, the argument vector,
// the removal of failed logs and the request entry's routing.
#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_options.h"
#include "archive/archive_request.h"
#include "archive/archiver.h"
#include "archive_fixture.h"
#include "archive_requests.h"
#include "foundation/directory.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/clock.h"
#include "runtime/named_semaphore.h"
#include "testsupport/shm_names.h"

namespace {

using archivetest::ArchiveJobFixture;
using testsupport::ShmNames;

TEST(ArchiveOptionsTest, EachTokenIsComparedWithEveryOption) {
  struct Case {
    const char* line;
    int64_t snap, snapToTape, level;  // request fields 24, 25, 26 afterwards
    I2::ArchiveJobOptions want;
  };
  auto opts = [](auto set) {
    I2::ArchiveJobOptions o;
    set(o);
    return o;
  };
  const Case cases[] = {
      {"", 0, 0, 0, {}},
      {"-SNAP -spool -appType 22 -SC -JOBCMT", 1, 0, 0, opts([](auto& o) {
         o.snapshot = o.spool = o.sc = o.jobCommit = true;
         o.agentAppType = 22;
       })},
      {"-snaptape", 0, 1, 0, opts([](auto& o) {
         o.snapToTape = true;
         o.snapJobId = 77;
       })},
      // Case-sensitive options are not taken in another case.
      {"-LOGSONLY -WFI -SLT -T 5", 0, 0, 0, {}},
      {"-logsonly -wfi -slt -t 64", 0, 0, 64, opts([](auto& o) {
         o.logsOnly = o.waitForPlayback = o.slt = true;
       })},
      // A value option as the last token has no value: nothing changes.
      {"-t", 0, 0, 0, {}},
      {"-doIndexBackup -pseudoIndexSrvAppId 9 -updateLastCheckpointTime", 0, 0, 0,
       opts([](auto& o) {
         o.doIndexBackup = o.updateLastCheckpointTime = true;
         o.pseudoIndexSrvAppId = 9;
       })},
      // "-srcJob" reads the whole 64-bit job id.
      {"-SRCJOB 5000000123 -R 1700000000", 0, 0, 0, opts([](auto& o) {
         o.sourceJobId = 5000000123;
         o.referenceTime = 1700000000;
       })},
      // A value token is an option too.
      {"-t -snap", 1, 0, 0, opts([](auto& o) { o.snapshot = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    JobManager::ArchiveIndexParam request = archivetest::Request(880, c.line);
    request.setint64(3, 3, 77, JobManager::ArchiveIndexParam::kTag, 0x9ed29b);
    I2::ArchiveJobOptions got;
    I2::ReadArchiveJobOptions(I2::CommandTokens(c.line), request, got);
    EXPECT_EQ(I2::ArchiveRequest::Snap(request), c.snap);
    EXPECT_EQ(I2::ArchiveRequest::SnapToTape(request), c.snapToTape);
    EXPECT_EQ(I2::ArchiveRequest::BackupLevel(request), c.level);
    EXPECT_EQ(got.snapshot, c.want.snapshot);
    EXPECT_EQ(got.spool, c.want.spool);
    EXPECT_EQ(got.snapToTape, c.want.snapToTape);
    EXPECT_EQ(got.snapJobId, c.want.snapJobId);
    EXPECT_EQ(got.agentAppType, c.want.agentAppType);
    EXPECT_EQ(got.sc, c.want.sc);
    EXPECT_EQ(got.jobCommit, c.want.jobCommit);
    EXPECT_EQ(got.logsOnly, c.want.logsOnly);
    EXPECT_EQ(got.waitForPlayback, c.want.waitForPlayback);
    EXPECT_EQ(got.slt, c.want.slt);
    EXPECT_EQ(got.referenceTime, c.want.referenceTime);
    EXPECT_EQ(got.doIndexBackup, c.want.doIndexBackup);
    EXPECT_EQ(got.pseudoIndexSrvAppId, c.want.pseudoIndexSrvAppId);
    EXPECT_EQ(got.updateLastCheckpointTime, c.want.updateLastCheckpointTime);
    EXPECT_EQ(got.sourceJobId, c.want.sourceJobId);
  }
}

TEST(ArchiveOptionsTest, TheRequestsSourceJobAndFileViewTypeOverride) {
  struct Case {
    const char* what;
    bool setSource;
    int64_t source;
    int64_t idxAppType;
    int64_t wantSource;
    bool wantFromRequest, wantJobCommit;
  };
  const Case cases[] = {
      {"field 35 at 0 keeps -srcJob", true, 0, 0, 12, false, false},
      {"field 35 overrides -srcJob", true, 34, 0, 34, true, false},
      {"200108 turns job commit on", false, 0, 200108, 12, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobManager::ArchiveIndexParam request = archivetest::Request(880, "-srcJob 12");
    constexpr uint32_t kTag = JobManager::ArchiveIndexParam::kTag;
    if (c.setSource) request.setint64(35, 59, c.source, kTag, 0xec511);
    request.setint64(21, 33, c.idxAppType, kTag, 0x4de77e);
    I2::ArchiveJobOptions got;
    I2::ReadArchiveJobOptions(I2::CommandTokens("-srcJob 12"), request, got);
    EXPECT_EQ(got.sourceJobId, c.wantSource);
    EXPECT_EQ(got.sourceFromRequest, c.wantFromRequest);
    EXPECT_EQ(got.jobCommit, c.wantJobCommit);
  }
}

TEST(ArchiveOptionsTest, ParseArchiverCommandLineArgsWritesTheRequest) {
  struct Case {
    const char* line;
    int64_t snap, snapToTape, level, appId;
  };
  const Case cases[] = {
      {"-snap -t 2 -a 2:58", 1, 0, 2, 58},
      {"-SNAP -SnapTape", 1, 1, 0, 0},
      {"-snaptape", 0, 1, 0, 0},
      {"-T 5 -A 2:9", 0, 0, 0, 0},
      {"-a 5", 0, 0, 0, 0},
      {"-t -snap", 1, 0, 0, 0},
      {"-a \"2:7\" -t", 0, 0, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    JobManager::ArchiveIndexParam request = archivetest::Request(880, c.line);
    I2::Archiver().ParseArchiverCommandLineArgs(request);
    EXPECT_EQ(I2::ArchiveRequest::Snap(request), c.snap);
    EXPECT_EQ(I2::ArchiveRequest::SnapToTape(request), c.snapToTape);
    EXPECT_EQ(I2::ArchiveRequest::BackupLevel(request), c.level);
    EXPECT_EQ(I2::ArchiveRequest::AppId(request), c.appId);
  }
}

TEST(ArchiveOptionsTest, TheArgumentVectorAndItsRelease) {
  char** none = I2::BuildArgv({});
  ASSERT_NE(none[0], nullptr);
  EXPECT_STREQ(none[0], "archiveIndex.exe");
  EXPECT_EQ(none[1], nullptr);
  I2::deleteArgvCstyle(none);

  char** two = I2::BuildArgv(I2::CommandTokens("-j \"1 2\""));
  EXPECT_STREQ(two[1], "-j");
  EXPECT_STREQ(two[2], "1 2");
  EXPECT_EQ(two[3], nullptr);
  I2::deleteArgvCstyle(two);

  I2::deleteArgvCstyle(nullptr);
  char** firstNull = new char*[2]();
  I2::deleteArgvCstyle(firstNull);  // frees only the vector (the sanitizer checks)
}

TEST(ArchiveOptionsTest, TheLoggedLineMasksTheTokenTheBackupObjectReads) {
  struct Case {
    const char* line;
    const char* logged;
  };
  const Case cases[] = {
      {"-j 5 -jt secret -t 1", "-j 5 -jt **** -t 1"},
      {"-j 5 \"-jt\" secret", "-j 5 -jt ****"},
      {"\"-jt \"e -jt \"quen v", "\"-jt ****\" -jt ****"},
      {"-jt=secret -jt", "-jt=**** -jt"},
      {"-a \"1 2\"", "-a \"1 2\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(I2::LoggedCommandLine(c.line), c.logged) << c.line;
    EXPECT_EQ(I2::LoggedCommandLine(c.line).find("secret"), std::string::npos) << c.line;
  }
}

TEST(CompletionSemaphoreTest, TheNameIsTheCompletionTokenAndOnlyAPlainOneIsOpened) {
  struct Case {
    std::string text;
    bool names;
    std::string name;
    bool ok;
  };
  const std::string longName = "AIcompletedEvent" + std::string(284, 'x');
  const Case cases[] = {
      {"", false, "", false},
      {"-wait something", false, "", false},
      {"-a AIcompletedEvent_7_1 -b", true, "AIcompletedEvent_7_1", true},
      {"-a AIcompletedEvent_7.2-x", true, "AIcompletedEvent_7.2-x", true},
      {"AIcompletedEvent/../x", true, "AIcompletedEvent/../x", false},
      {"AIcompletedEvent_a\tb", true, "AIcompletedEvent_a\tb", false},
      {longName, true, longName, false},
      {"AIcompletedEvent" + std::string(184, 'y'), true, "AIcompletedEvent" + std::string(184, 'y'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string name;
    bool ok = true;
    EXPECT_EQ(I2::CompletionSemaphoreName(c.text, name, ok), c.names);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ok, c.ok);
  }
}

class ArchiverTest : public ArchiveJobFixture {
 protected:
  void SetUp() override {
    ArchiveJobFixture::SetUp();
    SetRegistry("CentralServer", "HostName", "cs");
  }
};

TEST_F(ArchiverTest, TheDestructorReleasesAPlainCompletionSemaphoreOnceAndNoOther) {
  const std::string name = "AIcompletedEvent_880_" + std::to_string(getpid());
  TxNamedSemaphore waiter(name, 0, nullptr, false);
  {
    I2::Archiver archiver;
    JobManager::ArchiveIndexParam request = archivetest::Request(880, "");
    request.setstring(30, 45, "-x " + name + " -y", JobManager::ArchiveIndexParam::kTag, 0x33e300);
    (void)archiver.DoArchive(request);
  }
  EXPECT_TRUE(waiter.wait(0));
  EXPECT_FALSE(waiter.wait(0)) << "released more than once";
  TxNamedSemaphore::Remove(name);

  // The waiter gave up and removed its semaphore before the job ended:
  // nothing is made again under its name.
  {
    I2::Archiver archiver;
    JobManager::ArchiveIndexParam request = archivetest::Request(880, "");
    request.setstring(30, 45, name, JobManager::ArchiveIndexParam::kTag, 0x33e300);
    (void)archiver.DoArchive(request);
  }
  EXPECT_TRUE(ShmNames(name).empty()) << "a released semaphore was made again";
  EXPECT_NE(ArchiveLog().find("Error while releasing semaphore(" + name + "):("),
            std::string::npos);

  // Names the platform would take, or refuse, as the request gives them: not
  // opened at all.
  const std::string mark = "AIcompletedEvent_u" + std::to_string(getpid());
  for (const std::string& hostile :
       {mark + "/x", mark + "_t\tx*", mark + std::string(284, 'q')}) {
    {
      I2::Archiver archiver;
      JobManager::ArchiveIndexParam request = archivetest::Request(880, "");
      request.setstring(30, 45, hostile, JobManager::ArchiveIndexParam::kTag, 0x33e300);
      (void)archiver.DoArchive(request);
    }
    EXPECT_TRUE(ShmNames(mark).empty());
  }
  EXPECT_NE(ArchiveLog().find("Error while releasing semaphore(" + mark + "/x):("),
            std::string::npos);
}

TEST_F(ArchiverTest, RemovalOfFailedLogsRemovesOrRenamesAside) {
  runtime::ManualClock clock;
  runtime::SetClock(&clock);
  const std::string parent = cache_ + "/JobLogs/2/bs";
  const std::string dir = parent + "/job12";
  auto make = [&](const std::string& path) {
    ASSERT_FALSE(CZuDirectory::Create(path + "/db", true).IsError());
    std::ofstream(path + "/db/log") << "x";
  };
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           clock.WallNow().time_since_epoch())
                           .count();
  const std::string bad = dir + "_BAD_" + std::to_string(seconds);
  I2::Archiver archiver;

  make(dir);
  EXPECT_FALSE(archiver.removeFailedLogs(dir, 12, "bs").IsError());
  EXPECT_FALSE(CZuPath::Exists(dir));
  EXPECT_FALSE(CZuPath::Exists(bad));
  EXPECT_TRUE(archiver.removeFailedLogs(dir, 12, "bs").IsError()) << "a missing directory";

  SetRegistry("Indexing", "DEBUG_ARCHIVEINDEX_RENAME_BAD_LOGS", "1");
  make(dir);
  EXPECT_FALSE(archiver.removeFailedLogs(dir, 12, "bs").IsError());
  EXPECT_FALSE(CZuPath::Exists(dir));
  EXPECT_TRUE(CZuPath::Exists(bad + "/db/log"));
  make(dir);
  std::ofstream(dir + "/second") << "y";
  EXPECT_FALSE(archiver.removeFailedLogs(dir, 12, "bs").IsError()) << "the earlier one goes first";
  EXPECT_TRUE(CZuPath::Exists(bad + "/second"));
  EXPECT_TRUE(archiver.removeFailedLogs(dir, 12, "bs").IsError()) << "a missing directory";
  runtime::SetClock(nullptr);
}

// A job whose logs are still to be delivered (a held record names it, as
// after its commit with its index server down) keeps its log directory as
// it is, renamed aside or not; the directory of another job goes.
TEST_F(ArchiverTest, RemovalOfFailedLogsKeepsLogsStillToBeDelivered) {
  std::string temp;
  ASSERT_FALSE(I2::IndexDirManager::Instance()->GetIndexTempDir("", 1, temp, false).IsError());
  ASSERT_FALSE(CZuDirectory::Create(temp + "/HeldJobLogs", true).IsError());
  std::ofstream(temp + "/HeldJobLogs/0000000000000001.held")
      << "held-job-logs 1\nclient1\nbs\n12\n1\n0\n\n";
  const std::string parent = cache_ + "/JobLogs/2/bs";
  I2::Archiver archiver;
  for (const char* rename : {"0", "1"}) {
    SCOPED_TRACE(std::string("rename aside ") + rename);
    SetRegistry("Indexing", "DEBUG_ARCHIVEINDEX_RENAME_BAD_LOGS", rename);
    for (const char* job : {"job12", "job13"}) {
      ASSERT_FALSE(CZuDirectory::Create(parent + "/" + job + "/db", true).IsError());
      std::ofstream(parent + "/" + job + "/db/ActionLog_1.al") << "x";
    }
    const CZuError kept = archiver.removeFailedLogs(parent + "/job12", 12, "bs");
    EXPECT_EQ(FXErrorUtil::GetErrNo(kept), EBUSY) << kept.AsString();
    EXPECT_TRUE(CZuPath::Exists(parent + "/job12/db/ActionLog_1.al"));
    EXPECT_FALSE(archiver.removeFailedLogs(parent + "/job13", 13, "bs").IsError());
    EXPECT_FALSE(CZuPath::Exists(parent + "/job13"));
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(parent))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), 2u) << ::testing::PrintToString(left);  // job12 and job13 renamed aside
}

TEST_F(ArchiverTest, TheEntryRoutesVirtualMachineTypesAwayFromTheJob) {
  struct Case {
    int64_t idxAppType;
    int code;
    const char* text;
  };
  // An empty command line: the virtual-machine road stops without a backup
  // level, except for 200107, which goes to the job as it is.
  const Case cases[] = {
      {200107, 22, "Backup Object failed to Parse Args [-1]"},
      {200108, -1, "Backup level not found in command line argument - []"},
      {0, 22, "Backup Object failed to Parse Args [-1]"},
      {137, 22, "Backup Object failed to Parse Args [-1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idxAppType);
    JobManager::ArchiveIndexParam request = archivetest::Request(880, "");
    request.setint64(21, 33, c.idxAppType, JobManager::ArchiveIndexParam::kTag, 0x4de77e);
    I2::Archiver archiver;
    CZuError result = archiver.HandleArchiveRequest(request);
    ASSERT_TRUE(result.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(result), c.code);
    EXPECT_NE(result.AsString().find(c.text), std::string::npos) << result.AsString();
  }
}

}  // namespace
