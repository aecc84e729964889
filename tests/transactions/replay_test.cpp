// Replays of a database's stored transactions from an id, the restore of
// missing folders from media on the way, and the seeding of a database new
// to this machine. The live logs lie in the machine's index cache, so that
// the media library can restore into them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/restore_files.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/wait_until.h"
#include "transactions/live_update_fields.h"
#include "transactions_fixture.h"

namespace transactions_test {
namespace {

namespace fs = std::filesystem;
const App::IdxDbEngineType kEngine = static_cast<App::IdxDbEngineType>(1);

class ReplayTest : public TransactionsFixture {
 protected:
  std::string ChooseLiveRoot() override {
    EXPECT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 0).IsError());
    std::string dir;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetLiveLogsDir(ClientName(), dir).IsError());
    return dir;
  }
  void TearDown() override {
    TXRestoreFiles::FailStepForTests("", 0);
    EXPECT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 0).IsError());
    TransactionsFixture::TearDown();
  }

  // Transactions 1..last stored in folders of ten (1, 11, 21, ...) and an
  // empty current folder last + 1, as rollovers at every tenth id leave
  // them, with the properties.
  void Store(const std::string& db, int64_t last, const std::string& bs = "bs") {
    for (int64_t folder = 1; folder <= last; folder += 10)
      MakeFolder(folder, folder, std::min(folder + 9, last), bs, db);
    MakeFolder(last + 1, 0, 0, bs, db);
    WriteProps(db, last + 1, last, bs);
  }
  void WriteProps(const std::string& db, int64_t folder, int64_t last, const std::string& bs = "bs") {
    Indexing::LiveLogsProps props;
    I2::tx::SetPropsFolderId(props, folder);
    I2::tx::SetPropsLastId(props, last);
    std::string text;
    ASSERT_EQ(props.serialize(text, false), 0);
    std::ofstream(DbDir(bs, db) + "/.liveLogProps") << text;
  }

  // Archives the given folders of a database into one closed archive file
  // recorded as holding its live logs; the archive file's id.
  uint64_t PutOnMedia(const std::string& db, const std::vector<int64_t>& folders,
                      const std::string& bs = "bs") {
    TXArchive archive(nullptr, false, nullptr);
    archive.SetDataType(9);
    archive.SetAppID(12);
    archive.SetArchiveFileName("LiveLogs");
    ArchFileOffsets offsets;
    EXPECT_EQ(archive.AllocateArchiveFileId(0, offsets), 0);
    for (int64_t folder : folders)
      EXPECT_EQ(archive.AddItem(DbDir(bs, db) + "/" + std::to_string(folder) + "/transactions.al"), 0);
    EXPECT_EQ(archive.CloseArchiveFile(), 0);
    std::shared_ptr<SiteStore> store;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    EXPECT_FALSE(store->AddLiveLogsArchiveFile(bs, db, archive.GetArchiveFileId(), 100).IsError());
    return archive.GetArchiveFileId();
  }
  void Remove(const std::string& db, int64_t folder, const std::string& bs = "bs") {
    fs::remove_all(DbDir(bs, db) + "/" + std::to_string(folder));
  }

  std::string Replay(const std::string& db, int64_t from) {
    CZuError err = mgr_->PushTransactionsForDb(I2::db_id_t("bs", db), from, 0, kEngine);
    return err.IsError() ? err.AsString(kErrorFormatShort) : "ok";
  }

  static std::vector<std::string> Ids(const std::string& db, int64_t first, int64_t last) {
    std::vector<std::string> ids;
    for (int64_t id = first; id <= last; ++id) ids.push_back("bs:" + db + "#" + std::to_string(id));
    ids.push_back("bs:" + db + " up-to-date");
    return ids;
  }

  std::vector<SiteJobEntry> Journal() {
    std::shared_ptr<SiteStore> store;
    std::vector<SiteJobEntry> entries;
    EXPECT_FALSE(SiteStore::Shared(store).IsError());
    EXPECT_FALSE(store->ListJobEntries(0, entries).IsError());
    return entries;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
};

