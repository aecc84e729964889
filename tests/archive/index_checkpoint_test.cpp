// The database lock exchanges, the index-database checkpoint and the order
// of the index operations, against a scripted index server on the manual
// clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "foundation/directory.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "archive_requests.h"
#include "index_ops_fixture.h"
#include "testsupport/wait_until.h"
#include "indexutils/db_to_idx_srvr_session_cache.h"
#include "indexutils/index_dir_manager.h"
#include "messages/catalogue.h"
#include "network/tx_network.h"

namespace archivetest {

namespace {

constexpr uint32_t kParamTag = JobManager::ArchiveIndexParam::kTag;
// Lock and unlock requests carry this same tag, so a list of tags can't tell them apart. The tests
// look at field 13 instead: 1 in a lock, 0 in an unlock.
constexpr uint32_t kLockTag = Indexing::LockIdxDBReq::kTag;

// Adds the on-disk side of a checkpoint to the index server and manual clock of the base fixture.
// Tests script the server's answers and call Configure before Backup, then read the outcome from
// the store, the requests and the folders.
class IndexCheckpointTest : public IndexOpsTest {
 protected:
  void SetUp() override {
    IndexOpsTest::SetUp();
    std::string indexDir;
    ASSERT_FALSE(I2::IndexDirManager::Instance()->GetIndexDir("", 1, indexDir).IsError());
    // Only the path is worked out here, as backup set "bs" and then database "db" under the index
    // folder of engine type 1. The folder doesn't exist until MakeDatabase runs, and the
    // failed-copy tests depend on that.
    dbPath_ = indexDir + "/bs/db";
  }

  // The database folder: two files, one a level down, and a link out.
  void MakeDatabase() {
    ASSERT_FALSE(CZuDirectory::Create(dbPath_ + "/sub", true).IsError());
    std::ofstream(dbPath_ + "/a.idx") << "first";
    std::ofstream(dbPath_ + "/sub/b.idx") << "second";
    std::ofstream(Root() + "/outside") << "not the database's";
    // The link's target exists, so a copy that followed links would show up as a third item.
    // symlink fails if the name is already there, so a test that builds the database twice must
    // remove the folder in between.
    ASSERT_EQ(::symlink((Root() + "/outside").c_str(), (dbPath_ + "/link").c_str()), 0);
  }

  // Replaces the settings the base fixture gave the archiver, so it has to run before Backup. The
  // job and token stay the same; what changes is that the index backup is switched on.
  void Configure(bool updateTime, bool useDatabaseName = true) {
    I2::Archiver::IndexOperationSettings settings;
    settings.commandLine = CommandLine(kJob, kToken);
    settings.indexBackup = true;
    settings.updateLastCheckpointTime = updateTime;
    settings.useDatabaseName = useDatabaseName;
    archiver_.ConfigureIndexOperations(settings);
  }

  // The checkpoint runs on RunStep's worker thread while the calling thread steps the clock.
  // Capturing the request by reference works because RunStep joins the worker before it returns.
  CZuError Backup(JobManager::ArchiveIndexParam& request) {
    return RunStep([&] { return archiver_.DoIndexBackup(request); });
  }

  // The items of the job's last closed checkpoint archive file.
  std::vector<std::string> CheckpointItems() {
    std::vector<SiteArchiveFile> files;
    EXPECT_FALSE(store_->ListJobArchiveFiles(kJob, files).IsError());
    std::vector<std::string> paths;
    for (const SiteArchiveFile& file : files) {
      // Archive files of other names or not yet closed are passed over, so a copy that stopped
      // midway gives an empty list here.
      if (file.name != "IdxCheckPoint_bs:db" || file.state != "closed") continue;
      std::vector<SiteArchiveItem> items;
      EXPECT_FALSE(store_->ListArchiveItems(file.afileId, items).IsError());
      // Starting afresh for each matching file keeps just the last one's items. Two checkpoints of
      // the same job with two files each therefore give two paths, not four.
      paths.clear();
      for (const SiteArchiveItem& item : items) paths.push_back(item.path);
    }
    return paths;
  }

  // Returns whether the store has a record for this checkpoint name; the time goes to the out
  // parameter and means something only when the result is true.
  bool CheckpointRecorded(int64_t& seconds) {
    bool found = false;
    EXPECT_FALSE(store_->GetCheckpointDetail("IdxCheckPoint_bs:db", found, seconds).IsError());
    return found;
  }

