// The archive-index job end to end through lm-host on machine ma1: a backup
// job's logs (two databases, 4 streams x 50 logs) archived on the job
// manager's request, and the job's other roads: a second submit while it
// runs, the silent message road, and hostile requests.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "archive_site.h"
#include "runtime/clock.h"
#include "testsupport/site_programs.h"
#include "testsupport/wait_until.h"

namespace archivejobtest {
namespace {

constexpr uint64_t kMainRoadJob = 101;
constexpr char kMainRoadToken[] = "tok-101-e2e";

class MainRoadTest : public ArchiveSiteTest {
 protected:
  void SetUp() override {
    ArchiveSiteTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartMachine());
  }
  // A remote file cache server the host's launcher started is the test's to
  // end.
  void TearDown() override {
    StopIfStarted(kMachine, "RemoteFileCacheServer");
    ArchiveSiteTest::TearDown();
  }

  // Job jobId backed up on ma2 (2 streams x 10 logs over two databases),
  // ma2 being its storage server and log manager; the index of ma2's host.
  int BackUpOnMa2(uint64_t jobId) {
    EXPECT_NO_FATAL_FAILURE(AddMachine("ma2"));
    EXPECT_NO_FATAL_FAILURE(CreateJob(jobId, kMainRoadToken, "ma2"));
    const int ma2 = StartHost("ma2");
    EXPECT_GE(ma2, 0);
    EXPECT_EQ(Backup(jobId, "ma2", "ma2", 2, 10), 0);
    return ma2;
  }
  // The archive of jobId completed (out: lm-sim-jobmgr's lines) with one
  // "IdxLogs_V1" of n action logs.
  void ExpectLogsOnMedia(uint64_t jobId, const std::vector<std::string>& out, size_t n) {
    EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
    const std::vector<SiteArchiveFile> archives = LogArchives(jobId);
    ASSERT_EQ(archives.size(), 1u) << ::testing::PrintToString(Journal(jobId));
    size_t logs = 0;
    for (const SiteArchiveItem& item : Items(archives[0].afileId))
      logs += item.path.find("/ActionLog_") != std::string::npos ? 1 : 0;
    EXPECT_EQ(logs, n);
  }

  // The hidden temporaries of media/.
  std::vector<std::string> MediaTemporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Root() + "/media"))
      if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename());
    return names;
  }

  // Job kMainRoadJob (one stream of 4 logs) archived, its host and requester killed
  // while the host writes the job's archive file (held in the middle: one
  // log is a FIFO nobody writes to, so the read of it blocks), the log put
  // back and the host started again.
  void CutWhileItWritesTheArchiveFile() {
    namespace fs = std::filesystem;
    ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));
    ASSERT_EQ(Backup(kMainRoadJob, kMachine, kMachine, 1, 4), 0);
    std::string held;
    for (const auto& entry : fs::recursive_directory_iterator(JobLogDir(kMainRoadJob)))
      if (entry.path().filename().string().rfind("ActionLog_", 0) == 0) held = entry.path();
    ASSERT_FALSE(held.empty());
    const std::string content = Read(held);
    ASSERT_TRUE(fs::remove(held));
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);

    testsupport::ChildProcess job;
    std::string error;
    ASSERT_TRUE(job.Start(ArchiveArgv(kMainRoadJob, kMainRoadToken), Root() + "/job.err", error))
        << error;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !MediaTemporaries().empty(); }, kGuard,
                                       "the archive file's temporary in media/",
                                       std::chrono::milliseconds(5)));
    std::vector<SiteArchiveFile> open;
    for (const SiteArchiveFile& f : ArchiveFiles(kMainRoadJob))
      if (f.state == "open") open.push_back(f);
    ASSERT_EQ(open.size(), 1u);

    Stop(1, SIGKILL);  // the host, held in the middle of the archive file
    kill(job.Pid(), SIGKILL);  // its completion semaphore goes once it is reaped
    int status = 0;
    ASSERT_TRUE(job.WaitForExit(status, kGuard));
    ASSERT_TRUE(fs::remove(held));
    testsupport::WriteFileInPlace(held, content);

    host_ = StartHost();
    ASSERT_GE(host_, 0);
  }

  // The action logs in job kMainRoadJob's one log archive file (0 when it has
  // none, or more than one).
  size_t ActionLogsOnMedia() {
    const std::vector<SiteArchiveFile> archives = LogArchives(kMainRoadJob);
    EXPECT_EQ(archives.size(), 1u);
    size_t logs = 0;
    if (archives.size() != 1) return logs;
    for (const SiteArchiveItem& item : Items(archives[0].afileId))
      logs += item.path.find("/ActionLog_") != std::string::npos;
    return logs;
  }

  // Moves the site's calendar days ahead; the host started again reads it.
  void MoveCalendar(int days) {
    ASSERT_NO_FATAL_FAILURE(SetSite("Platform", "WallClockOffsetSecs", std::to_string(days * 86400)));
    ASSERT_NO_FATAL_FAILURE(Stop(host_));
    host_ = StartHost();
    ASSERT_GE(host_, 0);
  }

  int host_ = 1;
};

