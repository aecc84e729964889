// The index client: the logging client writes a stream's action logs per
// database component, numbered without gaps across writers, and hands each
// finished log on; the validator tells whole logs from damaged ones; the
// register keeps and finds a job's logs.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log_info.h"
#include "foundation/file.h"
#include "indexclient/action_log_validator.h"
#include "indexclient/idx_logging_client.h"
#include "indexclient/idx_logs_register.h"
#include "indexclient/push_log_file_callback.h"
#include "indexutils/stream_file_lockers.h"
#include "messages/message_file_handler.h"
#include "stream_fixture.h"
#include "testsupport/publication_log.h"

namespace streamtest {
namespace {

namespace fs = std::filesystem;

// One call of the callback as the tests see it: where the finished log lies, and which stream and
// database it was handed on for.
struct Pushed {
  std::string path;
  std::string stream;
  std::string db;
};

// Stands in for the receiver of finished logs. The client is given only a raw pointer to it, so
// each test declares the callback before the client and it is destroyed after it.
class RecordingCallback : public I2::PushLogFileCallBack {
 public:
  CZuError HandleLogFile(Indexing::StreamInfo& info, const std::string& path) override {
    // The database name sits in an object nested in the stream information. The accessor can yield
    // null, which is recorded as an empty name instead of being dereferenced.
    WQMessageBase* db = info.getObjectAccessor(true, false, 7, 13, Indexing::StreamInfo::kTag,
                                               0x2c764c, 101, 0);
    pushed.push_back({path, info.getstring(8, 14, Indexing::StreamInfo::kTag, 0xbf78bb),
                      db == nullptr ? "" : db->getstring(1, 1, IdxMetadata::IdxDbInfo::kTag, 0x74597c)});
    // The refusal comes after the record is made, so a refused log still shows up in pushed. The
    // text is what the failure test looks for in the error it gets back.
    if (refuse) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "refused by the test");
    return CZuError::Success();
  }
  std::vector<Pushed> pushed;
  bool refuse = false;
};

class LoggingClientTest : public StreamFixture {
 protected:
  // Initialises a client for job 7 with fixed values for whatever a test does not vary. An empty
  // backupSet means the fixture's own, so an empty name cannot be passed through here. The error
  // is returned unchecked because some tests expect a refusal.
  CZuError Init(I2::IdxLoggingClient& client, const std::string& stream,
                I2::PushLogFileCallBack* callback, const std::string& backupSet = "") {
    return client.InitializeParams(7, 0, stream, "altdb", 0, 1, 1, 0, "", ClientName(),
                                   backupSet.empty() ? backupSet_ : backupSet, true, true, callback,
                                   false, false);
  }
  // Feeds count commands for one database, building a new command each round. A failed ASSERT
  // leaves only this helper and not the calling test, which goes on with fewer commands written.
  static void Give(I2::IdxLoggingClient& client, const std::string& db, int count = 1) {
    for (int i = 0; i < count; ++i) {
      Indexing::IdxCommand command = Command(1, db);
      CZuError err = client.GotCommand(command);
      ASSERT_FALSE(err.IsError()) << err.AsString();
    }
  }
  // Reads the count from the component's folder on disk, not from a client, so it shows what all
  // writers of that component have published together.
  uint64_t Counted(const std::string& db) {
    Indexing::StreamFilesCount count;
    CZuError err = I2::StreamCommitFileLocker::read(ComponentDir(Stream("s1", db)), count);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return static_cast<uint64_t>(count.getint64(13, Indexing::StreamFilesCount::kTag, 0x66291));
  }
  static std::string Name(const std::string& path) { return fs::path(path).filename().string(); }
};

TEST_F(LoggingClientTest, LogsAreWrittenPerDatabaseNumberedAndHandedOnWhenFinished) {
  RecordingCallback callback;
  I2::IdxLoggingClient client;
  ASSERT_FALSE(Init(client, "s1", &callback).IsError());
  // The last dbA command arrives after one for dbB, yet it goes to the dbA log that is still open.
  // That gives two logs, with 2 + 1 = 3 commands for dbA and 1 for dbB, and not three logs.
  Give(client, "dbA", 2);
  Give(client, "dbB");
  Give(client, "dbA");
  EXPECT_TRUE(callback.pushed.empty()) << "nothing is handed on before a push";
  ASSERT_FALSE(client.PushAllOpenLogsForPlayback().IsError());
  ASSERT_EQ(callback.pushed.size(), 2u);
  EXPECT_EQ(callback.pushed[0].db, "dbA");
  EXPECT_EQ(callback.pushed[1].db, "dbB");
  for (const Pushed& p : callback.pushed) {
    EXPECT_EQ(p.stream, "s1");
    // Both logs are number 1 because each database has a component folder of its own, and the
    // numbering starts afresh in each.
    EXPECT_EQ(Name(p.path), "ActionLog_1.al");
    EXPECT_EQ(fs::path(p.path).parent_path().string(), ComponentDir(Stream("s1", p.db)));
  }
  EXPECT_EQ(ReadCommands(callback.pushed[0].path).size(), 3u);
  EXPECT_EQ(ReadCommands(callback.pushed[1].path).size(), 1u);
  EXPECT_EQ(Counted("dbA"), 1u);
  // The stream folder lists its component once.
  Indexing::StreamDirInfo dirInfo;
  // The component's folder lies two levels below the stream's folder, hence the two parent steps.
  const std::string streamDir = fs::path(ComponentDir(Stream("s1", "dbA"))).parent_path().parent_path();
  ASSERT_FALSE(I2::StreamDirInfoFileLocker::read(streamDir, dirInfo).IsError());
  EXPECT_EQ(dirInfo.getliststring(2, 5, Indexing::StreamDirInfo::kTag, 0x42c824, true),
            std::vector<std::string>{"second*third"});
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(ComponentDir(Stream("s1", "dbA"))))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A finished log is durable before it is handed on: written, synced,
// renamed to its number, its folder synced (by the publication of the
// component's count, which lies in the same folder).
TEST_F(LoggingClientTest, AFinishedLogIsSyncedRenamedAndItsFolderSynced) {
  RecordingCallback callback;
  I2::IdxLoggingClient client;
  ASSERT_FALSE(Init(client, "s1", &callback).IsError());
  PublicationLog os;
  {
    // The recording covers only this block: the folders made by Init come before it and the checks
    // come after it. The first command opens the log, so Give has to run inside the block for the
    // writes to be seen.
    FXOsOverride seam(os);
    Give(client, "dbA", 2);
    ASSERT_FALSE(client.PushAllOpenLogsForPlayback().IsError());
  }
  ASSERT_EQ(callback.pushed.size(), 1u);
  EXPECT_EQ(os.StepsOf(callback.pushed[0].path), PublicationLog::Durable());
}

TEST_F(LoggingClientTest, ALogThatReachesTheSizeLimitIsFinishedAtOnce) {
  RecordingCallback callback;
  I2::IdxLoggingClient client;
  ASSERT_FALSE(Init(client, "s1", &callback).IsError());
  client.SetMaxLogBytes(1);  // every command finishes its log
  Give(client, "dbA", 3);
  // No push was asked for. With a limit of one byte a log is full after its first command, so
  // GotCommand itself finishes it and calls the callback: three commands give logs 1, 2 and 3 with
  // one command each.
  ASSERT_EQ(callback.pushed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Name(callback.pushed[i].path), "ActionLog_" + std::to_string(i + 1) + ".al");
    EXPECT_EQ(ReadCommands(callback.pushed[i].path).size(), 1u);
  }
  EXPECT_EQ(client.OpenLogCount(), 0u);
  EXPECT_EQ(Counted("dbA"), 3u);
}