  // The checkpoint's temporary folder of the job.
  std::string CheckpointTempDir() {
    std::string temp;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetVelmorTemp("", temp).IsError());
    return temp + "/_IndexCheckPoint_" + std::to_string(kJob);
  }

  std::string dbPath_;
};

// One lock exchange on a session of the cache.
TEST_F(IndexCheckpointTest, LockAnswers) {
  struct Case {
    const char* name;
    std::vector<WQMessageBase> answers;
    // For a granted lock the later text search passes trivially, since an empty string is found in
    // any string. It is the comparison with IsError that decides that case.
    const char* text;  // "": granted
  };
  const Case cases[] = {
      {"granted", {LockAnswer(1)}, ""},
      {"refused with a reason", {LockAnswer(0, "busy")},
       "Lock not granted for DB [db]. Reason [busy]"},
      {"an acknowledgement", {AckAnswer()}, "Lock not granted for DB [db]. Received response [335544423]"},
      {"no answer", {}, "Lock not granted for DB [db]. Received response [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing scripted the server stays silent, and the exchange can end only by running out
    // its time on the manual clock.
    if (!c.answers.empty()) server_.Then(c.answers);
    auto* cache = I2::Utils::DbToIdxSrvrSessionCache::Instance();
    CTxNetwork* session = nullptr;
    std::string serverName;
    ASSERT_FALSE(cache->GetSession("bs:db", 1, ClientName(), session, serverName).IsError());
    JobManager::ArchiveIndexParam request = JobRequest();
    // The clock runs on from case to case, so the silent case's wait is measured from here and not
    // from the fixture's start.
    const int64_t begin = Elapsed();
    // RunStep moves the clock by this step each time the operation has read it again. At 60
    // seconds a step, the hour passes in about 60 steps instead of 3600.
    CZuError err = RunStep([&] { return archiver_.SendLockDBReq(request, session); },
                           std::chrono::seconds(60));
    // All cases use the same cache and the same database key. Ending the connection before the
    // session goes back keeps a leftover of this exchange out of the next case.
    session->AbortConnection();
    ASSERT_FALSE(cache->ReleaseSession(serverName, session).IsError());
    EXPECT_EQ(err.IsError(), c.text[0] != '\0') << err.AsString();
    EXPECT_NE(err.AsString().find(c.text), std::string::npos) << err.AsString();
    if (c.answers.empty()) {
      EXPECT_EQ(FXErrorUtil::GetErrNo(err), 13);
      EXPECT_GE(Elapsed() - begin, 3600);
    }
    // The server keeps the requests of all cases, so the last one belongs to the case just run.
    const WQMessageBase lock = server_.Requests().back().message;
    EXPECT_EQ(lock.getint64(13, kLockTag, 0x962ee9), 1);
    EXPECT_EQ(lock.getint64(16, kLockTag, WQFieldNameHash("archiveLock")), 1);
    EXPECT_EQ(lock.getstring(3, 9, kLockTag, 0x2e8c29), "db");
  }
}

// The hour-long wait for the lock's answer asks quit every second.
TEST_F(IndexCheckpointTest, TheWaitForTheLockEndsAtQuit) {
  auto* cache = I2::Utils::DbToIdxSrvrSessionCache::Instance();
  CTxNetwork* session = nullptr;
  std::string serverName;
  ASSERT_FALSE(cache->GetSession("bs:db", 1, ClientName(), session, serverName).IsError());
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = RunStep([&] { return archiver_.SendLockDBReq(request, session); },
                         std::chrono::seconds(1), [&] {
                           // RunStep calls this on the polling thread before it considers a step,
                           // while the worker is still in its receive. With steps of one second,
                           // quit is set once 100 seconds have gone by.
                           if (Elapsed() >= 100) quit_ = true;
                         });
  session->AbortConnection();
  ASSERT_FALSE(cache->ReleaseSession(serverName, session).IsError());
  ASSERT_TRUE(err.IsError());
  // Quit comes at about 100 seconds, so 600 leaves ample slack and is still far below the 3600 a
  // wait blind to quit would take.
  EXPECT_LT(Elapsed(), 600) << "not the hour of a single receive";
}

TEST_F(IndexCheckpointTest, TheUnlockCarriesNoField7AndTakesAnyAnswer) {
  server_.Then({AckAnswer()});
  auto* cache = I2::Utils::DbToIdxSrvrSessionCache::Instance();
  CTxNetwork* session = nullptr;
  std::string serverName;
  ASSERT_FALSE(cache->GetSession("bs:db", 1, ClientName(), session, serverName).IsError());
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = RunStep([&] { return archiver_.SendUnLockDBReq(request, session); });
  ASSERT_FALSE(cache->ReleaseSession(serverName, session).IsError());
  EXPECT_FALSE(err.IsError()) << err.AsString();
  WQMessageBase unlock = server_.Requests().back().message;
  EXPECT_EQ(unlock.getint64(13, kLockTag, 0x962ee9), 0);
  // The value 0 alone doesn't show that the field was sent, so its presence is checked as well.
  EXPECT_TRUE(unlock.isSet(4, kLockTag, 0x962ee9));
  EXPECT_FALSE(unlock.isSet(7, kLockTag, WQFieldNameHash("archiveLock")));
}

// A granted lock: the database's regular files go to "IdxCheckPoint_bs:db"
// (no link), the unlock follows, and with -updateLastCheckpointTime the
// database's properties and the central server hold the checkpoint.
TEST_F(IndexCheckpointTest, AGrantedLockBacksTheDatabaseUpAndRecordsTheCheckpoint) {
  // The order matters: the store outlives a pass, so a checkpoint recorded by a first pass with
  // true would still be found in the pass that expects none.
  for (bool updateTime : {false, true}) {
    SCOPED_TRACE(updateTime);
    MakeDatabase();
    Configure(updateTime);
    // Each Then call holds the answers to one request: this one is for the lock, the next for the
    // unlock.
    server_.Then({LockAnswer(1)});
    server_.Then({AckAnswer()});
    // Requests add up over the passes. The first starts at 0 and the second at 2, so the lock is
    // at index before and the unlock right after it.
    const size_t before = server_.Requests().size();
    JobManager::ArchiveIndexParam request = JobRequest();
    CZuError err = Backup(request);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(CheckpointItems(), (std::vector<std::string>{"IdxDb/1/bs/db/a.idx",
                                                           "IdxDb/1/bs/db/sub/b.idx"}));
    const std::vector<ScriptedIndexServer::Request> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].message.getint64(13, kLockTag, 0x962ee9), 1);
    EXPECT_EQ(requests[before + 1].message.getint64(13, kLockTag, 0x962ee9), 0);
    int64_t seconds = 0;
    EXPECT_EQ(CheckpointRecorded(seconds), updateTime);
    std::ifstream props(dbPath_ + "/.dbInfo");
    EXPECT_EQ(props.good(), updateTime);
    if (updateTime) {
      std::stringstream text;
      text << props.rdbuf();
      EXPECT_NE(text.str().find("checkpointName=\"bs:db\""), std::string::npos) << text.str();
    }
    // Clears the link and the properties file too. Without this the second pass would fail at
    // creating the link again.
    ASSERT_FALSE(CZuDirectory::Remove(dbPath_, true, false).IsError());
    EXPECT_FALSE(CZuPath::Exists(CheckpointTempDir())) << "the checkpoint's file list stayed";
  }
}