TEST_F(MainRoadTest, AJobsLogsGoToMediaWithItsJobCommitFilesAndTheOutcomeIsReported) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));
  ASSERT_EQ(Backup(kMainRoadJob, kMachine, kMachine, 4, 50), 0);
  const std::map<std::string, std::string> before = Tree(JobLogDir(kMainRoadJob));

  const std::vector<std::string> out = Archive(kMainRoadJob, kMainRoadToken);
  EXPECT_TRUE(HasLine(out, "archive submit status 0")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_FALSE(HasLine(out, "archive completion released more than once"));

  // Media: one closed IdxLogs_V1 with every log and both job-commit files.
  const std::vector<SiteArchiveFile> archives = LogArchives(kMainRoadJob);
  ASSERT_EQ(archives.size(), 1u);
  std::vector<std::string> logs, commits;
  for (const SiteArchiveItem& item : Items(archives[0].afileId)) {
    if (item.path.find("/ActionLog_") != std::string::npos) logs.push_back(item.path);
    if (item.path.find("JobCommit.xml") != std::string::npos) commits.push_back(item.path);
  }
  EXPECT_EQ(logs.size(), 200u);
  ASSERT_EQ(commits.size(), 2u);
  // Byte-identical on restore: the media file unpacked holds the cache's files.
  const std::map<std::string, std::string> unpacked = Unpacked(archives[0].afileId);
  const std::map<std::string, std::string> after = Tree(JobLogDir(kMainRoadJob));
  const std::string jobPart = "JobLogs/2/bs/" + std::to_string(kMainRoadJob) + "/";
  size_t compared = 0;
  for (const SiteArchiveItem& item : Items(archives[0].afileId)) {
    const std::string relative = item.path.substr(jobPart.size());
    ASSERT_EQ(unpacked.count(item.path), 1u) << item.path;
    ASSERT_EQ(unpacked.at(item.path), after.at(relative)) << item.path;
    ++compared;
  }
  EXPECT_EQ(compared, 202u);
  for (const auto& [path, text] : before) {
    if (path.find("ActionLog_") != std::string::npos) {
      EXPECT_EQ(after.at(path), text) << path;
    }
  }
  EXPECT_EQ(after.count("collect_file.txt"), 0u) << "the collect file stayed";

  // The index server recorded each job-commit file (file type 1); the job
  // may end before its last request has reached the index server.
  for (const char* db : {"db1", "db2"}) {
    const std::string line = "1\t1\t" + JobLogDir(kMainRoadJob) + "/" + db + "/JobCommit.xml";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return Read(MachineDir() + "/IndexServer/playback.log").find(line) != std::string::npos;
        },
        kGuard, "the index server's record of " + line, std::chrono::milliseconds(5)));
  }

  // The job manager: registration, reference time, phase complete, work done.
  const std::vector<std::string> journal = Journal(kMainRoadJob);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(HasLine(journal, "register backup-job client")) << text;
  EXPECT_TRUE(HasLine(journal, "register job-control client")) << text;
  EXPECT_TRUE(HasLine(journal, "reference-time ")) << text;
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << text;
  EXPECT_EQ(CountLines(journal, "finished "), 1u) << text;
  EXPECT_FALSE(HasLine(journal, "pending-cause")) << text;
  EXPECT_FALSE(HasLine(journal, "mark")) << text;
}