// Two clients write to the same component folder. A log gets its number when it is finished, not
// when it is opened, so the sequence has no gaps even when a writer holds its log open for long.
TEST_F(LoggingClientTest, WritersOfOneComponentShareOneSequenceInFinishOrder) {
  RecordingCallback first, second;
  I2::IdxLoggingClient a, b;
  ASSERT_FALSE(Init(a, "s1", &first).IsError());
  ASSERT_FALSE(Init(b, "s1", &second).IsError());
  Give(a, "dbA");
  Give(b, "dbA");
  // b is pushed first although a got its command first. b's log therefore becomes ActionLog_1.al
  // and a's ActionLog_2.al, and the shared count ends at 2.
  ASSERT_FALSE(b.PushAllOpenLogsForPlayback().IsError());
  ASSERT_FALSE(a.PushAllOpenLogsForPlayback().IsError());
  ASSERT_EQ(second.pushed.size(), 1u);
  ASSERT_EQ(first.pushed.size(), 1u);
  EXPECT_EQ(Name(second.pushed[0].path), "ActionLog_1.al");
  EXPECT_EQ(Name(first.pushed[0].path), "ActionLog_2.al");
  EXPECT_EQ(Counted("dbA"), 2u);
}

TEST_F(LoggingClientTest, RefusesWhatItCannotWrite) {
  I2::IdxLoggingClient uninitialised;
  Indexing::IdxCommand command = Command(1, "dbA");
  // A command before InitializeParams is refused with EINVAL (22), while a push on the same client
  // succeeds because there is no open log to finish.
  EXPECT_EQ(FXErrorUtil::GetErrNo(uninitialised.GotCommand(command)), 22);
  EXPECT_FALSE(uninitialised.PushAllOpenLogsForPlayback().IsError()) << "nothing open";

  I2::IdxLoggingClient client;
  // The stream name and the backup set become folder names in the log's path, so a separator or a
  // parent step in either is refused before anything is written under it.
  EXPECT_EQ(FXErrorUtil::GetErrNo(Init(client, "a/b", nullptr)), 22);
  EXPECT_EQ(FXErrorUtil::GetErrNo(Init(client, "s1", nullptr, "..")), 22);
  // The same client object can still be initialised after two refused attempts.
  ASSERT_FALSE(Init(client, "s1", nullptr).IsError());
  // GotCommand takes the database from the command itself, so a command without one has no folder
  // to go to. The refusal must not leave a half-opened log, which the count of open logs checks.
  Indexing::IdxCommand noDb = Command(1, "");
  EXPECT_EQ(FXErrorUtil::GetErrNo(client.GotCommand(noDb)), 22);
  EXPECT_EQ(client.OpenLogCount(), 0u);
}