TEST_F(ReplayTest, AReplayFromAnIdDeliversTheRestOneByOneThenUpToDate) {
  const struct {
    const char* db;
    int64_t from;
    std::vector<int64_t> onMediaOnly;  // folders put on media and removed here
    bool removeWithoutMedia;           // folder 11 removed, nothing on media
    std::string wantResult;
    std::vector<std::string> (*want)(const std::string&);
  } cases[] = {
      {"all", 1, {}, false, "ok", [](const std::string& db) { return Ids(db, 1, 50); }},
      {"last", 50, {}, false, "ok", [](const std::string& db) { return Ids(db, 50, 50); }},
      {"above", 51, {}, false, "ok", [](const std::string& db) { return Ids(db, 51, 50); }},
      {"fromzero", 0, {}, false, "ok", [](const std::string& db) { return Ids(db, 1, 50); }},
      // Folder 11 comes back from media before anything is sent.
      {"media", 15, {11}, false, "ok", [](const std::string& db) { return Ids(db, 15, 50); }},
      // Folder 11 gone, not on media: the replay goes on past it.
      {"gone", 15, {}, true, "ok", [](const std::string& db) { return Ids(db, 21, 50); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    ClearSent();
    Store(c.db, 50);
    if (!c.onMediaOnly.empty()) PutOnMedia(c.db, c.onMediaOnly);
    for (int64_t folder : c.onMediaOnly) Remove(c.db, folder);
    if (c.removeWithoutMedia) Remove(c.db, 11);
    const std::string result = Replay(c.db, c.from);
    EXPECT_NE(result.find(c.wantResult), std::string::npos) << result;
    EXPECT_EQ(CompleteAll(c.db), c.want(c.db));
  }
  // The restored folder is back whole and owner-only.
  EXPECT_EQ(IdsInFolder(11, "bs", "media"),
            (std::vector<int64_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(Mode(DbDir("bs", "media") + "/11/transactions.al"), 0600u);
}

TEST_F(ReplayTest, AReplayTakesTheDeliveryOverSoOneIsInFlight) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Add(), i + 1);
  Complete(1);
  Complete(2);
  ASSERT_EQ(mgr_->InFlight(I2::db_id_t("bs", "db")), 3);
  ClearSent();
  EXPECT_EQ(Replay("db", 1), "ok");
  EXPECT_EQ(mgr_->InFlight(I2::db_id_t("bs", "db")), 1);
  // A late completion of what was in flight before counts for nothing.
  Complete(3);
  EXPECT_EQ(Sent(), std::vector<std::string>{"bs:db#1"});
  EXPECT_EQ(CompleteAll("db"), Ids("db", 1, 3));
  // A new transaction after it goes on from there, alone in flight.
  ClearSent();
  EXPECT_EQ(Add(), 4);
  EXPECT_EQ(Sent(), std::vector<std::string>{"bs:db#4"});
}

TEST_F(ReplayTest, QueuedReplaysOfOneDatabaseRunOneAfterTheOther) {
  Store("db", 5);
  ASSERT_FALSE(mgr_->PushTransactionsForDbAsync(I2::db_id_t("bs", "db"), 6, 0, kEngine).IsError());
  ASSERT_FALSE(mgr_->PushTransactionsForDbAsync(I2::db_id_t("bs", "db"), 5, 0, kEngine).IsError());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent().size() >= 2; }, testsupport::kWaitGuard,
                                     "both replays to send"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"bs:db up-to-date", "bs:db#5"}));
  // Names that would leave the live-logs folder queue nothing.
  ClearSent();
  for (const char* bad : {"..", "a/b"})
    EXPECT_NE(Replay(bad, 1), "ok") << bad;
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(fs::exists(LiveRoot() + "/bs/a"));
}