// Logs a storage server streamed are fetched from its log manager, started
// on demand, before the collect file is written.
TEST_F(MainRoadTest, LogsOnAStorageServerAreFetchedFirst) {
  constexpr uint64_t kRemoteJob = 102;
  const int ma2 = BackUpOnMa2(kRemoteJob);
  ASSERT_FALSE(HasFailure());
  Stop(ma2, SIGKILL);  // gone: the archive job starts it again

  const std::vector<std::string> out = Archive(kRemoteJob, kMainRoadToken);
  ASSERT_NO_FATAL_FAILURE(ExpectLogsOnMedia(kRemoteJob, out, 20));
  const std::vector<std::string> journal = Journal(kRemoteJob);
  EXPECT_EQ(CountLines(journal, "status status=1 for=1"), 1u) << ::testing::PrintToString(journal);
  StopStartedHost("ma2");
}

// A storage server slower than the clock: every folder of the job's logs on
// ma2 is held locked from before the archive until 500 s of the site's clock
// have passed, more than the clock limit on ma2's answer to the fetch (a
// loaded machine's peer); the fetch waits for it and every log goes to
// media.
TEST_F(MainRoadTest, AStorageServerSlowerThanTheClockIsWaitedFor) {
  constexpr uint64_t kSlowJob = 104;
  BackUpOnMa2(kSlowJob);
  ASSERT_FALSE(HasFailure());
  std::vector<int> held;
  const std::string logDir = JobLogDir(kSlowJob, "ma2");
  held.push_back(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logDir))
    if (entry.is_directory())
      held.push_back(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int fd : held) ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::vector<std::string> out;
  std::thread archive([&] { out = Archive(kSlowJob, kMainRoadToken); });
  runtime::RealClock siteClock;
  siteClock.SetTimeScale(std::stod(timeScale_));
  siteClock.SleepFor(std::chrono::seconds(500));
  for (int fd : held) ::close(fd);
  archive.join();
  ExpectLogsOnMedia(kSlowJob, out, 20);
}

// The storage server cannot be reached: the fetch fails with its pending
// cause, the hard-indexing mark and a phase failure, and the job's logs on
// this machine are put aside.
TEST_F(MainRoadTest, AStorageServerThatCannotBeReachedFailsThePhaseAndPutsTheLogsAside) {
  constexpr uint64_t kDownJob = 103;
  ASSERT_NO_FATAL_FAILURE(AddMachine("ma2"));
  ASSERT_NO_FATAL_FAILURE(CreateJob(kDownJob, kMainRoadToken, "ma2"));
  ASSERT_EQ(Backup(kDownJob, kMachine, kMachine, 1, 4), 0);
  ASSERT_NO_FATAL_FAILURE(SetIndexing("DEBUG_ARCHIVEINDEX_RENAME_BAD_LOGS", "1"));
  // ma2's log manager cannot be started.
  ASSERT_EQ(Run({LM_SITE, "set", Root(), "OnDemand", "HostProgram", "/bin/false"}), 0);

  const std::vector<std::string> out = Archive(kDownJob, kMainRoadToken, {}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  const std::vector<std::string> journal = Journal(kDownJob);
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_TRUE(HasLine(journal, "pending-cause code=0x0E000112 type=150 flag=0 params=[ma1]"))
      << text;
  EXPECT_TRUE(HasLine(journal, "event code=0x0E0000CE")) << text;
  EXPECT_TRUE(HasLine(journal, "mark hard-indexing-failure")) << text;
  EXPECT_TRUE(HasLine(journal, "status status=2 for=1")) << text;
  EXPECT_TRUE(HasLine(journal, "finished")) << text;
  EXPECT_TRUE(LogArchives(kDownJob).empty());
  EXPECT_FALSE(std::filesystem::exists(JobLogDir(kDownJob)));
  bool putAside = false;
  const std::string parent = JobLogDir(kDownJob).substr(0, JobLogDir(kDownJob).rfind('/'));
  for (const auto& entry : std::filesystem::directory_iterator(parent))
    putAside |= entry.path().filename().string().rfind("103_BAD_", 0) == 0;
  EXPECT_TRUE(putAside) << "the logs were not renamed aside";
}

// A restart request (the job record says the logs are on media) runs only
// the index operations and reports as the restart road says; a second
// submit of a running job is refused with status 2; the silent message road
// answers after the job.
TEST_F(MainRoadTest, RestartSecondSubmitAndTheSilentRoad) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));
  ASSERT_EQ(Backup(kMainRoadJob, kMachine, kMachine, 2, 10), 0);
  std::vector<std::string> out = Archive(kMainRoadJob, kMainRoadToken, {"--restart"}, 2);
  EXPECT_FALSE(HasLine(out, "archive submit")) << "a restart without logs on media was sent";
  ASSERT_TRUE(HasLine(Archive(kMainRoadJob, kMainRoadToken), "archive completed"));
  ASSERT_EQ(LogArchives(kMainRoadJob).size(), 1u);

  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));  // the job manager runs the job again
  const size_t before = Journal(kMainRoadJob).size();
  out = Archive(kMainRoadJob, kMainRoadToken, {"--restart", "--options", "-wfi"});
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  std::vector<std::string> journal = Journal(kMainRoadJob);
  journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(before));
  const std::string text = ::testing::PrintToString(journal);
  EXPECT_EQ(LogArchives(kMainRoadJob).size(), 1u) << "the restarted job backed up again";
  EXPECT_FALSE(HasLine(journal, "backup-reference")) << text;
  EXPECT_FALSE(HasLine(journal, "restart-info")) << text;
  EXPECT_TRUE(HasLine(journal, "reference-time")) << text;
  EXPECT_TRUE(HasLine(journal, "update-info flag=1")) << text;
  EXPECT_TRUE(HasLine(journal, "status status=1 for=1")) << text;
  EXPECT_TRUE(HasLine(journal, "finished")) << text;

  // The silent road: the acknowledgement comes after the job, with 0.
  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));
  out = Archive(kMainRoadJob, kMainRoadToken, {"--restart", "--silent"});
  EXPECT_TRUE(HasLine(out, "archive ack 0")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
}

