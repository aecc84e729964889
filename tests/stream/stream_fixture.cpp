/*
 * Builds the stream descriptions, index commands and log files that the stream tests hand to the
 * code they exercise, and writes the site-store rows that code looks up. The backup set name
 * picked in SetUp is put into the stream descriptions, the server rows and the answers alike,
 * which is what makes a stream find its own servers. Messages are filled field by field with the
 * owning class's tag and a field hash, so a reader has to use the same numbers to get a value
 * back.
 */
#include "stream_fixture.h"

#include <fcntl.h>

#include <fstream>
#include <memory>

#include "foundation/file.h"
#include "indexutils/index_dir_manager.h"
#include "messages/catalogue.h"
#include "messages/message_file_handler.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"

namespace streamtest {

namespace {

constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;

// Only the first identifier varies. A lookup by database must repeat "second" and "third" exactly,
// as the handler tests do when they ask for a database's queues.
IdxMetadata::IdxDbInfo Database(const std::string& db) {
  IdxMetadata::IdxDbInfo info;
  info.setstring(1, 1, db, kDbTag, 0x74597c);
  info.setstring(2, 5, "second", kDbTag, 0xb81ac0);
  info.setstring(3, 9, "third", kDbTag, 0xa582d8);
  return info;
}

// Uses EXPECT because a gtest ASSERT can only stand in a function that returns void.
std::shared_ptr<SiteStore> Store() {
  std::shared_ptr<SiteStore> store;
  CZuError err = SiteStore::Shared(store);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  return store;
}

}  // namespace

void StreamFixture::SetUp() {
  testsupport::SiteFixture::SetUp();
  // Lives as long as the process, so the first test gets "bs1", the next "bs2", and no name comes
  // back within one run.
  static int testNumber = 0;
  backupSet_ = "bs" + std::to_string(++testNumber);
  if (!realClock_) runtime::SetClock(&clock_);
  EvDebug::SetDebugLevel(7);
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize("", 1).IsError());
}

void StreamFixture::TearDown() {
  EvDebug::SetDebugLevel(0);
  // clock_ is a member of the fixture and dies with it, so the process-wide pointer to it has to
  // be dropped here.
  runtime::SetClock(nullptr);
  testsupport::SiteFixture::TearDown();
}

Indexing::StreamInfo StreamFixture::Stream(const std::string& name, const std::string& db) {
  Indexing::StreamInfo info;
  info.setint64(1, 1, 7, kStreamTag, 0x9a9b8);
  info.setint64(4, 4, 1, kStreamTag, 0xad84fb);
  // Every stream carries this second name, so a test can switch to it through the answers alone:
  // with useAltDbName the queues open under "altdb" instead of db.
  info.setstring(5, 5, "altdb", kStreamTag, 0xa7102a);
  info.setstring(6, 9, backupSet_, kStreamTag, 0xe8cdc9);
  info.setObjectAccessor(Database(db), 7, 13, kStreamTag, 0x2c764c);
  info.setstring(8, 14, name, kStreamTag, 0xbf78bb);
  info.setint64(10, 19, 1, kStreamTag, 0xabf829);
  info.setstring(11, 20, ClientName(), kStreamTag, 0xb304f6);
  return info;
}

// Takes a copy because the manager wants a pointer to a description it may modify.
std::string StreamFixture::ComponentDir(Indexing::StreamInfo info) {
  std::string dir;
  CZuError err = I2::IndexDirManager::Instance()->GetStreamComponentLogDir(&info, dir);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  return dir;
}

std::string StreamFixture::WriteLog(const Indexing::StreamInfo& info, const std::string& name) {
  const std::string path = ComponentDir(info) + "/" + name;
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  // Writing the same name again replaces the content.
  std::ofstream(path) << name << " data";
  return path;
}

void StreamFixture::Serve(const std::string& db, const std::string& serverClient, int engineType,
                          const std::string& serverName) {
  SiteIndexServer row;
  row.backupSet = backupSet_;
  row.dbName = db;
  row.engineType = engineType;
  row.serverClient = serverClient;
  row.serverName = serverName;
  CZuError err = Store()->AssignIndexServer(row);
  // A failed ASSERT leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

void StreamFixture::SetAnswers(bool useAltDbName, bool useServerTime) {
  SiteBackupSetAnswers answers;
  answers.useAltDbName = useAltDbName;
  answers.useServerTime = useServerTime;
  CZuError err = Store()->SetBackupSetAnswers(backupSet_, answers);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

void StreamFixture::SetServerTime(int64_t seconds) {
  CZuError err = Store()->SetServerTimeOverride(seconds);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

Indexing::IdxCommand StreamFixture::Command(int64_t type, const std::string& db, bool withRecord) {
  Indexing::IdxCommand command;
  constexpr uint32_t kTag = Indexing::IdxCommand::kTag;
  command.setint64(1, 1, type, kTag, 0xb25794);
  Indexing::IdxCommandItem item;
  // Without a record the command still holds an item, only an empty one.
  if (withRecord) {
    Indexing::IdxCommandRecord record;
    record.setstring(18, 33, "/item/" + std::to_string(type), Indexing::IdxCommandRecord::kTag,
                     WQFieldNameHash("itemPath"));
    item.setObjectAccessor(record, 1, 1, Indexing::IdxCommandItem::kTag, 0x85cd80);
  }
  command.setObjectAccessor(item, 2, 2, kTag, 0x317b13);
  // An empty db leaves the field out altogether, which is how tests make a command that the
  // handler rejects.
  if (!db.empty()) command.setObjectAccessor(Database(db), 3, 3, kTag, 0x2c764c);
  return command;
}

Indexing::IdxCommandList StreamFixture::CommandList(
    const std::vector<Indexing::IdxCommand>& commands) {
  Indexing::IdxCommandList list;
  // The list field is set from base messages, so the commands are copied into that type first.
  const std::vector<WQMessageBase> items(commands.begin(), commands.end());
  list.setlistobject(1, 1, &items, Indexing::IdxCommandList::kTag, 0x160a88);
  return list;
}

std::vector<WQMessageBase> StreamFixture::ReadCommands(const std::string& path) {
  std::vector<WQMessageBase> commands;
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY, 0);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  WQMessageBaseFileHandler records(&file);
  // Each successful read hands over a new object that the caller must delete, hence the unique_ptr
  // around each one. Starting from null lets a failed first read show up as a missing header.
  WQMessageBase* read = nullptr;
  EXPECT_EQ(records.GetObjectFromFile(read), kWQObjOk) << path;
  std::unique_ptr<WQMessageBase> header(read);
  EXPECT_TRUE(header != nullptr && header->getTagID() == Indexing::ActionLogHeader::kTag) << path;
  // Whatever result is not kWQObjOk ends the loop, the end of the file included, so callers should
  // check how many commands came back.
  while (records.GetObjectFromFile(read) == kWQObjOk) {
    std::unique_ptr<WQMessageBase> command(read);
    commands.push_back(*command);
  }
  return commands;
}

}  // namespace streamtest
