// The handler of one database: its folder on disk, numbering, the central
// server's id and the reset rule, rebuilding lost properties, loading and
// handing out stored transactions, and the crash windows of an append.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "faulty_os.h"
#include "runtime/ev_debug.h"
#include "testsupport/publication_log.h"
#include "transactions/live_update_fields.h"
#include "transactions_fixture.h"

namespace transactions_test {
namespace {

class HandlerTest : public TransactionsFixture {
 protected:
  // Inits a fresh handler (a restart) and reports its last id.
  std::string InitState(const std::string& bs = "bs", const std::string& db = "db") {
    auto handler = Handler(bs, db);
    CZuError err = handler->InitHandler();
    if (err.IsError()) return err.AsString();
    return std::to_string(handler->GetLatestTransactionId());
  }

  int64_t AddTo(I2::DBTransactionHandler& handler) {
    auto req = Update(handler.Key().first, handler.Key().second);
    int64_t id = 0;
    CZuError err = handler.AddNewTransaction(*req, id);
    return err.IsError() ? -1 : id;
  }

  std::string Props(const std::string& bs = "bs", const std::string& db = "db") const {
    std::ifstream in(DbDir(bs, db) + "/.liveLogProps");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  // {folder, first id, last id}; a folder holding none has first id 0.
  using FolderIds = std::tuple<int64_t, int64_t, int64_t>;
  // A fresh database folder holding folders and properties naming
  // propsFolder and propsLast.
  void Lay(const std::vector<FolderIds>& folders, int64_t propsFolder, int64_t propsLast) {
    std::filesystem::remove_all(LiveRoot());
    std::filesystem::create_directories(DbDir());
    for (const auto& [folder, first, last] : folders) MakeFolder(folder, first, last);
    std::ofstream(DbDir() + "/.liveLogProps", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>"
        << "<Indexing_LiveLogsProps currentFolderId=\"" << propsFolder << "\" transactionId=\""
        << propsLast << "\"/>";
  }

  // What handler hands out when asked for from, then each time for the id
  // after the one it gave, until it is up to date; -1 ends it where an ask
  // failed or gave nothing.
  static std::vector<int64_t> HandedOutBy(I2::DBTransactionHandler& handler, int64_t from) {
    std::vector<int64_t> ids;
    for (int64_t want = from; ids.size() < 1000;) {
      std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
      bool upToDate = false;
      if (handler.GetTransaction(want, next, upToDate).IsError() || (next == nullptr && !upToDate)) {
        ids.push_back(-1);
        break;
      }
      if (upToDate) break;
      ids.push_back(I2::tx::TransactionId(*next));
      want = ids.back() + 1;
    }
    return ids;
  }
  // The same of a restarted handler.
  std::vector<int64_t> HandedOutFrom(int64_t from) {
    auto handler = Handler();
    if (handler->InitHandler().IsError()) return {-1};
    return HandedOutBy(*handler, from);
  }
  static std::vector<int64_t> Ids(int64_t first, int64_t last) {
    std::vector<int64_t> ids(static_cast<size_t>(last - first + 1));
    std::iota(ids.begin(), ids.end(), first);
    return ids;
  }
};

TEST_F(HandlerTest, ANewDatabaseGetsFolderOneAndNumbersFromOneWithOwnerOnlyFiles) {
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  EXPECT_TRUE(std::filesystem::is_directory(DbDir() + "/1"));
  EXPECT_EQ(IdsInFolder(1), std::vector<int64_t>{});
  EXPECT_EQ(handler->GetLatestTransactionId(), 0);
  EXPECT_EQ(AddTo(*handler), 1);
  EXPECT_EQ(AddTo(*handler), 2);
  EXPECT_EQ(IdsInFolder(1), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Mode(DbDir() + "/.liveLogProps"), 0600u);
  EXPECT_EQ(Mode(DbDir() + "/1/transactions.al"), 0600u);
  // Nothing but the folder and the properties: no temporary is left.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(DbDir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(InitState(), "2");
}

// A new database's folder and its first transaction folder each have their
// entry synced in their parent right after they are made, before the files
// published in them.
TEST_F(HandlerTest, ANewDatabasesFoldersAreSyncedInTheirParents) {
  // Seen from the backup set's folder, itself new (its parent lies outside).
  const std::string set = std::filesystem::path(DbDir()).parent_path().string();
  PublicationLog os;
  {
    FXOsOverride seam(os);
    ASSERT_FALSE(Handler()->InitHandler().IsError());
  }
  EXPECT_EQ(os.FolderSteps(set),
            (std::vector<std::string>{"mkdir .", "mkdir db", "fsync .", "mkdir db/1", "fsync db",
                                      // the folder syncs of the two files published
                                      "fsync db/1", "fsync db"}));
}

TEST_F(HandlerTest, TheCentralServersIdAndTheResetRule) {
  const struct {
    int64_t committed;
    bool known;
    int64_t localLast;  // transactions already in folder 1 (0: no folder)
    int64_t wantLast;
    bool wantReset;
  } cases[] = {
      {500, true, 0, 500, false},
      {100000, true, 0, 100000, false},
      {100001, true, 0, 0, true},
      {0, false, 100001, 0, true},
      {3, false, 10, 10, false},
      {20, false, 10, 20, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(LiveRoot());
    updater_->committed = c.committed;
    updater_->known = c.known;
    updater_->updates.clear();
    if (c.localLast > 0) {
      MakeFolder(1, c.localLast > 100 ? c.localLast - 2 : 1, c.localLast);
    }
    auto handler = Handler();
    CZuError err = handler->InitHandler();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(handler->GetLatestTransactionId(), c.wantLast) << c.committed << "/" << c.localLast;
    EXPECT_EQ(updater_->updates, c.wantReset ? std::vector<int64_t>{0} : std::vector<int64_t>{})
        << c.committed << "/" << c.localLast;
    EXPECT_EQ(AddTo(*handler), c.wantLast + 1);
    if (c.committed == 500) {
      EXPECT_EQ(IdsInFolder(501), std::vector<int64_t>{501});
    }
  }
}

TEST_F(HandlerTest, LostPropertiesAreRebuiltFromTheFolders) {
  const struct {
    const char* what;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> folders;  // folder, first, last
    int64_t wantNext;
    int64_t wantFolder;
  } cases[] = {
      {"folders 1 and 11", {{1, 1, 10}, {11, 11, 14}}, 15, 11},
      {"empty newest folder 11", {{1, 1, 10}, {11, 0, 0}}, 11, 11},
      {"no folder at all", {}, 1, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(LiveRoot());
    std::filesystem::create_directories(DbDir());
    for (const auto& [folder, first, last] : c.folders) MakeFolder(folder, first, last);
    std::filesystem::create_directories(DbDir() + "/0/junk");
    auto handler = Handler();
    ASSERT_FALSE(handler->InitHandler().IsError()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(DbDir() + "/0")) << c.what;
    EXPECT_EQ(AddTo(*handler), c.wantNext) << c.what;
    EXPECT_EQ(IdsInFolder(c.wantFolder).back(), c.wantNext) << c.what;
  }
}

TEST_F(HandlerTest, RolloverStartsANewFolderOnlyWhenTheCurrentOneHoldsTransactions) {
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  for (int i = 0; i < 10; ++i) ASSERT_GT(AddTo(*handler), 0);
  int64_t last = 0;
  ASSERT_FALSE(handler->RollOverTransactionFolder(last).IsError());
  EXPECT_EQ(last, 10);
  EXPECT_TRUE(std::filesystem::is_directory(DbDir() + "/11"));
  ASSERT_FALSE(handler->RollOverTransactionFolder(last).IsError());
  EXPECT_EQ(last, 10);
  EXPECT_FALSE(std::filesystem::exists(DbDir() + "/12"));
  EXPECT_EQ(AddTo(*handler), 11);
  EXPECT_EQ(IdsInFolder(11), std::vector<int64_t>{11});

  // Properties lost under a started handler: the rollover puts them back.
  std::filesystem::remove(DbDir() + "/.liveLogProps");
  ASSERT_FALSE(handler->RollOverTransactionFolder(last).IsError());
  EXPECT_EQ(last, 11);
  EXPECT_NE(Props().find("currentFolderId=\"12\""), std::string::npos) << Props();
}

// A rollover cut between making its folder N and putting its properties in
// place: the next start numbers on in folder N from above every id on disk,
// and the ids from N are found there when loaded again.
TEST_F(HandlerTest, ARolloverCutBeforeItsPropertiesGoesOnInItsNewFolder) {
  const struct {
    const char* what;
    int64_t propsLast;  // the properties name folder 1
    int64_t wantNext;
  } cases[] = {
      {"properties at the last id", 10, 11},
      {"properties behind the last id", 7, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay({{1, 1, 10}, {11, 0, 0}}, 1, c.propsLast);
    auto handler = Handler();
    ASSERT_FALSE(handler->InitHandler().IsError());
    ASSERT_EQ(AddTo(*handler), c.wantNext);
    ASSERT_EQ(AddTo(*handler), c.wantNext + 1);
    EXPECT_EQ(IdsInFolder(11), (std::vector<int64_t>{c.wantNext, c.wantNext + 1}));
    EXPECT_EQ(IdsInFolder(1).back(), 10);
    for (int64_t from : {c.wantNext - 3, c.wantNext, c.wantNext + 1})
      EXPECT_EQ(HandedOutFrom(from), Ids(from, c.wantNext + 1)) << from;
  }
}

// An earlier release cut in a rollover between making folder N and putting
// its properties in place numbered on in the folder its properties named,
// from N and past it, and left N empty. The next start removes N durably
// and numbers on where those ids are; every stored id is handed out once.
TEST_F(HandlerTest, AnEmptyFolderLeftByAnEarlierReleasesCutRolloverIsRemovedAndNoIdIsPassedOver) {
  const struct {
    const char* what;
    std::vector<FolderIds> folders;  // the properties name folder 1
    int64_t propsLast;
    std::vector<int64_t> removed;  // newest first
    int64_t stored;                // ids 1..stored lie in folder 1
  } cases[] = {
      {"one cut", {{1, 1, 9}, {6, 0, 0}}, 9, {6}, 9},
      {"two cuts", {{1, 1, 15}, {6, 0, 0}, {12, 0, 0}}, 15, {12, 6}, 15},
      {"properties behind their folder's ids", {{1, 1, 9}, {6, 0, 0}}, 5, {6}, 9},
  };
  const int savedLevel = EvDebug::getDebugLevel();
  EvDebug::SetDebugLevel(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(c.folders, 1, c.propsLast);
    PublicationLog os;
    auto handler = Handler();
    {
      FXOsOverride seam(os);
      ASSERT_FALSE(handler->InitHandler().IsError());
    }
    std::vector<std::string> wantSteps;
    for (int64_t folder : c.removed) {
      EXPECT_FALSE(std::filesystem::exists(DbDir() + "/" + std::to_string(folder))) << folder;
      EXPECT_NE(LogText().find("Removed the empty folder [" + std::to_string(folder) +
                               "] of db [bs:db] left by a cut rollover"),
                std::string::npos)
          << folder;
      wantSteps.insert(wantSteps.end(), {"rmdir " + std::to_string(folder), "fsync ."});
    }
    const std::vector<std::string> steps = os.FolderSteps(DbDir());
    ASSERT_GE(steps.size(), wantSteps.size());
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + wantSteps.size()), wantSteps);

    const int64_t last = c.stored + 1;
    ASSERT_EQ(AddTo(*handler), last);
    EXPECT_EQ(IdsInFolder(1), Ids(1, last));
    for (int64_t from : {int64_t{1}, c.removed.back() - 1, c.removed.back(), c.removed.back() + 1,
                         c.stored, last})
      EXPECT_EQ(HandedOutFrom(from), Ids(from, last)) << from;
  }
  EXPECT_EQ(LogText().find("is not readable on disk"), std::string::npos);
  EvDebug::SetDebugLevel(savedLevel);
}

// A site that ran the build which took an empty folder N up after such a
// cut holds N...L in an older folder and L + 1... in N (or a later one):
// a load from an id in between reads it from the older folder, never
// passing an id over for the newer folder's name.
TEST_F(HandlerTest, IdsNumberedOnInAnOlderFolderAreHandedOutBeforeThoseOfTheNewerFolder) {
  const struct {
    const char* what;
    std::vector<FolderIds> folders;
    int64_t propsFolder;
    int64_t last;
    std::vector<int64_t> froms;
  } cases[] = {
      {"folder 6 took 10 on", {{1, 1, 9}, {6, 10, 12}}, 6, 12, {1, 5, 6, 7, 8, 9, 10, 12}},
      {"an empty folder between",
       {{1, 1, 15}, {6, 0, 0}, {12, 16, 20}},
       12,
       20,
       {5, 6, 7, 11, 12, 13, 15, 16, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(c.folders, c.propsFolder, c.last);
    for (int64_t from : c.froms) EXPECT_EQ(HandedOutFrom(from), Ids(from, c.last)) << from;
    // The numbering goes on in the properties' folder.
    auto handler = Handler();
    ASSERT_FALSE(handler->InitHandler().IsError());
    ASSERT_EQ(AddTo(*handler), c.last + 1);
    EXPECT_EQ(IdsInFolder(c.propsFolder).back(), c.last + 1);
    EXPECT_EQ(HandedOutFrom(7), Ids(7, c.last + 1));
  }
}

// A rollover publishes the new folder's file and then the properties that
// name the folder durably: written, synced, renamed, their folder synced.
TEST_F(HandlerTest, ARolloverPublishesTheFolderFileAndThePropertiesDurably) {
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_GT(AddTo(*handler), 0);
  PublicationLog os;
  int64_t last = 0;
  {
    FXOsOverride seam(os);
    ASSERT_FALSE(handler->RollOverTransactionFolder(last).IsError());
  }
  EXPECT_EQ(os.StepsOf(DbDir() + "/2/transactions.al"), PublicationLog::Durable());
  EXPECT_EQ(os.StepsOf(DbDir() + "/.liveLogProps"), PublicationLog::Durable());
  // The new folder's own entry is synced before its file is published in it.
  const std::vector<std::string> folder = os.FolderSteps(DbDir());
  ASSERT_GE(folder.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(folder.begin(), folder.begin() + 3),
            (std::vector<std::string>{"mkdir 2", "fsync .", "fsync 2"}));
}

TEST_F(HandlerTest, StoredTransactionsAreHandedOutInOrderAcrossFolders) {
  std::filesystem::create_directories(DbDir());
  MakeFolder(1, 1, 10);
  MakeFolder(11, 11, 20);
  MakeFolder(21, 21, 25);
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_EQ(handler->GetLatestTransactionId(), 25);
  ASSERT_FALSE(handler->LoadTransactions(15, 0).IsError());
  handler->DropReadAhead();
  for (int64_t want = 15; want <= 25; ++want) {
    std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
    bool upToDate = false;
    ASSERT_FALSE(handler->GetTransaction(want, next, upToDate).IsError());
    ASSERT_NE(next, nullptr) << want;
    EXPECT_EQ(I2::tx::TransactionId(*next), want);
  }
  std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
  bool upToDate = false;
  ASSERT_FALSE(handler->GetTransaction(26, next, upToDate).IsError());
  EXPECT_TRUE(upToDate);
  EXPECT_EQ(next, nullptr);

  // A folder gone (and not on media): the line goes on past it, named.
  std::filesystem::remove_all(DbDir() + "/11");
  std::vector<int64_t> want = Ids(5, 10);
  for (int64_t id : Ids(21, 25)) want.push_back(id);
  EXPECT_EQ(HandedOutFrom(5), want);
  EXPECT_NE(LogText().find("Transactions [11] to [20] of db [bs:db] are not readable"), std::string::npos);
}

// A replay loads from its id and then asks for it; the delivery it
// replaces may ask for a later id in between. The replay
// still hands out its whole line: no reader's progress takes ids from
// another.
TEST_F(HandlerTest, AReplayHandsOutItsWholeLineWhateverTheDeliveryItReplacesAsksMeanwhile) {
  std::vector<FolderIds> folders;
  for (int64_t folder = 1; folder <= 51; folder += 10)
    folders.emplace_back(folder, folder, folder + 9);
  Lay(folders, 51, 60);
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_FALSE(handler->LoadTransactions(5, 0).IsError());
  std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
  bool upToDate = false;
  ASSERT_FALSE(handler->GetTransaction(50, next, upToDate).IsError());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(I2::tx::TransactionId(*next), 50);
  EXPECT_EQ(HandedOutBy(*handler, 5), Ids(5, 60));
}

// A torn end reads as damage: what came before it is readable, and the
// torn record stands for the id after them.
TEST_F(HandlerTest, ATornEndIsReadAsDamageAfterWhatCameBeforeIt) {
  std::filesystem::create_directories(DbDir());
  MakeFolder(1, 1, 5);
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  const std::string file = DbDir() + "/1/transactions.al";
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 3);
  I2::StoreIndex index;
  ASSERT_FALSE(I2::StoreIndex::Scan(DbDir(), index).IsError());
  I2::StoreIndex::Place place;
  EXPECT_EQ(index.NextReadable(1, place), 1);
  EXPECT_EQ(index.NextReadable(5, place), 0);
  ASSERT_EQ(index.Unreadable(5, 5).size(), 1u);
  EXPECT_EQ(index.Unreadable(5, 5)[0].kind, I2::StoreIndex::Kind::kDamaged);
  EXPECT_EQ(index.Highest(), 5);
  EXPECT_EQ(HandedOutFrom(1), Ids(1, 5 - 1));
}

// Half a record at the end (an append a crash cut, or a damaged length:
// the two read the same) stays and keeps its id: appends go on behind it,
// and a load steps over it with a line.
TEST_F(HandlerTest, ATornLastRecordKeepsItsIdAndAppendsGoOnBehindIt) {
  std::filesystem::create_directories(DbDir());
  MakeFolder(1, 1, 5);
  {
    auto first = Handler();
    ASSERT_FALSE(first->InitHandler().IsError());
  }
  const std::string file = DbDir() + "/1/transactions.al";
  {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << "WQOB\x40";
  }
  auto restarted = Handler();
  ASSERT_FALSE(restarted->InitHandler().IsError());
  EXPECT_EQ(AddTo(*restarted), 7);
  EXPECT_EQ(HandedOutFrom(1), (std::vector<int64_t>{1, 2, 3, 4, 5, 7}));
  EXPECT_NE(LogText().find("Transactions [6] to [6] of db [bs:db] are not readable: their records are damaged"),
            std::string::npos);
}

// A filesystem whose next reads fail with EIO.
class FlakyReadOs : public FaultyOs {
 public:
  int failReads = 0;
  ssize_t Read(int fd, void* buffer, size_t len) override {
    if (failReads > 0) {
      --failReads;
      errno = EIO;
      return -1;
    }
    return FXPosixOs::Read(fd, buffer, len);
  }
};

// The offsets of a folder file's records: magic, length, CRC, payload.
std::vector<size_t> RecordOffsets(const std::string& bytes) {
  std::vector<size_t> offsets;
  for (size_t at = 0; at + 12 <= bytes.size();) {
    offsets.push_back(at);
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(bytes[at + 4 + i])} << (8 * i);
    at += 12 + length;
  }
  return offsets;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST_F(HandlerTest, AReadErrorFailsTheInitialisationAndCutsNothing) {
  std::filesystem::create_directories(DbDir());
  MakeFolder(1, 1, 5);
  const std::string file = DbDir() + "/1/transactions.al";
  const std::string before = Slurp(file);
  {
    FlakyReadOs os;
    os.failReads = 1;
    FXOsOverride seam(os);
    auto handler = Handler();
    EXPECT_TRUE(handler->InitHandler().IsError());
    // Tried again at the next use: the read goes through now.
    ASSERT_FALSE(handler->InitHandler().IsError());
    EXPECT_EQ(handler->GetLatestTransactionId(), 5);
  }
  EXPECT_EQ(Slurp(file), before);
  auto restarted = Handler();
  ASSERT_FALSE(restarted->InitHandler().IsError());
  EXPECT_EQ(AddTo(*restarted), 6);
}

class DamagedRecordTest : public TransactionsFixture {};

TEST_F(DamagedRecordTest, ADamagedRecordInsideAFolderIsSkippedAndTheRestDelivers) {
  // Which byte of record 3 (of the header and 1..5) is spoiled.
  const struct {
    const char* what;
    size_t offset;  // into the record
    char mask;
  } cases[] = {
      {"payload", 20, 0x20},
      {"magic", 1, 0x11},
      {"length", 7, 0x7f},
      {"crc", 9, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(LiveRoot());
    std::filesystem::create_directories(DbDir());
    MakeFolder(1, 1, 5);
    const std::string file = DbDir() + "/1/transactions.al";
    std::string bytes = Slurp(file);
    const std::vector<size_t> records = RecordOffsets(bytes);
    ASSERT_EQ(records.size(), 6u);
    bytes[records[3] + c.offset] = static_cast<char>(bytes[records[3] + c.offset] ^ c.mask);
    Spit(file, bytes);
    ClearSent();
    RestartManager();
    // No id on disk is given again, and the file keeps every byte.
    EXPECT_EQ(Add(), 6);
    const std::string after = Slurp(file);
    ASSERT_GT(after.size(), bytes.size());
    EXPECT_EQ(after.compare(0, bytes.size(), bytes), 0);
    for (int64_t id : {1, 2, 4, 5, 6}) Complete(id);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"bs:db#1", "bs:db#2", "bs:db#4", "bs:db#5",
                                                "bs:db#6", "bs:db up-to-date"}));
  }
}

// A filesystem whose renames fail: the properties never reach their place.
class NoRenameOs : public FaultyOs {
 public:
  bool failRename = false;
  int Rename(const char* from, const char* to) override {
    if (failRename) {
      errno = EIO;
      return -1;
    }
    return FXPosixOs::Rename(from, to);
  }
};

TEST_F(HandlerTest, CrashWindowsOfAnAppendNeverLetAnIdBeGivenTwice) {
  NoRenameOs os;
  FXOsOverride seam(os);
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_EQ(AddTo(*handler), 1);

  // The record cannot be made durable: nothing stays (neither the record
  // nor the properties' temporary, written before the record's sync) and 2
  // is given back.
  os.fsyncErrno = EIO;
  EXPECT_EQ(AddTo(*handler), -1);
  os.fsyncErrno = 0;
  EXPECT_EQ(IdsInFolder(1), std::vector<int64_t>{1});
  for (const auto& entry : std::filesystem::directory_iterator(DbDir()))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  EXPECT_NE(Props().find("transactionId=\"1\""), std::string::npos) << Props();
  EXPECT_EQ(AddTo(*handler), 2);

  // Stored, but the properties are not: the next start takes 3 from disk.
  os.failRename = true;
  EXPECT_EQ(AddTo(*handler), 3);
  os.failRename = false;
  EXPECT_NE(Props().find("transactionId=\"2\""), std::string::npos) << Props();
  auto restarted = Handler();
  ASSERT_FALSE(restarted->InitHandler().IsError());
  EXPECT_EQ(AddTo(*restarted), 4);
  EXPECT_EQ(IdsInFolder(1), (std::vector<int64_t>{1, 2, 3, 4}));
}

// An append publishes its properties durably once its record is synced; a
// crash that took the rename back would leave the older properties, and
// the next start still numbers above the record.
TEST_F(HandlerTest, AnAppendsPropertiesArePublishedDurablyAndAStartRepairsALostRename) {
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_EQ(AddTo(*handler), 1);
  const std::string before = Props();
  PublicationLog os;
  {
    FXOsOverride seam(os);
    ASSERT_EQ(AddTo(*handler), 2);
  }
  EXPECT_EQ(os.StepsOf(DbDir() + "/.liveLogProps"), PublicationLog::Durable());
  // The rename lost in a crash.
  std::ofstream(DbDir() + "/.liveLogProps", std::ios::trunc) << before;
  auto restarted = Handler();
  ASSERT_FALSE(restarted->InitHandler().IsError());
  EXPECT_EQ(AddTo(*restarted), 3);
  EXPECT_EQ(IdsInFolder(1), (std::vector<int64_t>{1, 2, 3}));
}

// The record and the properties' temporary are synced at once, so that the
// file system can make both durable in one commit; the properties are put
// in place after both.
TEST_F(HandlerTest, AnAppendSyncsItsRecordAndItsPropertiesTogether) {
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  PublicationLog os;
  os.MeetSyncs("/transactions.al", "/..liveLogProps.");
  {
    FXOsOverride seam(os);
    ASSERT_EQ(AddTo(*handler), 1);
  }
  EXPECT_TRUE(os.SyncsMet());
  EXPECT_EQ(os.StepsOf(DbDir() + "/.liveLogProps"), PublicationLog::Durable());
}

TEST_F(HandlerTest, AFailedSyncOnEitherSideOfAnAppendKeepsTheNumberingSound) {
  struct Case {
    const char* db;
    const char* failing;          // the file whose sync fails
    int64_t added;                // what the append gives (-1: refused)
    const char* propsId;          // the last id the properties name after it
    std::vector<int64_t> stored;  // the ids in folder 1 after it
    int64_t afterRestart;         // the id a restarted handler gives next
  };
  const Case cases[] = {
      // The record is not durable: nothing of it stays, its id is given again.
      {"recordfails", "/transactions.al", -1, "1", {1}, 2},
      // The record is durable, its properties are not: the transaction
      // counts, the properties stay as they were and a restart numbers
      // above the record.
      {"propsfail", "/..liveLogProps.", 2, "1", {1, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    auto handler = Handler("bs", c.db);
    ASSERT_FALSE(handler->InitHandler().IsError());
    ASSERT_EQ(AddTo(*handler), 1);
    FaultyOs os;
    os.fsyncErrno = EIO;
    os.fsyncFailsFor = c.failing;
    {
      FXOsOverride seam(os);
      EXPECT_EQ(AddTo(*handler), c.added);
    }
    EXPECT_NE(Props("bs", c.db).find(std::string("transactionId=\"") + c.propsId + "\""),
              std::string::npos)
        << Props("bs", c.db);
    for (const auto& entry : std::filesystem::directory_iterator(DbDir("bs", c.db)))
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    EXPECT_EQ(IdsInFolder(1, "bs", c.db), c.stored);
    auto restarted = Handler("bs", c.db);
    ASSERT_FALSE(restarted->InitHandler().IsError());
    EXPECT_EQ(AddTo(*restarted), c.afterRestart);
  }
}

// A file system where fsync and ftruncate fail.
class NoCutOffOs : public FaultyOs {
 public:
  int Ftruncate(int, off_t) override {
    errno = EIO;
    return -1;
  }
};

// An append whose record can be neither synced nor cut off again leaves
// it in the file: its id is not given to the next one.
TEST_F(HandlerTest, AnAppendWhoseRecordCannotBeCutOffKeepsItsIdFromBeingGivenAgain) {
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_EQ(AddTo(*handler), 1);
  {
    NoCutOffOs os;
    os.fsyncErrno = EIO;
    FXOsOverride seam(os);
    EXPECT_EQ(AddTo(*handler), -1);
  }
  EXPECT_EQ(IdsInFolder(1), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(AddTo(*handler), 3);
  EXPECT_EQ(IdsInFolder(1), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(InitState(), "3");
}

TEST_F(HandlerTest, ATrackerBehindThePropertiesRefusesToWrite) {
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  ASSERT_EQ(AddTo(*handler), 1);
  // Properties reloaded from an older copy: the tracker has moved past them.
  {
    std::ofstream out(DbDir() + "/.liveLogProps", std::ios::trunc);
    out << "<Indexing_LiveLogsProps currentFolderId=\"1\" transactionId=\"0\"/>";
  }
  ASSERT_FALSE(handler->ReadProperties().IsError());
  CZuError err = handler->WriteProperties();
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 1001);
  EXPECT_NE(err.AsString().find("Transaction id is corrupted"), std::string::npos);
}

// The stored layouts a load meets, each handed out from the ids a
// delivery or a replay asks for.
class StoredLayoutTest : public HandlerTest {
 protected:
  std::string File(int64_t folder) const { return DbDir() + "/" + std::to_string(folder) + "/transactions.al"; }
  // Spoils the records of folder holding ids first..last (record k of a
  // folder file is its k-th after the header): zeroed, their CRC flipped,
  // or the file cut in the middle of the first of them.
  enum class Spoil { kZero, kCrc, kCut };
  void SpoilRecords(int64_t folder, size_t firstRecord, size_t lastRecord, Spoil how) {
    std::string bytes = Slurp(File(folder));
    const std::vector<size_t> at = RecordOffsets(bytes);
    ASSERT_LT(lastRecord, at.size());
    const size_t begin = at[firstRecord];
    const size_t end = lastRecord + 1 < at.size() ? at[lastRecord + 1] : bytes.size();
    if (how == Spoil::kZero) std::fill(bytes.begin() + begin, bytes.begin() + end, '\0');
    if (how == Spoil::kCrc)
      for (size_t k = firstRecord; k <= lastRecord; ++k) bytes[at[k] + 9] ^= 0x01;
    if (how == Spoil::kCut) bytes.resize(begin + (end - begin) / 2);
    Spit(File(folder), bytes);
  }
  // Puts a copy of the folder's record k, its CRC flipped, right before it:
  // an append whose cut-off failed, its id given again.
  void PutDamagedCopyBefore(int64_t folder, size_t k) {
    std::string bytes = Slurp(File(folder));
    const std::vector<size_t> at = RecordOffsets(bytes);
    std::string copy = bytes.substr(at[k], (k + 1 < at.size() ? at[k + 1] : bytes.size()) - at[k]);
    copy[9] ^= 0x01;
    bytes.insert(at[k], copy);
    Spit(File(folder), bytes);
  }
  int64_t AddOne() {
    auto handler = Handler();
    return handler->InitHandler().IsError() ? -1 : AddTo(*handler);
  }
  static std::vector<int64_t> Join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(StoredLayoutTest, DamageIsSteppedOverWithItsLineAndTheIdsAroundItAreHandedOut) {
  const struct {
    const char* what;
    std::vector<FolderIds> folders;
    int64_t propsFolder, propsLast;
    int64_t spoiled;  // the folder spoiled
    size_t firstRecord, lastRecord;
    Spoil how;
    int64_t from;
    std::vector<int64_t> handedOut;  // before one more update, which then follows them
  } cases[] = {
      {"a stretch over two records", {{1, 1, 10}}, 1, 10, 1, 5, 6, Spoil::kZero, 3,
       {3, 4, 7, 8, 9, 10}},
      {"a closed folder's last record", {{1, 1, 10}, {11, 11, 15}}, 11, 15, 1, 10, 10, Spoil::kCrc, 5,
       Join(Ids(5, 9), Ids(11, 15))},
      {"a closed folder's last record, from it", {{1, 1, 10}, {11, 11, 15}}, 11, 15, 1, 10, 10,
       Spoil::kCrc, 10, Ids(11, 15)},
      {"a closed folder's torn end", {{1, 1, 10}, {11, 11, 15}}, 11, 15, 1, 10, 10, Spoil::kCut, 5,
       Join(Ids(5, 9), Ids(11, 15))},
      {"a closed folder's last two records", {{1, 1, 10}, {11, 11, 15}}, 11, 15, 1, 9, 10, Spoil::kZero,
       5, Join(Ids(5, 8), Ids(11, 15))},
      {"the current folder's last record", {{1, 1, 10}, {11, 11, 13}}, 11, 13, 11, 3, 3, Spoil::kCrc, 9,
       Ids(9, 12)},
      {"the current folder's torn end", {{1, 1, 10}, {11, 11, 13}}, 11, 13, 11, 3, 3, Spoil::kCut, 9,
       Ids(9, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(c.folders, c.propsFolder, c.propsLast);
    SpoilRecords(c.spoiled, c.firstRecord, c.lastRecord, c.how);
    EXPECT_EQ(HandedOutFrom(c.from), c.handedOut);
    EXPECT_NE(LogText().find("are not readable"), std::string::npos);
    const int64_t next = AddOne();
    EXPECT_EQ(next, c.propsLast + 1);
    EXPECT_EQ(HandedOutFrom(c.from), Join(c.handedOut, {next}));
  }
}

TEST_F(StoredLayoutTest, AJumpToTheCentralServersIdIsAccountedForWhereverTheNumberingGoesOn) {
  const struct {
    const char* what;
    bool rollOver;  // a rollover after the jump, before the next update
  } cases[] = {{"in the same folder", false}, {"at a folder boundary", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay({{1, 1, 10}}, 1, 10);
    updater_->committed = 20;
    updater_->known = true;
    {
      auto handler = Handler();
      ASSERT_FALSE(handler->InitHandler().IsError());
      int64_t last = 0;
      if (c.rollOver) ASSERT_FALSE(handler->RollOverTransactionFolder(last).IsError());
      EXPECT_EQ(AddTo(*handler), 21);
    }
    EXPECT_EQ(IdsInFolder(c.rollOver ? 21 : 1).back(), 21);
    EXPECT_EQ(HandedOutFrom(5), Join(Ids(5, 10), {21}));
    const size_t loadFrom = LogText().size();
    EXPECT_EQ(HandedOutFrom(11), std::vector<int64_t>{21});
    EXPECT_NE(LogLineWith({"[11] to [20]", "are not readable: they were numbered elsewhere"}, loadFrom), "");
    // Recorded once, whatever the starts after it.
    EXPECT_EQ(AddOne(), 22);
    EXPECT_EQ(HandedOutFrom(1), Join(Ids(1, 10), {21, 22}));
  }
  // A database seeded at the central server's id holds nothing below it.
  std::filesystem::remove_all(DbDir());
  updater_->committed = 500;
  EXPECT_EQ(AddOne(), 501);
  EXPECT_EQ(HandedOutFrom(1), std::vector<int64_t>{501});
}

TEST_F(StoredLayoutTest, LostPropertiesOverAnEarlierReleasesLeftoverFolderNumberAboveEveryStoredId) {
  Lay({{1, 1, 9}, {6, 0, 0}}, 1, 9);
  std::filesystem::remove(DbDir() + "/.liveLogProps");
  EXPECT_EQ(AddOne(), 10);
  EXPECT_FALSE(std::filesystem::exists(DbDir() + "/6"));
  EXPECT_EQ(IdsInFolder(1), Ids(1, 10));
  EXPECT_EQ(HandedOutFrom(5), Ids(5, 10));
}

// A file system whose rmdir fails.
class NoRmdirOs : public FaultyOs {
 public:
  int Rmdir(const char*) override {
    errno = EBUSY;
    return -1;
  }
};

// A folder a rollover of a newer handler is making, without its file or in
// its first append, holds nothing for an older handler's load.
TEST_F(StoredLayoutTest, AnOlderHandlerLoadsPastAFolderARolloverIsMaking) {
  Lay({{1, 1, 10}}, 1, 10);
  {
    auto older = Handler();
    ASSERT_FALSE(older->InitHandler().IsError());
    std::filesystem::create_directories(DbDir() + "/11");
    std::unique_ptr<Indexing::IdxLiveUpdateReq> next;
    bool upToDate = false;
    ASSERT_FALSE(older->GetTransaction(5, next, upToDate).IsError());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(I2::tx::TransactionId(*next), 5);
    MakeFolder(11, 11, 11);
    SpoilRecords(11, 1, 1, Spoil::kCut);
    older->DropReadAhead();
    ASSERT_FALSE(older->GetTransaction(7, next, upToDate).IsError());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(I2::tx::TransactionId(*next), 7);
  }
}

// A folder a cut left without its file gets it, with its header, at the
// start that takes it up.
TEST_F(StoredLayoutTest, AFolderTakenUpWithoutItsFileGetsItWithItsHeader) {
  Lay({{1, 1, 10}}, 11, 10);
  std::filesystem::create_directories(DbDir() + "/11");
  EXPECT_EQ(HandedOutFrom(5), Ids(5, 10));
  EXPECT_EQ(AddOne(), 11);
  EXPECT_EQ(RecordOffsets(Slurp(File(11))).size(), 2u);
  EXPECT_EQ(HandedOutFrom(5), Ids(5, 11));
}

// A leftover folder that cannot be removed: the numbering goes on in the
// properties' folder, and the next start removes it.
TEST_F(StoredLayoutTest, ALeftoverFolderThatCannotBeRemovedStopsNoUpdate) {
  Lay({{1, 1, 9}, {6, 0, 0}}, 1, 9);
  {
    NoRmdirOs os;
    FXOsOverride seam(os);
    EXPECT_EQ(AddOne(), 10);
  }
  EXPECT_NE(LogText().find("Could not remove the empty folder [6]"), std::string::npos);
  EXPECT_EQ(IdsInFolder(1), Ids(1, 10));
  EXPECT_EQ(AddOne(), 11);
  EXPECT_FALSE(std::filesystem::exists(DbDir() + "/6"));
  EXPECT_EQ(HandedOutFrom(5), Ids(5, 11));
}

// A damaged copy first in a newer folder does not stop the load short of
// the stored id before it.
TEST_F(StoredLayoutTest, ADamagedCopyFirstInANewerFolderDoesNotHideTheIdBeforeIt) {
  Lay({{1, 1, 9}, {10, 10, 11}}, 10, 11);
  PutDamagedCopyBefore(10, 1);
  EXPECT_EQ(HandedOutFrom(9), Ids(9, 11));
}

// A rollover that fails, whatever step it fails at, leaves the handler as
// it was: the numbering goes on in the folder the properties name. At the
// next start, with the properties or without them, the next id is above
// every stored one and every id given is handed out once from any start.
TEST_F(StoredLayoutTest, AFailedRolloverLeavesTheNumberingInThePropertiesFolder) {
  const struct {
    const char* what;
    int64_t folder;  // the folder the rollover makes
    bool failSync;   // the sync of that folder after its file is renamed in, else that rename
  } rollovers[] = {
      {"the new folder's sync", 4, true},
      {"the rename of the new folder's file", 6, false},
  };
  for (bool losesProps : {false, true}) {
    SCOPED_TRACE(losesProps ? "properties lost at the next start" : "properties kept");
    std::filesystem::remove_all(LiveRoot());
    int64_t last = 0;
    {
      auto handler = Handler();
      ASSERT_FALSE(handler->InitHandler().IsError());
      while (last < 3) ASSERT_EQ(AddTo(*handler), ++last);
      for (const auto& r : rollovers) {
        SCOPED_TRACE(r.what);
        const std::string folder = DbDir() + "/" + std::to_string(r.folder);
        FaultyOs os;
        if (r.failSync) {
          os.fsyncErrno = EIO;
          os.fsyncFailsFor = folder;
          os.fsyncFailsForFolders = true;
        } else {
          os.renameFailsTo = folder + "/transactions.al";
        }
        {
          FXOsOverride seam(os);
          int64_t rolledAt = 0;
          EXPECT_TRUE(handler->RollOverTransactionFolder(rolledAt).IsError());
        }
        for (int i = 0; i < 2; ++i) EXPECT_EQ(AddTo(*handler), ++last);
        EXPECT_NE(Props().find("currentFolderId=\"1\""), std::string::npos) << Props();
        EXPECT_EQ(IdsInFolder(1), Ids(1, last));
      }
    }
    if (losesProps) std::filesystem::remove(DbDir() + "/.liveLogProps");
    EXPECT_EQ(AddOne(), ++last);
    for (int64_t from = 1; from <= last + 1; ++from)
      EXPECT_EQ(HandedOutFrom(from), Ids(from, last)) << from;
  }
}

// An earlier release recorded no jump of the numbering: its jump to the
// central server's id after a rollover, or its seed of a database at that
// id, left a folder whose first stored id lies above its number, with no
// older folder accounting for the ids between. Loads across it hand out
// every stored id, before and after the next update and a restart.
TEST_F(StoredLayoutTest, AnEarlierReleasesJumpAtAFolderBoundaryOrSeedIsLoadedAcross) {
  const struct {
    const char* what;
    std::vector<FolderIds> folders;
    int64_t propsFolder, propsLast;
    int64_t from;
    std::vector<int64_t> handedOut;  // before one more update, which then follows them
  } cases[] = {
      {"a jump after a rollover at 10", {{1, 1, 10}, {11, 21, 25}}, 11, 25, 5,
       Join(Ids(5, 10), Ids(21, 25))},
      {"a seed at 500", {{501, 501, 503}}, 501, 503, 1, Ids(501, 503)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(c.folders, c.propsFolder, c.propsLast);
    EXPECT_EQ(HandedOutFrom(c.from), c.handedOut);
    const int64_t next = AddOne();
    EXPECT_EQ(next, c.propsLast + 1);
    EXPECT_EQ(HandedOutFrom(c.from), Join(c.handedOut, {next}));
  }
}

// A whole last record spoiled behind properties that lag it (an append
// acknowledged whose properties never reached their place, or an older
// copy of them put back): its id is not given again, and loads step over
// it with a line naming it.
TEST_F(StoredLayoutTest, AWholeDamagedLastRecordBehindLaggingPropertiesKeepsItsId) {
  Lay({{1, 1, 10}}, 1, 9);
  SpoilRecords(1, 10, 10, Spoil::kCrc);
  EXPECT_EQ(AddOne(), 11);
  auto handler = Handler();
  ASSERT_FALSE(handler->InitHandler().IsError());
  const size_t loadFrom = LogText().size();
  EXPECT_EQ(HandedOutBy(*handler, 1), Join(Ids(1, 9), {11}));
  EXPECT_NE(LogLineWith({"[10]", "[bs:db]"}, loadFrom), "");
  for (int64_t from : {5, 10}) EXPECT_EQ(HandedOutFrom(from), Join(Ids(from, 9), {11})) << from;
}

// A folder's last records damaged with nothing newer after them, the
// properties lost: written after an earlier release's jump that left no
// record, or after ids it numbered on in an older folder, they may stand
// for ids above everything else stored. The numbering goes on above them,
// and loads hand out every readable id.
TEST_F(StoredLayoutTest, ADamagedEndNothingBoundsIsNumberedAboveWhatItMayStandFor) {
  const struct {
    const char* what;
    std::vector<FolderIds> folders;
    int64_t propsFolder, propsLast;
    int64_t central;  // 0: the central server does not know the database
    int64_t spoiled;  // the folder whose only record is spoiled
    std::vector<int64_t> readable;
  } cases[] = {
      {"past a jump at a folder boundary", {{1, 1, 6}, {7, 20, 20}}, 7, 20, 19, 7, Ids(1, 6)},
      {"after ids numbered on in an older folder", {{1, 1, 6}, {4, 7, 7}}, 4, 7, 0, 4, Ids(1, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(c.folders, c.propsFolder, c.propsLast);
    updater_->committed = c.central;
    updater_->known = c.central > 0;
    SpoilRecords(c.spoiled, 1, 1, Spoil::kCrc);
    std::filesystem::remove(DbDir() + "/.liveLogProps");
    const int64_t next = AddOne();
    EXPECT_EQ(next, c.propsLast + 1);
    EXPECT_EQ(HandedOutFrom(1), Join(c.readable, {next}));
  }
}

}  // namespace
}  // namespace transactions_test