TEST_F(MainRoadTest, ASecondSubmitOfARunningJobIsRefused) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));
  // The job's remote file cache step waits on the server's hold until the
  // second submit has been answered; then the server refuses its order.
  ASSERT_NO_FATAL_FAILURE(SetIndexing("ENABLE_RFC_ARCHIVING", "1"));
  ASSERT_NO_FATAL_FAILURE(SetSite("OnDemand", "RemoteFileCacheServerProgram", LM_SIM_RFC_SERVER));
  ScriptRemoteCacheServer("hold\nbackup 5\n");
  testsupport::ChildProcess first;
  std::string error;
  ASSERT_TRUE(first.Start(ArchiveArgv(kMainRoadJob, kMainRoadToken), Root() + "/first.err", error))
      << error;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return RemoteCacheRecorded("held") >= 1; }, kGuard,
                                     "the job held in its remote file cache step"));
  // The refused submit ran no job: the job manager's command fails.
  const std::vector<std::string> second = Archive(kMainRoadJob, kMainRoadToken, {}, 1);
  EXPECT_TRUE(HasLine(second, "archive submit status 2")) << ::testing::PrintToString(second);
  ScriptRemoteCacheServer("backup 5\n");
  int status = -1;
  ASSERT_TRUE(first.WaitForExit(status, kGuard));
  EXPECT_TRUE(HasLine(first.Lines(), "archive completed"))
      << ::testing::PrintToString(first.Lines()) << Read(Root() + "/first.err");
}

// The host killed while it writes the job's archive file (held in the
// middle: one log is a FIFO nobody writes to, so the read of it blocks),
// then started again: the archive file of the dead writer is failed and its
// hidden temporary is gone from media/.
TEST_F(MainRoadTest, AnArchiveFileOfAKilledHostIsFailedAndItsTemporaryRemovedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(CutWhileItWritesTheArchiveFile());
  for (const SiteArchiveFile& f : ArchiveFiles(kMainRoadJob))
    EXPECT_NE(f.state, "open") << "archive file " << f.afileId << " of a dead writer is open";
  EXPECT_TRUE(MediaTemporaries().empty()) << ::testing::PrintToString(MediaTemporaries());
}