// The first refusal does not stop the push: the second log is still finished and offered, and the
// error is returned at the end. A refused log keeps its file and number and is not open any more,
// so a later push would not offer it again.
TEST_F(LoggingClientTest, ACallbackFailureIsReturnedAndTheLogStaysNumbered) {
  RecordingCallback callback;
  callback.refuse = true;
  I2::IdxLoggingClient client;
  ASSERT_FALSE(Init(client, "s1", &callback).IsError());
  Give(client, "dbA");
  Give(client, "dbB");
  CZuError err = client.PushAllOpenLogsForPlayback();
  EXPECT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("refused by the test"), std::string::npos) << err.AsString();
  ASSERT_EQ(callback.pushed.size(), 2u) << "every open log is finished";
  for (const Pushed& p : callback.pushed) EXPECT_TRUE(fs::exists(p.path));
  EXPECT_EQ(client.OpenLogCount(), 0u);
}

// Without a push callback the logs are finished at the closing archive-file
// information and when the client goes; items without a database name
// land in the database group's folder and the archive file is listed.
TEST_F(LoggingClientTest, WithoutACallbackLogsAreFinishedAtTheCloseAndOnDestruction) {
  // Builds a command that carries archive-file information. The test passes type 3 for the opening
  // one and type 4 for the closing one, and only the latter finishes the open logs.
  auto afileCommand = [](int64_t type, uint32_t afileId) {
    Indexing::IdxAfileInfo info;
    info.setint64(3, 3, afileId, Indexing::IdxAfileInfo::kTag, 0x8e6b06);
    Indexing::IdxCommand command;
    command.setint64(1, 1, type, Indexing::IdxCommand::kTag, 0xb25794);
    command.setObjectAccessor(info, 4, 4, Indexing::IdxCommand::kTag, 0x11bfab);
    return command;
  };
  // A database description with its name, field 1, left unset. GotItem takes it next to the item,
  // which is how an item without a database name can be written where GotCommand would refuse it.
  auto defaultDb = [] {
    IdxMetadata::IdxDbInfo db;
    db.setstring(2, 5, "default", IdxMetadata::IdxDbInfo::kTag, 0xb81ac0);
    db.setstring(3, 9, "default", IdxMetadata::IdxDbInfo::kTag, 0xa582d8);
    return db;
  };
  // Used only to work out the expected folder: the backup set's name stands where a database name
  // would, since that is where nameless items are put.
  Indexing::StreamInfo where = Stream("view1", backupSet_);
  IdxMetadata::IdxDbInfo named = defaultDb();
  named.setstring(1, 1, backupSet_, IdxMetadata::IdxDbInfo::kTag, 0x74597c);
  where.setObjectAccessor(named, 7, 13, Indexing::StreamInfo::kTag, 0x2c764c);
  const std::string dir = ComponentDir(where);
  {
    // The block ends the client's life before ActionLog_2.al is looked for below, as that log is
    // finished by the destructor.
    I2::IdxLoggingClient client;
    ASSERT_FALSE(Init(client, "view1", nullptr).IsError());
    Indexing::IdxCommand open = afileCommand(3, 41);
    ASSERT_FALSE(client.GotAfileInfo(open).IsError());
    Indexing::IdxCommand item = Command(0, "");
    IdxMetadata::IdxDbInfo db = defaultDb();
    ASSERT_FALSE(client.GotItem(item, db).IsError());
    // This command has no archive-file information in it, so GotAfileInfo refuses it with 22. The
    // open log is not finished by the refusal, as the next check shows.
    Indexing::IdxCommand notAfile = Command(0, "dbA");
    EXPECT_EQ(FXErrorUtil::GetErrNo(client.GotAfileInfo(notAfile)), 22);
    // The item is already in an open log, but the numbered name appears only once the log is
    // finished.
    EXPECT_FALSE(fs::exists(dir + "/ActionLog_1.al"));
    Indexing::IdxCommand close = afileCommand(4, 41);
    ASSERT_FALSE(client.GotAfileInfo(close).IsError());
    EXPECT_EQ(client.OpenLogCount(), 0u);
    // The client was given an opening command, an item and a closing command, yet one command is
    // read back: the item's.
    EXPECT_EQ(ReadCommands(dir + "/ActionLog_1.al").size(), 1u);
    // The client stays usable after the close. This item opens a new log, which gets number 2 when
    // the client goes.
    ASSERT_FALSE(client.GotItem(item, db).IsError());
  }
  EXPECT_EQ(ReadCommands(dir + "/ActionLog_2.al").size(), 1u) << "finished on destruction";
  Indexing::StreamDirInfo dirInfo;
  ASSERT_FALSE(I2::StreamDirInfoFileLocker::read(fs::path(dir).parent_path().parent_path(), dirInfo)
                   .IsError());
  // Archive file 41 came in twice, with the opening and with the closing command, and is listed
  // once.
  EXPECT_EQ(dirInfo.getlistuint(3, 6, Indexing::StreamDirInfo::kTag, 0x91de96, true),
            std::vector<unsigned int>{41});

  // A client with a callback still drops what it did not finish.
  RecordingCallback callback;
  {
    I2::IdxLoggingClient client;
    ASSERT_FALSE(Init(client, "view1", &callback).IsError());
    Indexing::IdxCommand item = Command(0, "");
    IdxMetadata::IdxDbInfo db = defaultDb();
    ASSERT_FALSE(client.GotItem(item, db).IsError());
  }
  EXPECT_TRUE(callback.pushed.empty());
  // Numbers 1 and 2 were used by the first client in this same folder, so 3 is the name a log
  // finished by the destructor would have taken.
  EXPECT_FALSE(fs::exists(dir + "/ActionLog_3.al"));
}