// Shutdown while the database is locked: the copy stops before its next
// file, the unlock follows at once, nothing is recorded and the file list
// goes with the job.
TEST_F(IndexCheckpointTest, AShutdownEndsTheCopyBetweenFilesAndUnlocks) {
  // The quit flag is set while the first file is opened (from its folder's
  // descriptor, as every item is).
  struct QuitOnFirstFile : FXPosixOs {
    std::atomic<bool>* quit = nullptr;
    int Openat(int dirFd, const char* name, int flags, mode_t mode) override {
      // The flag is raised inside the open, which then goes ahead as usual. The first file is thus
      // already under way when the shutdown comes, and sub/b.idx is still to be copied.
      if (std::string(name) == "a.idx") quit->store(true);
      return FXPosixOs::Openat(dirFd, name, flags, mode);
    }
  } os;
  os.quit = &quit_;
  MakeDatabase();
  Configure(false);
  server_.Then({LockAnswer(1)});
  server_.Then({AckAnswer()});
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err;
  {
    // The replaced calls are limited to this block, so the checks below run on the normal ones.
    // The os object is declared outside and outlives the override.
    FXOsOverride override(os);
    err = Backup(request);
  }
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1018);
  // The job leaves without waiting for the unlock's answer once quit is set,
  // so the server may still be taking the request in.
  (void)testsupport::WaitUntil([&] { return server_.Requests().size() >= 2; },
                               testsupport::kWaitGuard, "the unlock request");
  ASSERT_EQ(server_.Requests().size(), 2u) << "no unlock after the copy stopped";
  EXPECT_EQ(server_.Requests()[1].message.getint64(13, kLockTag, 0x962ee9), 0);
  EXPECT_TRUE(CheckpointItems().empty()) << "the copy went on after the shutdown";
  EXPECT_FALSE(CZuPath::Exists(CheckpointTempDir()));
}