// A job whose run was cut before its logs reached media cannot restart:
// the job manager runs it again whole, runs it no more once it has ended,
// and, run anew once its logs are on media, runs it again as a restart.
TEST_F(MainRoadTest, AJobCutBeforeItsLogsReachedMediaIsRunAgainWhole) {
  ASSERT_NO_FATAL_FAILURE(CutWhileItWritesTheArchiveFile());
  ASSERT_TRUE(LogArchives(kMainRoadJob).empty());
  EXPECT_FALSE(HasLine(Archive(kMainRoadJob, kMainRoadToken, {"--restart"}, 2), "archive submit"));

  std::vector<std::string> out = Archive(kMainRoadJob, kMainRoadToken, {"--again"});
  EXPECT_TRUE(HasLine(out, "archive runs again whole")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_EQ(ActionLogsOnMedia(), 4u);
  EXPECT_TRUE(HasLine(Journal(kMainRoadJob), "finished")) << ::testing::PrintToString(Journal(kMainRoadJob));
  out = Archive(kMainRoadJob, kMainRoadToken, {"--again"});
  EXPECT_TRUE(HasLine(out, "archive not run: job 101 has ended")) << ::testing::PrintToString(out);
  EXPECT_FALSE(HasLine(out, "archive submit")) << "an ended job ran again";

  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));  // the job manager runs the job again
  out = Archive(kMainRoadJob, kMainRoadToken, {"--again", "--options", "-wfi"});
  EXPECT_TRUE(HasLine(out, "archive runs again as a restart")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_EQ(LogArchives(kMainRoadJob).size(), 1u) << "the restarted job backed up again";
}

// A backup job runs until its archive phase ended: one whose archive was
// cut, on a site that keeps logs three days, keeps them through a cleanup
// four calendar days later, although its index is checkpointed since, and
// its archive run again then puts every log on media and ends the job.
class MainRoadCleanupTest : public MainRoadTest {
 protected:
  MainRoadCleanupTest() { backupSet_ = "5e7c0a1b-2d3f-4a5b-8c6d-7e8f9a0b1c2d"; }
};

TEST_F(MainRoadCleanupTest, AJobWhoseArchiveWasCutKeepsItsLogsThroughACleanupUntilItIsRunAgain) {
  ASSERT_NO_FATAL_FAILURE(SetIndexing("CLEANUP_LOG_EXPIRATION_TIME", "3"));
  // Level 3 logs each cleanup decision, kept or removed (read at the host's start).
  ASSERT_NO_FATAL_FAILURE(SetSite("Platform", "DebugLevel", "3"));
  ASSERT_NO_FATAL_FAILURE(CutWhileItWritesTheArchiveFile());
  ASSERT_TRUE(LogArchives(kMainRoadJob).empty());
  EXPECT_TRUE(JobRunning(kMainRoadJob)) << "a cut archive ended the job";
  ASSERT_NO_FATAL_FAILURE(MoveCalendar(4));
  const std::string at = std::to_string(std::time(nullptr) + 4 * 86400);
  for (const char* db : {"db1", "db2"})
    ASSERT_EQ(Run({LM_SIM_INDEX_SERVER, "--site", Root(), "--client", kMachine, "--checkpoint",
                   backupSet_ + ":" + db, "--at", at}),
              0);

  // The host started again resumes the running job's uploads; while they
  // are on their way the cleanup keeps the logs as held for delivery, so it
  // is asked again until it decides on the job itself.
  const std::string named = ":" + std::to_string(kMainRoadJob) + "] is [";
  std::string log, decision;
  int n = 0;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        log = CleanupCache(++n);
        const size_t found = log.rfind(named);
        decision =
            found == std::string::npos ? "" : log.substr(found, log.find('\n', found) - found);
        return decision.find("logs held for delivery") == std::string::npos;
      },
      kGuard, "a cleanup that decides on the job itself", std::chrono::milliseconds(20)))
      << log;
  EXPECT_EQ(decision, named + "Active] for reason [job is running].") << log;
  size_t logs = 0;
  for (const auto& [path, text] : Tree(JobLogDir(kMainRoadJob)))
    logs += path.find("/ActionLog_") != std::string::npos;
  EXPECT_EQ(logs, 4u) << log;

  const std::vector<std::string> out = Archive(kMainRoadJob, kMainRoadToken, {"--again"});
  EXPECT_TRUE(HasLine(out, "archive runs again whole")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_EQ(ActionLogsOnMedia(), 4u);
  EXPECT_FALSE(JobRunning(kMainRoadJob)) << "the archive completed and the job runs on";
}