// Derives from the logging client's fixture to make real logs with Init and Give. Its tests are
// not run a second time, since they belong to the base fixture's name.
class ActionLogValidatorTest : public LoggingClientTest {
 protected:
  // A finished log of two commands.
  std::string GoodLog() {
    RecordingCallback callback;
    I2::IdxLoggingClient client;
    EXPECT_FALSE(Init(client, "s1", &callback).IsError());
    Give(client, "dbA", 2);
    EXPECT_FALSE(client.PushAllOpenLogsForPlayback().IsError());
    return callback.pushed.at(0).path;
  }
  // copy_file throws when the target exists, so each name can be used once per test.
  std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = Root() + "/" + name;
    fs::copy_file(from, to);
    return to;
  }
};

TEST_F(ActionLogValidatorTest, TellsWholeLogsFromDamagedOnes) {
  const std::string good = GoodLog();
  const auto size = fs::file_size(good);

  const std::string cut = Copy(good, "cut.al");
  // Removes the last 5 bytes, so a log of 200 bytes keeps 195. The header at the front stays whole
  // and only the last record is short.
  fs::resize_file(cut, size - 5);
  const std::string flipped = Copy(good, "flipped.al");
  {
    std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
    // Opening for both reading and writing keeps the content, so one byte is replaced and the
    // length stays the same. In a log of 200 bytes that is the byte at offset 180, near the end
    // and away from the header.
    f.seekp(static_cast<std::streamoff>(size - 20));
    f.put('#');
  }
  // A well-formed record, but a command where the header is expected to come first.
  const std::string headless = Root() + "/headless.al";
  {
    CZuFile file;
    ASSERT_FALSE(file.Open(headless, O_RDWR | O_CREAT, 0644).IsError());
    WQMessageBaseFileHandler records(&file);
    Indexing::IdxCommand command = Command(1, "dbA");
    ASSERT_EQ(records.AddObjectToFile(command), kWQObjOk);
  }
  // A header is present, but the stream it describes has an empty name.
  const std::string nameless = Root() + "/nameless.al";
  {
    CZuFile file;
    ASSERT_FALSE(file.Open(nameless, O_RDWR | O_CREAT, 0644).IsError());
    WQMessageBaseFileHandler records(&file);
    Indexing::ActionLogHeader header;
    Indexing::StreamInfo info = Stream("");
    header.setObjectAccessor(info, 1, 1, Indexing::ActionLogHeader::kTag, 0xc4684e);
    ASSERT_EQ(records.AddObjectToFile(header), kWQObjOk);
  }
  const std::string empty = Root() + "/empty.al";
  std::ofstream(empty).close();

  // What the two checks should say of one file. valid is the verdict of the quick check, which
  // accepts a log whose damage lies behind its header. deepOk is false for those logs too, because
  // the deep check reads the records.
  struct Case {
    std::string path;
    bool valid;
    bool deepOk;
  };
  const Case cases[] = {{good, true, true},      {cut, true, false},      {flipped, true, false},
                        {headless, false, false}, {nameless, false, false}, {empty, false, false}};
  I2::ActionLogValidator validator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts from the opposite of the expected verdict, so a call that returns success without
    // setting it fails the test.
    bool valid = !c.valid;
    ASSERT_FALSE(validator.isValid(c.path, valid).IsError());
    EXPECT_EQ(valid, c.valid);
    CZuError deep = validator.deepLogFileValidation(c.path);
    EXPECT_EQ(deep.IsError(), !c.deepOk) << deep.AsString();
  }
  bool valid = true;
  // A bad log is a verdict of false with no error, while a file that cannot be opened is an error:
  // ENOENT (2) here.
  EXPECT_EQ(FXErrorUtil::GetErrNo(validator.isValid(Root() + "/missing.al", valid)), 2);
}