TEST_F(IndexCheckpointTest, ARefusedLockEndsTheCheckpointWithoutAnUnlock) {
  // The folder is complete and recording is switched on, so an empty item list and a missing
  // record can come only from the refusal.
  MakeDatabase();
  Configure(true);
  server_.Then({LockAnswer(0, "busy")});
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = Backup(request);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1018);
  EXPECT_NE(err.AsString().find("Lock not granted to backup the index database [db]"),
            std::string::npos);
  EXPECT_NE(err.AsString().find("Reason [busy]"), std::string::npos) << err.AsString();
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_TRUE(CheckpointItems().empty());
  int64_t seconds = 0;
  EXPECT_FALSE(CheckpointRecorded(seconds));
}

// The copy fails (no database folder): the unlock is still sent, nothing is
// recorded, and the checkpoint fails as a whole.
TEST_F(IndexCheckpointTest, AFailedCopyStillUnlocksAndRecordsNothing) {
  Configure(true);
  server_.Then({LockAnswer(1)});
  server_.Then({AckAnswer()});
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = Backup(request);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1018);
  EXPECT_NE(err.AsString().find("Index Backup did not complete Successfully"), std::string::npos);
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[1].message.getint64(13, kLockTag, 0x962ee9), 0);
  int64_t seconds = 0;
  EXPECT_FALSE(CheckpointRecorded(seconds));
  EXPECT_NE(ArchiveLog().find("Unable to checkpoint db [db]."), std::string::npos);
}

// Database names that could leave their folder are refused before any
// session is asked for.
TEST_F(IndexCheckpointTest, HostileDatabaseNamesAreRefusedBeforeTheLock) {
  Configure(true);
  for (const char* name : {"..", "../x", "a/b", "/etc", ""}) {
    SCOPED_TRACE(name);
    JobManager::ArchiveIndexParam request = JobRequest();
    // Overwrites the "db" that JobRequest put in field 14, so it must come after that call. The
    // empty name is refused with the same error as the paths.
    request.setstring(14, 23, name, kParamTag, 0xa7102a);
    CZuError err = Backup(request);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  }
  EXPECT_EQ(server_.SessionCount(), 0u);
  EXPECT_TRUE(server_.Requests().empty());
}

// Without useDatabaseName the session is the database group's, while the
// lock and the copy still name request field 14.
TEST_F(IndexCheckpointTest, TheGroupKeysTheSessionWithoutUseDatabaseName) {
  MakeDatabase();
  // The session is now looked up under the name "bs". The base fixture assigns an index server to
  // that name as well as to "db", which this lookup needs.
  Configure(false, false);
  server_.Then({LockAnswer(1)});
  server_.Then({AckAnswer()});
  JobManager::ArchiveIndexParam request = JobRequest();
  CZuError err = Backup(request);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(server_.Requests().front().message.getstring(3, 9, kLockTag, 0x2e8c29), "db");
  EXPECT_EQ(CheckpointItems().size(), 2u);
}