// A job whose logs wait for its index server, down since the backup, fails
// its archive for good (an archive file of the job that no log names, as of
// a stream cut before its first log: a hard indexing failure). Its log
// directory stays as it was, and once the index server is back every log
// the producer was told was taken is played back.
TEST_F(MainRoadTest, AFailedArchiveKeepsTheLogsStillToBeDelivered) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));
  ASSERT_NO_FATAL_FAILURE(Stop(0));  // the index server
  ASSERT_EQ(Backup(kMainRoadJob, kMachine, kMachine, 2, 3), 0);
  AddClosedArchiveFile(kMainRoadJob, "StreamData", kMachine);
  std::vector<std::string> logs;
  for (const auto& [path, text] : Tree(JobLogDir(kMainRoadJob)))
    if (path.find("/ActionLog_") != std::string::npos) logs.push_back(path);
  ASSERT_EQ(logs.size(), 6u);

  const std::vector<std::string> out = Archive(kMainRoadJob, kMainRoadToken, {}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_TRUE(HasLine(Journal(kMainRoadJob), "mark hard-indexing-failure"))
      << ::testing::PrintToString(Journal(kMainRoadJob));
  const std::map<std::string, std::string> kept = Tree(JobLogDir(kMainRoadJob));
  for (const std::string& log : logs) EXPECT_EQ(kept.count(log), 1u) << log << " was removed";

  ASSERT_GE(Start(testsupport::IndexServerCommand(Root(), kMachine,
                                                  {std::string(kBackupSet) + ":*"}),
                  testsupport::kIndexServerReady),
            0);
  for (const std::string& log : logs) {
    const std::string line = "\t" + JobLogDir(kMainRoadJob) + "/" + log + "\t";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          return Read(MachineDir() + "/IndexServer/playback.log").find(line) != std::string::npos;
        },
        kGuard, "the index server's playback of " + log, std::chrono::milliseconds(20)));
  }
}

// What a killed run of the host left half written in its JobResults folder
// goes when it starts again: the item lists of archive files (hidden
// ".<archive file id>.items.tmp"), the copies into a job's results folder
// whose writer is gone (".<name>.<pid>.part"), and each file written whole
// into place there (a record, the job's copy of a collect file) and in the
// record folders of held and swept files (".<record>.part"). No other file
// there is touched: not a record, not one of a like name, nor a copy a
// running process writes, nor one behind a link.
TEST_F(MainRoadTest, TemporariesOfAKilledHostInJobResultsAreRemovedAtTheNextStart) {
  namespace fs = std::filesystem;
  Stop(1, SIGKILL);
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string goneCopy = ".collecttot1.txf." + std::to_string(gone) + ".part";
  const std::string liveCopy = ".collecttot2.txf." + std::to_string(::getpid()) + ".part";
  const std::string results = MachineDir() + "/JobResults/";
  for (const char* folder : {"32087", "HeldFiles", "SweptFiles"})
    ASSERT_TRUE(fs::create_directories(results + folder));
  const std::string held = "HeldFiles/0123456789abcdef_32087.items";
  const std::string swept = "SweptFiles/0123456789abcdef.items";
  const std::vector<std::string> leftovers = {
      ".7.items.tmp",
      ".12.items.tmp",
      "32087/" + goneCopy,
      "HeldFiles/.0123456789abcdef_32087.items.part",
      "SweptFiles/.0123456789abcdef.items.part",
      "32087/.backedup1.items.part",
      "32087/.collecttot2.metadatafiles.part",
      "32087/.collecttot1.txf.part"};
  const std::vector<std::string> others = {
      "7.items",
      ".notes.items.tmp",
      ".7.items.tmp.keep",
      ".7.items.part",
      goneCopy,
      "32087/collecttot1.txf",
      "32087/" + liveCopy,
      "32087/.12.items.tmp",
      held,
      swept,
      "32087/backedup1.items",
      "HeldFiles/.0123456789abcdef.items.part",
      "HeldFiles/.0123456789ABCDEF_32087.items.part",
      "HeldFiles/.0123456789abcdef_32087.items.part.keep",
      "HeldFiles/.notes.part",
      "SweptFiles/.0123456789abcdef_32087.items.part",
      "SweptFiles/.0123456789abcdef.items.1.part",
      "32087/.backedup.items.part",
      "32087/.collecttot1_32087.txf.part",
      "SweptFiles/.collecttot1.txf.part",
      ".collecttot1.txf.part",
      ".0123456789abcdef.items.part"};
  for (const std::string& name : leftovers) std::ofstream(results + name) << "/half/a/list\n";
  for (const std::string& name : others) std::ofstream(results + name) << "/a/list\n";
  // A job's results folder that is a link leads nowhere the start looks.
  const std::string elsewhere = Root() + "/elsewhere/";
  ASSERT_TRUE(fs::create_directories(elsewhere));
  std::ofstream(elsewhere + goneCopy) << "/a/list\n";
  fs::create_directory_symlink(elsewhere, results + "32088");

  ASSERT_GE(StartHost(), 0);
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(results + name)) << name;
  for (const std::string& name : others) {
    EXPECT_TRUE(fs::exists(results + name)) << name;
    EXPECT_EQ(Read(results + name), "/a/list\n") << name;
  }
  EXPECT_TRUE(fs::exists(elsewhere + goneCopy)) << "through a link";
}