class LogsRegisterTest : public StreamFixture {
 protected:
  // Only the database, job and file name vary. The rest is fixed, so the test can check that those
  // values come back unchanged.
  I2::LogInfo_t Log(const std::string& db, uint64_t job, const std::string& file) {
    return I2::LogInfo_t(backupSet_, db, 1, "altdb", job, 1, "s1*second*third", file, 0x2000);
  }
};

TEST_F(LogsRegisterTest, KeepsAJobsLogsAndFindsThemByDatabase) {
  I2::IdxLogsRegister& reg = *I2::IdxLogsRegister::Instance();
  ASSERT_FALSE(reg.EnableLogRegistration().IsError());
  ASSERT_FALSE(reg.RegisterLogs({Log("dbA", 7, "ActionLog_1.al"), Log("dbB", 7, "ActionLog_1.al")}).IsError());
  // A second call adds to what is registered and does not replace it. Job 7 now has logs 1 and 2
  // for dbA and one for dbB, and job 8 has one.
  ASSERT_FALSE(reg.RegisterLogs({Log("dbA", 7, "ActionLog_2.al"), Log("dbA", 8, "ActionLog_1.al")}).IsError());

  std::vector<I2::LogInfo_t> found;
  ASSERT_FALSE(reg.GetRegisteredLogs(backupSet_, "dbA", 0, 7, found).IsError());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].logFileName, "ActionLog_1.al");
  EXPECT_EQ(found[1].logFileName, "ActionLog_2.al");
  EXPECT_EQ(found[1].streamId, "s1*second*third");
  EXPECT_EQ(found[1].streamFlags, 0x2000u);
  EXPECT_EQ(found[1].alternateDbName, "altdb");
  found.clear();
  // An empty database name matches every database of the job: two logs of dbA and one of dbB make
  // 3, and job 8's log is left out. Clearing found first makes the count that of this call alone.
  ASSERT_FALSE(reg.GetRegisteredLogs(backupSet_, "", 0, 7, found).IsError());
  EXPECT_EQ(found.size(), 3u);
  found.clear();
  // An unknown job is not an error. The call succeeds and finds nothing.
  ASSERT_FALSE(reg.GetRegisteredLogs(backupSet_, "dbA", 0, 9, found).IsError());
  EXPECT_TRUE(found.empty());

  // A tab inside a name is refused with 22, as is a backup set that is a parent step.
  EXPECT_EQ(FXErrorUtil::GetErrNo(reg.RegisterLogs({Log("db\tA", 7, "x")})), 22);
  I2::LogInfo_t outside = Log("dbA", 7, "x");
  outside.backupSet = "..";
  EXPECT_EQ(FXErrorUtil::GetErrNo(reg.RegisterLogs({outside})), 22);
}

}  // namespace
}  // namespace streamtest