// A restarted job whose logs are on media runs only the index operations:
// the wait, then the checkpoint under the lock, and reports a complete job.
TEST_F(IndexCheckpointTest, ARestartedJobRunsTheWaitAndTheCheckpoint) {
  constexpr long long kRestarted = 881;
  CreateJob(kRestarted, kToken);
  MakeDatabase();
  SetIndexing("WAIT_FOR_PLAYBACK", "1");
  SetRegistry("CentralServer", "HostName", "cs");
  // The first browse request gets two answers and the second gets one, so four Then calls match
  // the four requests expected below.
  server_.Then({BrowseAnswer(3, 10, "not yet"), BrowseAnswer(5)});
  server_.Then({BrowseAnswer(5)});
  server_.Then({LockAnswer(1)});
  server_.Then({AckAnswer()});
  JobManager::ArchiveIndexParam request = Request(
      kRestarted, CommandLine(kRestarted, kToken) + " -wfi -doIndexBackup -updateLastCheckpointTime");
  request.setstring(14, 23, "db", kParamTag, 0xa7102a);
  AddIndexServer(request, ClientName(), {1});
  SetJobRecord(request, {41}, 1699990000);
  SetIndexing("WAIT_FOR_PLAYBACK_PERIOD_IN_MINS", "10");
  // A separate archiver that ConfigureIndexOperations was not called on: the wait and the
  // checkpoint are asked for by the switches in the request's command line.
  I2::Archiver job;
  ASSERT_FALSE(job.Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
  CZuError err = RunStep([&] { return job.DoArchive(request); });
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(server_.Tags(), (std::vector<uint32_t>{databrowse::BrowseRequest::kTag,
                                                   databrowse::BrowseRequest::kTag, kLockTag,
                                                   kLockTag}));
  // Seconds on the manual clock between the first browse request and the second.
  EXPECT_EQ(Gaps().front(), 20);
  const std::vector<std::string> journal = Journal(kRestarted);
  EXPECT_NE(std::find(journal.begin(), journal.end(), "status status=1 for=1 restart-phase=0 value=0"),
            journal.end())
      << ::testing::PrintToString(journal);
  int64_t seconds = 0;
  EXPECT_TRUE(CheckpointRecorded(seconds));
  std::vector<SiteArchiveFile> files;
  ASSERT_FALSE(store_->ListJobArchiveFiles(kRestarted, files).IsError());
  ASSERT_EQ(files.size(), 1u) << "only the checkpoint's archive file";
  EXPECT_EQ(files[0].name, "IdxCheckPoint_bs:db");
  EXPECT_EQ(files[0].state, "closed");
}

class IndexOperationsOrderTest : public IndexOpsTest {
 protected:
  CZuError Operations(bool wait, bool validate, bool backup) {
    I2::Archiver::IndexOperationSettings settings;
    settings.commandLine = CommandLine(kJob, kToken);
    settings.dataValidation = validate;
    // Hard commit follows the validation flag, so one true flag means two requests when the
    // validation succeeds. The wait isn't a setting here but an argument of DoIndexOperations.
    settings.hardCommit = validate;
    settings.indexBackup = backup;
    settings.useDatabaseName = true;
    archiver_.ConfigureIndexOperations(settings);
    JobManager::ArchiveIndexParam request = JobRequest();
    Indexing::IndexingBackupRestartInformation restart;
    return RunStep([&] {
      return archiver_.DoIndexOperations(request, restart, 12, kJob, 0x40, 99, wait, kJob);
    });
  }
};

// The steps run in their order; the first failure ends the sequence, and
// only a failed checkpoint raises 0x0E000135 naming the client.
TEST_F(IndexOperationsOrderTest, StepsRunInOrderAndTheFirstFailureEndsThem) {
  struct Case {
    const char* name;
    bool wait, validate, backup;
    // One inner list per request the case should send. An unused list would stay in the script and
    // answer the next case's request.
    std::vector<std::vector<WQMessageBase>> runs;
    std::vector<uint32_t> tags;
    int errNo;
    size_t backupCauses;
  };
  const uint32_t browse = databrowse::BrowseRequest::kTag;
  const uint32_t validation = Indexing::DataValidationReq::kTag;
  const uint32_t commit = Indexing::HardCommitReq::kTag;
  const Case cases[] = {
      {"everything off", false, false, false, {}, {}, 0, 0},
      {"everything on, no database folder to copy", true, true, true,
       {{BrowseAnswer(5)}, {ValidationAnswer(0)}, {CommitAnswer(0)}, {LockAnswer(1)}, {AckAnswer()}},
       {browse, validation, commit, kLockTag, kLockTag}, 1018, 1},
      {"the wait fails", true, true, true, {{AckAnswer()}}, {browse}, 22, 0},
      {"the validation fails", false, true, true, {{ValidationAnswer(1014, "x")}}, {validation},
       1014, 0},
      {"the lock is refused", false, false, true, {{LockAnswer(0, "busy")}}, {kLockTag}, 1018, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<WQMessageBase>& run : c.runs) server_.Then(run);
    // Requests and journal lines pile up over the cases, so both are compared with their state
    // before the run. The second case sends five requests; the third therefore starts at 5 and has
    // those five tags cut off.
    const size_t before = server_.Requests().size();
    const size_t causes = PendingCauses(kJob, "0x0E000135");
    CZuError err = Operations(c.wait, c.validate, c.backup);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), c.errNo) << err.AsString();
    std::vector<uint32_t> tags = server_.Tags();
    tags.erase(tags.begin(), tags.begin() + static_cast<long>(before));
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(PendingCauses(kJob, "0x0E000135") - causes, c.backupCauses);
  }
  // Read after all cases have run, so the line may come from either of the two whose checkpoint
  // failed.
  const std::vector<std::string> journal = Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(),
                      "pending-cause code=0x0E000135 type=2 params=[client1]"),
            journal.end());
}

}  // namespace

}  // namespace archivetest