// Hostile requests through the host: a wrong job token, a database group
// that is not a plain name, semaphore tokens that are not plain names.
TEST_F(MainRoadTest, HostileRequestsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(CreateJob(kMainRoadJob, kMainRoadToken));
  ASSERT_EQ(Backup(kMainRoadJob, kMachine, kMachine, 1, 4), 0);
  const std::map<std::string, std::string> logs = Tree(JobLogDir(kMainRoadJob));

  // A token one character off: nothing at all is recorded for the job, and
  // the job manager's command fails (the job did not complete).
  std::string offByOne = kMainRoadToken;
  offByOne.back() = 'f';
  std::vector<std::string> out = Archive(kMainRoadJob, offByOne, {}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed"));
  EXPECT_TRUE(Journal(kMainRoadJob).empty()) << ::testing::PrintToString(Journal(kMainRoadJob));

  // Another job's own command line and token in a request for this job: the
  // request is refused before either job hears of it.
  constexpr uint64_t kOther = 880;
  constexpr char kOtherToken[] = "tok-880";
  ASSERT_NO_FATAL_FAILURE(CreateJob(kOther, kOtherToken));
  const size_t otherBefore = Journal(kOther).size();
  out = Archive(kMainRoadJob, kOtherToken, {"--command-job", std::to_string(kOther)}, 1);
  EXPECT_TRUE(HasLine(out, "archive completed")) << ::testing::PrintToString(out);
  EXPECT_TRUE(Journal(kMainRoadJob).empty()) << ::testing::PrintToString(Journal(kMainRoadJob));
  EXPECT_EQ(Journal(kOther).size(), otherBefore) << ::testing::PrintToString(Journal(kOther));

  for (const char* group : {"../x", "bs/../x"}) {
    const size_t before = Journal(kMainRoadJob).size();
    out = Archive(kMainRoadJob, kMainRoadToken, {"--db-group", group}, 1);
    EXPECT_TRUE(HasLine(out, "archive completed")) << group;
    EXPECT_EQ(Journal(kMainRoadJob).size(), before) << group << " recorded at the job manager";
  }
  const std::string longToken = "AIcompletedEvent_hostile" + std::string(284, 'z');
  for (const std::string& token : {std::string("AIcompletedEvent_hostile/../../x"), longToken,
                                   std::string("AIcompletedEvent_hostile*x")}) {
    out = Archive(kMainRoadJob, "not-the-token", {"--semaphore-token", token});
    EXPECT_TRUE(HasLine(out, "archive submit status 0"));
  }
  EXPECT_TRUE(LogArchives(kMainRoadJob).empty()) << "something went to media";
  EXPECT_EQ(Tree(JobLogDir(kMainRoadJob)), logs) << "the job's logs changed";
  // The last jobs ran without a semaphore to wait on: their end shows in the
  // host's log, after which nothing may be left in /dev/shm.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::string text;
        for (const auto& [name, content] : Tree(MachineDir() + "/logs")) text += content;
        size_t n = 0;
        for (size_t at = text.find("Error while releasing semaphore("); at != std::string::npos;
             at = text.find("Error while releasing semaphore(", at + 1))
          ++n;
        return n >= 3;
      },
      kGuard, "the ends of the jobs with hostile semaphore tokens",
      std::chrono::milliseconds(20)));
  EXPECT_TRUE(ShmNames("AIcompletedEvent_hostile").empty());
}

}  // namespace
}  // namespace archivejobtest