TEST_F(ReplayTest, RestoreStepsAndTheirFailures) {
  const struct {
    const char* db;
    int archiveFiles;           // each holding one of folders 11, 21, 31
    const char* failStep;       // injected failure of the restore library
    int failAt;                 // at that call
    const char* wantError;      // in the load's error ("" none)
    const char* wantJournal;    // the restore job's entries
    int recordedFrom;           // first archive file recorded as not restored (-1: none)
    std::vector<int64_t> back;  // folders restored
  } cases[] = {
      {"none", 0, "", 0, "", "", -1, {}},
      {"three", 3, "", 0, "", "register finished", -1, {11, 21, 31}},
      {"second", 3, "restoreAllFiles", 2, "TXRestoreFiles::restoreAllFiles() failed ",
       "register restore-afiles", 1, {11}},
      {"wait", 3, "waitForCompletion", 1, "TXRestoreFiles::waitForCompletion() failed ",
       "register restore-afiles", 0, {11}},
      {"params", 1, "setRestoreParameters", 1, "TXRestoreFiles::setRestoreParameters() failed ",
       "register", -1, {}},
      {"init", 1, "init", 1, "TXRestoreFiles::init() failed", "", -1, {}},
      {"finalize", 1, "finalize", 1, "TXRestoreFiles::finalize() failed ", "register", -1, {11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    Store(c.db, 40);
    const std::vector<int64_t> folders = {11, 21, 31};
    std::vector<uint64_t> afiles;
    for (int i = 0; i < c.archiveFiles; ++i) afiles.push_back(PutOnMedia(c.db, {folders[i]}));
    for (int64_t folder : folders) Remove(c.db, folder);
    auto handler = Handler("bs", c.db);
    ASSERT_FALSE(handler->InitHandler().IsError());
    const size_t journalBefore = Journal().size();
    TXRestoreFiles::FailStepForTests(c.failStep, c.failAt);
    CZuError err = handler->LoadTransactions(2, 0);
    TXRestoreFiles::FailStepForTests("", 0);
    if (*c.wantError == '\0') {
      EXPECT_FALSE(err.IsError()) << err.AsString();
    } else {
      EXPECT_NE(err.AsString(kErrorFormatShort).find(c.wantError), std::string::npos)
          << err.AsString(kErrorFormatShort);
    }
    std::string kinds, recorded;
    const std::vector<SiteJobEntry> journal = Journal();
    for (size_t i = journalBefore; i < journal.size(); ++i) {
      kinds += (kinds.empty() ? "" : " ") + journal[i].kind;
      if (journal[i].kind == "restore-afiles") recorded = journal[i].detail;
    }
    EXPECT_EQ(kinds, c.wantJournal);
    std::string wantRecorded;
    for (int i = c.recordedFrom; i >= 0 && i < static_cast<int>(afiles.size()); ++i)
      wantRecorded += (wantRecorded.empty() ? "0:0:" : " 0:0:") + std::to_string(afiles[i]);
    EXPECT_EQ(recorded, wantRecorded);
    for (int64_t folder : folders) {
      const bool want = std::find(c.back.begin(), c.back.end(), folder) != c.back.end();
      EXPECT_EQ(fs::exists(DbDir("bs", c.db) + "/" + std::to_string(folder) + "/transactions.al"), want)
          << folder;
    }
  }
}

TEST_F(ReplayTest, ARestoreNeverReplacesAFileHereAndWritesOnlyIntoItsDatabase) {
  // Media holds an old copy of folder 1 (ids 1..5), folder 11, and folder 1
  // of another database, which is listed for this one too.
  MakeFolder(1, 1, 5, "bs", "db");
  PutOnMedia("db", {1});
  MakeFolder(1, 1, 10, "bs", "db");
  MakeFolder(11, 11, 20, "bs", "db");
  PutOnMedia("db", {11});
  MakeFolder(1, 1, 5, "bs", "other");
  const uint64_t foreign = PutOnMedia("other", {1});
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  ASSERT_FALSE(store->AddLiveLogsArchiveFile("bs", "db", foreign, 100).IsError());
  Remove("db", 11);
  Remove("other", 1);
  MakeFolder(21, 21, 25, "bs", "db");
  WriteProps("db", 21, 25);
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_FALSE(handler->LoadTransactions(1, 0).IsError());
  EXPECT_EQ(IdsInFolder(1).size(), 10u);
  EXPECT_EQ(IdsInFolder(11).size(), 10u);
  EXPECT_EQ(Mode(DbDir() + "/11/transactions.al"), 0600u);
  EXPECT_FALSE(fs::exists(DbDir("bs", "other") + "/1"));
}

TEST_F(ReplayTest, SeedingADatabaseNewToThisMachine) {
  // The backup set's own folder: ids 1..30 in folders 1, 11, 21.
  Store("bs", 30);
  updater_->committed = 30;
  updater_->known = true;
  {
    auto handler = Handler("bs", "seeded");
    ASSERT_FALSE(handler->InitHandler().IsError());
    EXPECT_EQ(handler->GetLatestTransactionId(), 30);
  }
  EXPECT_EQ(IdsInFolder(21, "bs", "seeded"), (std::vector<int64_t>{21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
  EXPECT_EQ(Mode(DbDir("bs", "seeded") + "/11/transactions.al"), 0600u);

  // Without that folder: from media, where the newest folder 21 is empty
  // (a rollover after 20); the central server lags at 5.
  Store("m", 20, "bs2");
  {
    TXArchive archive(nullptr, false, nullptr);
    archive.SetDataType(9);
    archive.SetArchiveFileName("LiveLogs");
    ArchFileOffsets offsets;
    ASSERT_EQ(archive.AllocateArchiveFileId(0, offsets), 0);
    for (int folder : {1, 11, 21})
      ASSERT_EQ(archive.AddItem(DbDir("bs2", "m") + "/" + std::to_string(folder) + "/transactions.al"), 0);
    ASSERT_EQ(archive.CloseArchiveFile(), 0);
    std::shared_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Shared(store).IsError());
    ASSERT_FALSE(store->AddLiveLogsArchiveFile("bs2", "m", archive.GetArchiveFileId(), 100).IsError());
  }
  fs::remove_all(DbDir("bs2", "m"));
  updater_->committed = 5;
  {
    auto handler = Handler("bs2", "m");
    ASSERT_FALSE(handler->InitHandler().IsError());
    EXPECT_EQ(handler->GetLatestTransactionId(), 20);
    auto req = Update("bs2", "m");
    int64_t id = 0;
    ASSERT_FALSE(handler->AddNewTransaction(*req, id).IsError());
    EXPECT_EQ(id, 21);
    EXPECT_EQ(IdsInFolder(21, "bs2", "m"), std::vector<int64_t>{21});
  }
  // Neither folder nor media: the committed id.
  updater_->committed = 500;
  {
    auto handler = Handler("bs3", "n");
    ASSERT_FALSE(handler->InitHandler().IsError());
    EXPECT_EQ(handler->GetLatestTransactionId(), 500);
    EXPECT_TRUE(fs::is_directory(DbDir("bs3", "n") + "/501"));
  }
}

TEST_F(ReplayTest, SeedingTakesTheHighestIdOnDiskOverLaggingCopiedProperties) {
  // The backup set's folder holds 1..30 while its properties say 25.
  Store("bs", 30);
  WriteProps("bs", 31, 25);
  updater_->committed = 20;
  updater_->known = true;
  auto handler = Handler("bs", "seeded");
  ASSERT_FALSE(handler->InitHandler().IsError());
  EXPECT_EQ(handler->GetLatestTransactionId(), 30);
  auto req = Update("bs", "seeded");
  int64_t id = 0;
  ASSERT_FALSE(handler->AddNewTransaction(*req, id).IsError());
  EXPECT_EQ(id, 31);
}

// Media holding an earlier release's leftover: folder 1 numbered on to 9
// past the empty folder 6 a cut rollover left; the central server lags at 5.
TEST_F(ReplayTest, SeedingFromMediaOverAnEarlierReleasesLeftoverFolderNumbersAboveEveryStoredId) {
  MakeFolder(1, 1, 9, "bs", "left");
  MakeFolder(6, 0, 0, "bs", "left");
  PutOnMedia("left", {1, 6});
  fs::remove_all(DbDir("bs", "left"));
  updater_->committed = 5;
  updater_->known = true;
  auto handler = Handler("bs", "left");
  ASSERT_FALSE(handler->InitHandler().IsError());
  EXPECT_EQ(handler->GetLatestTransactionId(), 9);
  EXPECT_FALSE(fs::exists(DbDir("bs", "left") + "/6"));
  auto req = Update("bs", "left");
  int64_t id = 0;
  ASSERT_FALSE(handler->AddNewTransaction(*req, id).IsError());
  EXPECT_EQ(id, 10);
  EXPECT_EQ(Replay("left", 5), "ok");
  EXPECT_EQ(CompleteAll("left"), Ids("left", 5, 10));
}

TEST_F(ReplayTest, AReplayWithNothingToSendLogsItsUpToDateNoticeAtTheErrorLevel) {
  const int saved = EvDebug::getDebugLevel();
  EvDebug::SetDebugLevel(-1);
  const std::string line = "No more transactions available for db [bs:db], sending up to date message";
  // On the completion road it is an ordinary line.
  ASSERT_EQ(Add(), 1);
  Complete(1);
  EXPECT_EQ(LogText().find(line), std::string::npos);
  EXPECT_EQ(Replay("db", 5), "ok");
  EXPECT_NE(LogText().find(line), std::string::npos);
  EvDebug::SetDebugLevel(saved);
}

TEST_F(ReplayTest, SeedingFollowsNoLinkOutOfTheBackupSetsFolder) {
  Store("bs", 10);
  const std::string outside = Root() + "/outside";
  fs::create_directories(outside + "/31");
  std::ofstream(outside + "/31/transactions.al") << "not ours";
  std::ofstream(outside + "/secret") << "not ours";
  fs::create_directory_symlink(outside + "/31", DbDir("bs", "bs") + "/31");
  fs::create_symlink(outside + "/secret", DbDir("bs", "bs") + "/1/secret");
  updater_->committed = 10;
  updater_->known = true;
  auto handler = Handler("bs", "seeded");
  ASSERT_FALSE(handler->InitHandler().IsError());
  EXPECT_EQ(handler->GetLatestTransactionId(), 10);
  EXPECT_FALSE(fs::exists(DbDir("bs", "seeded") + "/31"));
  EXPECT_FALSE(fs::exists(DbDir("bs", "seeded") + "/1/secret"));
}

TEST_F(ReplayTest, ASeedPastTheLimitResetsOnceAndThenNumbersFromOne) {
  // The backup set's folder holds ids up to 100001.
  MakeFolder(100001, 100001, 100001, "bs", "bs");
  WriteProps("bs", 100001, 100001);
  updater_->committed = 100001;
  updater_->known = true;
  auto handler = Handler("bs", "big");
  ASSERT_FALSE(handler->InitHandler().IsError());
  EXPECT_EQ(handler->GetLatestTransactionId(), 0);
  EXPECT_EQ(updater_->updates, std::vector<int64_t>{0});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(DbDir("bs", "big")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".liveLogProps", "1"}));
  auto req = Update("bs", "big");
  int64_t id = 0;
  ASSERT_FALSE(handler->AddNewTransaction(*req, id).IsError());
  EXPECT_EQ(id, 1);
}

// Folder 11 is gone, on no media, and nothing on disk tells of its ids:
// the delivery hands out the ids before and after it, stepping over the gap
// with a line naming it, and goes on with every new update; media is asked
// once, not at every update.
TEST_F(ReplayTest, AGapNoTraceTellsOfIsSteppedOverAndTheDeliveryGoesOn) {
  MakeFolder(1, 1, 10);
  PutOnMedia("db", {1});
  MakeFolder(21, 21, 30);
  WriteProps("db", 21, 30);
  updater_->committed = 4;
  updater_->known = true;
  auto restores = [&] {
    const std::vector<SiteJobEntry> journal = Journal();
    return std::count_if(journal.begin(), journal.end(),
                         [](const SiteJobEntry& entry) { return entry.kind == "register"; });
  };
  const auto restoresBefore = restores();
  for (int64_t id = 31; id <= 33; ++id) {
    EXPECT_EQ(Add(), id);
    CompleteAll("db");
    clock_.Advance(std::chrono::hours(1));
    mgr_->ResendOverdue();
  }
  std::vector<std::string> want = Ids("db", 5, 10);
  want.pop_back();  // no notice between 10 and 21
  for (const auto& line : {Ids("db", 21, 31), Ids("db", 32, 32), Ids("db", 33, 33)})
    want.insert(want.end(), line.begin(), line.end());
  EXPECT_EQ(Sent(), want);
  EXPECT_NE(LogLineWith({"[11]", "[20]", "[bs:db]"}), "");
  EXPECT_LE(restores() - restoresBefore, 1);
}

TEST_F(ReplayTest, LiveLogsPutOnMediaByTheSiteToolComeBack) {
  Store("db", 30);
  auto site = [&](const std::vector<std::string>& words, std::vector<std::string>& lines) {
    std::vector<std::string> argv{LM_SITE_PROGRAM, "live-logs-media", Root(), "--client", ClientName()};
    argv.insert(argv.end(), words.begin(), words.end());
    testsupport::ChildProcess child;
    std::string error;
    EXPECT_TRUE(child.Start(argv, Root() + "/site.err", error)) << error;
    int status = -1;
    EXPECT_TRUE(child.WaitForExit(status, testsupport::kWaitGuard));
    lines = child.Lines();
    return status;
  };
  std::vector<std::string> lines;
  ASSERT_EQ(site({"--backupset", "bs", "--db", "db", "11", "21"}, lines), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("live-logs-media ", 0), 0u) << lines[0];
  // Names that are no folder of a database, and folders that are no number.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--backupset", "bs", "--db", "..", "11"},
           {"--backupset", "a/b", "--db", "db", "11"},
           {"--backupset", "bs", "--db", "db", "../11"},
           {"--backupset", "bs", "--db", "db"}}) {
    EXPECT_EQ(site(bad, lines), 2) << bad[3] << " " << bad.back();
  }
  Remove("db", 11);
  Remove("db", 21);
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_FALSE(handler->LoadTransactions(5, 0).IsError());
  EXPECT_EQ(IdsInFolder(21), (std::vector<int64_t>{21, 22, 23, 24, 25, 26, 27, 28, 29, 30}));
}

}  // namespace
}  // namespace transactions_test
