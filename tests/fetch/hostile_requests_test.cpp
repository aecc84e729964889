// Requests from a peer that names places outside its own: the real host of
// clientB (and, on the fetch road, of clientA) is sent transfer, valid-streams
// and files requests with absolute and ".." destinations, names with "/" and
// unknown jobs. Each is refused, and nothing is written outside clientB's
// index cache or read outside the job's own log directory. A file type that
// does not go with its name is refused too, and a sender that announces a
// file and goes silent holds up no other sender of the stream.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/file.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_ids.h"
#include "indexutils/stream_file_lockers.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"
#include "network/tx_network.h"
#include "runtime/clock.h"
#include "two_machine_fixture.h"

namespace fetchtest {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kStreamTag = Indexing::StreamInfo::kTag;
constexpr uint32_t kDbTag = IdxMetadata::IdxDbInfo::kTag;
// Limit of a wait for an answer that must not come, in (scaled) seconds.
constexpr int kNoAnswerSecs = 50;

// Limit of a send or of a file's transfer and its answer, in (scaled)
// seconds: at least 30 seconds of real time, since storing the file costs
// the host real time that the time scale does not shorten.
int TransferSecs() {
  using std::chrono::seconds;
  return static_cast<int>(
      std::chrono::ceil<seconds>(runtime::AtLeastReal(seconds(10), seconds(30))).count());
}

class HostileRequestsTest : public TwoMachineFixture {
 protected:
  void SetUp() override {
    TwoMachineFixture::SetUp();
    ServeOnB();
    StartIndexServer();
    StartHost(kMachineB);
    ASSERT_FALSE(session_.Connect(kMachineB, "LogManager", 10).IsError());
    outside_ = Root() + "/outside";
    fs::create_directories(outside_);
  }
  void TearDown() override {
    static_cast<void>(session_.Disconnect());
    TwoMachineFixture::TearDown();
  }

  Indexing::StreamInfo Stream(const std::string& db, const std::string& stream,
                              const std::string& second, uint64_t job = 5) {
    Indexing::StreamInfo info;
    info.setint64(1, 1, static_cast<int64_t>(job), kStreamTag, 0x9a9b8);
    info.setstring(6, 9, backupSet_, kStreamTag, 0xe8cdc9);
    info.setstring(8, 14, stream, kStreamTag, 0xbf78bb);
    info.setint64(10, 19, 1, kStreamTag, 0xabf829);
    info.setstring(11, 20, kMachineA, kStreamTag, 0xb304f6);
    IdxMetadata::IdxDbInfo dbInfo;
    dbInfo.setstring(1, 1, db, kDbTag, 0x74597c);
    dbInfo.setstring(2, 5, second, kDbTag, 0xb81ac0);
    dbInfo.setstring(3, 9, "c1", kDbTag, 0xa582d8);
    info.setObjectAccessor(dbInfo, 7, 13, kStreamTag, 0x2c764c);
    return info;
  }
  std::string ComponentDir(Indexing::StreamInfo info) {
    std::string dir;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetStreamComponentLogDir(&info, dir).IsError());
    return dir;
  }

  // Announces fileName of info as a file of fileType (on session, else on
  // session_); the answer, or null when none came.
  std::unique_ptr<WQMessageBase> Announce(const Indexing::StreamInfo& info,
                                          const std::string& fileName, int64_t fileType = 0,
                                          CTxNetwork* session = nullptr) {
    Indexing::TransferFileReq request;
    constexpr uint32_t tag = Indexing::TransferFileReq::kTag;
    request.setint64(1, 1, fileType, tag, 0x28dad6);
    request.setstring(2, 2, fileName, tag, 0x25c627);
    request.setObjectAccessor(info, 3, 6, tag, 0xc4684e);
    return Exchange(request, session);
  }
  std::unique_ptr<WQMessageBase> Exchange(WQMessageBase& request, CTxNetwork* session = nullptr) {
    CTxNetwork& on = session != nullptr ? *session : session_;
    bool timedOut = false;
    EXPECT_FALSE(on.SendXMLMessage(&request, 0, TransferSecs(), timedOut).IsError());
    WQMessageBase* answer = nullptr;
    CZuError err = on.ReceiveXMLMessage(nullptr, answer, nullptr, 0, kNoAnswerSecs, timedOut);
    return std::unique_ptr<WQMessageBase>(err.IsError() ? nullptr : answer);
  }
  // Sends file name of dir with destPath in the record (on session, else on
  // session_): the transfer's result.
  CZuError Put(const std::string& dir, const std::string& name, const std::string& destPath,
               CTxNetwork* session = nullptr) {
    txsFilexferRequest record;
    std::snprintf(record.fileName, sizeof record.fileName, "%s", name.c_str());
    std::snprintf(record.destPath, sizeof record.destPath, "%s", destPath.c_str());
    record.option1 = 1;
    record.transferOption = 16;
    bool timedOut = false;
    return (session != nullptr ? *session : session_)
        .PutFileRequest(dir, record, TransferSecs(), timedOut);
  }
  std::string Journal() const {
    return Read(Root() + "/machines/" + kMachineB + "/IndexServer/playback.log");
  }
  static bool FileNeeded(const WQMessageBase& answer) {
    return answer.getint64(5, Indexing::TransferFileResp::kTag, 0x32326c) == 1;
  }
  // Every regular file under the site but inside clientB's cache, the
  // sender's own folder and the site's bookkeeping and credentials.
  std::vector<std::string> StrayFiles() {
    std::vector<std::string> stray;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.rfind(CacheOf(kMachineB), 0) == 0 ||
          path.rfind(outside_ + "/", 0) == 0 ||
          path.rfind(Root() + "/machines/" + kMachineB + "/", 0) == 0 ||
          path.rfind(Root() + "/endpoints", 0) == 0 || path.find("/child") != std::string::npos ||
          path.rfind(Root() + "/registry.ini", 0) == 0 || path.rfind(Root() + "/site.db", 0) == 0 ||
          path.rfind(Root() + "/machines/" + std::string(kMachineA) + "/registry.ini", 0) == 0 ||
          path.rfind(Root() + "/machines/" + std::string(kMachineA) + "/machine.", 0) == 0 ||
          path.rfind(Root() + "/authority.", 0) == 0 || path == Root() + "/revoked.crl")
        continue;
      stray.push_back(path);
    }
    return stray;
  }
  static void WriteLog(const std::string& path, const std::string& stream, bool valid) {
    if (!valid) {
      std::ofstream(path) << "not an action log";
      return;
    }
    CZuFile file;
    ASSERT_FALSE(file.Open(path, O_RDWR | O_CREAT | O_TRUNC, 0644).IsError());
    WQMessageBaseFileHandler records(&file);
    Indexing::StreamInfo info;
    info.setstring(8, 14, stream, kStreamTag, 0xbf78bb);
    Indexing::ActionLogHeader header;
    header.setObjectAccessor(info, 1, 1, Indexing::ActionLogHeader::kTag, 0xc4684e);
    ASSERT_EQ(records.AddObjectToFile(header), kWQObjOk);
  }

  CTxNetwork session_;
  std::string outside_;  // the sender's own files
};

TEST_F(HostileRequestsTest, TransfersNamingPlacesOutsideTheCacheAreRefused) {
  std::ofstream(outside_ + "/evil.al") << "payload";
  // Names of the stream that would leave their folder: no answer at all.
  const Indexing::StreamInfo hostileStreams[] = {
      Stream("..", "s1", "n1"), Stream("db", "../../..", "n1"), Stream("db", "s1", "a/b"),
      Stream("db", "s1", "/tmp")};
  for (const Indexing::StreamInfo& info : hostileStreams) {
    EXPECT_EQ(Announce(info, "evil.al"), nullptr) << info.AsString();
  }
  for (const std::string& name :
       {std::string("../evil.al"), std::string("a/evil.al"), std::string("/tmp/evil.al")}) {
    EXPECT_EQ(Announce(Stream("db", "s1", "n1"), name), nullptr) << name;
  }
  // A fair announcement whose transfer names another destination: refused.
  for (const std::string& dest : {outside_ + "/x", std::string("%IDXCHE%/../../../outside"),
                                  std::string("/tmp"), std::string("%IDXCHE%/JobLogs/../../..")}) {
    std::unique_ptr<WQMessageBase> answer = Announce(Stream("db", "s1", "n1"), "evil.al");
    ASSERT_NE(answer, nullptr) << dest;
    ASSERT_TRUE(FileNeeded(*answer));
    EXPECT_TRUE(Put(outside_, "evil.al", dest).IsError()) << dest;
  }
  const std::string log = ServiceLog(kMachineB);
  size_t refusals = 0;
  for (size_t at = log.find("Failed to translate index macro cache path"); at != std::string::npos;
       at = log.find("Failed to translate index macro cache path", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 4u);
  EXPECT_FALSE(fs::exists(ComponentDir(Stream("db", "s1", "n1")) + "/evil.al"));
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  EXPECT_TRUE(session_.IsConnectionGood());
}

TEST_F(HostileRequestsTest, ALogAlreadyThereIsCheckedBeforeItIsPlayedBack) {
  const Indexing::StreamInfo info = Stream("db", "s1", "n1");
  const std::string dir = ComponentDir(info);
  WriteLog(dir + "/ActionLog_1.al", "s1", false);
  WriteLog(dir + "/ActionLog_2.al", "s1", true);
  for (const char* name : {"ActionLog_1.al", "ActionLog_2.al"}) {
    std::unique_ptr<WQMessageBase> answer = Announce(info, name);
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE(FileNeeded(*answer)) << name;
  }
  const std::string journal = Root() + "/machines/" + kMachineB + "/IndexServer/playback.log";
  ASSERT_TRUE(
      Eventually([&] { return Read(journal).find("ActionLog_2.al") != std::string::npos; }));
  EXPECT_TRUE(Eventually([&] {
    return ServiceLog(kMachineB).find("Not sending play back request") != std::string::npos;
  }));
  EXPECT_EQ(Read(journal).find("ActionLog_1.al"), std::string::npos);
}

TEST_F(HostileRequestsTest, OnlyTheJobCommitFileMayBeAnnouncedAsOne) {
  const Indexing::StreamInfo info = Stream("db", "s1", "n1");
  const std::string dir = ComponentDir(info);
  const std::string log = I2::Utils::makeLogfileName(1);
  WriteLog(dir + "/" + log, "s1", true);
  const std::string original = Read(dir + "/" + log);
  std::ofstream(outside_ + "/" + log) << "not an action log";
  std::ofstream(outside_ + "/" + I2::JOB_COMMIT_FILE) << "<JobCommit/>";
  struct Case {
    int64_t fileType;
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {1, log, false},  // would be fetched again over the log
      {7, log, false},  // a type no sender uses
      {1, I2::JOB_COMMIT_FILE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileType) + " " + c.name);
    std::unique_ptr<WQMessageBase> answer = Announce(info, c.name, c.fileType);
    if (!c.accepted) {
      EXPECT_EQ(answer, nullptr);
      continue;
    }
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(FileNeeded(*answer));
    EXPECT_FALSE(Put(outside_, c.name, "").IsError());
    EXPECT_TRUE(Eventually([&] { return Journal().find(c.name) != std::string::npos; }));
  }
  EXPECT_EQ(Read(dir + "/" + log), original) << "the log was overwritten";
  EXPECT_EQ(Journal().find(log), std::string::npos) << "the log was played back";
  EXPECT_TRUE(session_.IsConnectionGood());
}

TEST_F(HostileRequestsTest, ASilentSenderHoldsUpNoOtherSenderOfTheStream) {
  const Indexing::StreamInfo info = Stream("db", "s1", "n1");
  const std::string first = I2::Utils::makeLogfileName(1);
  const std::string second = I2::Utils::makeLogfileName(2);
  WriteLog(outside_ + "/" + first, "s1", true);
  WriteLog(outside_ + "/" + second, "s1", true);
  // session_ announces the first log and then sends nothing.
  std::unique_ptr<WQMessageBase> answer = Announce(info, first);
  ASSERT_NE(answer, nullptr);
  ASSERT_TRUE(FileNeeded(*answer));

  CTxNetwork other;
  ASSERT_FALSE(other.Connect(kMachineB, "LogManager", 10).IsError());
  answer = Announce(info, second, 0, &other);
  ASSERT_NE(answer, nullptr) << "the second sender was not answered";
  ASSERT_TRUE(FileNeeded(*answer));
  ASSERT_FALSE(Put(outside_, second, "", &other).IsError());
  ASSERT_TRUE(Eventually([&] { return Journal().find(second) != std::string::npos; }))
      << "the second sender's log was not played back";
  // Played back while the silent sender's receipt still waited for its file
  // (it gives up only after the receive time-out).
  EXPECT_EQ(ServiceLog(kMachineB).find("Failed to receive complete upload request"),
            std::string::npos);

  // The silent sender's file, sent at last, is taken and played back too.
  ASSERT_FALSE(Put(outside_, first, "").IsError());
  EXPECT_TRUE(Eventually([&] { return Journal().find(first) != std::string::npos; }));
  static_cast<void>(other.Disconnect());
}

TEST_F(HostileRequestsTest, FetchRequestsCannotReachOutsideTheJobsLogDirectory) {
  // Another job's logs, and a file beside the cache.
  Indexing::StreamInfo other = Stream("db", "s1", "n1", 6);
  WriteLog(ComponentDir(other) + "/ActionLog_1.al", "s1", true);
  constexpr uint32_t kValidTag = Indexing::FetchValidStreamsReq::kTag;
  constexpr uint32_t kFilesTag = Indexing::FetchFilesforStreamsReq::kTag;

  struct Case {
    const char* backupSet;
    const char* db;
  };
  // Valid streams: refusals carry their error text; an unknown job is empty.
  for (const Case& c :
       {Case{"..", ""}, Case{"a/b", ""}, Case{nullptr, ".."}, Case{nullptr, "x/y"}}) {
    Indexing::FetchValidStreamsReq request;
    request.setint64(1, 1, 5, kValidTag, 0x9a9b8);
    request.setstring(4, 4, kMachineA, kValidTag, 0xb304f6);
    request.setstring(5, 8, c.backupSet == nullptr ? backupSet_ : c.backupSet, kValidTag, 0xbeb2c4);
    request.setstring(6, 12, c.db, kValidTag, 0x2e8c29);
    request.setint64(7, 16, 1, kValidTag, 0xabf829);
    std::unique_ptr<WQMessageBase> reply = Exchange(request);
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(reply->getstring(1, 1, Indexing::FetchValidStreamsResp::kTag, 0xc4d208), "") << c.db;
  }
  {
    Indexing::FetchValidStreamsReq request;
    request.setint64(1, 1, 999, kValidTag, 0x9a9b8);
    request.setstring(4, 4, kMachineA, kValidTag, 0xb304f6);
    request.setstring(5, 8, backupSet_, kValidTag, 0xbeb2c4);
    request.setint64(7, 16, 1, kValidTag, 0xabf829);
    std::unique_ptr<WQMessageBase> reply = Exchange(request);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getstring(1, 1, Indexing::FetchValidStreamsResp::kTag, 0xc4d208), "");
    EXPECT_TRUE(
        reply->getlistobject(3, 6, Indexing::FetchValidStreamsResp::kTag, 0xbd8df9, true).empty());
  }

  // Files requests of job 5 whose names lead to job 6 or out of the cache:
  // nothing is announced, and no group is made.
  const std::vector<std::pair<std::string, std::vector<std::string>>> hostile = {
      {"..", {"6*db*s1"}},
      {"db", {"../../6/db/s1*n1*c1", "s1*../n1*c1", "s1*n1*/etc"}},
      {"../6/db", {"s1*n1*c1"}},
  };
  for (const auto& [db, ids] : hostile) {
    Indexing::FetchFilesforStreamsReq request;
    request.setint64(1, 1, 5, kFilesTag, 0x9a9b8);
    request.setstring(3, 3, kMachineA, kFilesTag, 0xb304f6);
    request.setstring(5, 8, backupSet_, kFilesTag, 0xbeb2c4);
    request.setint64(6, 12, 1, kFilesTag, 0xabf829);
    Indexing::DbStreams entry;
    entry.setstring(1, 1, db, Indexing::DbStreams::kTag, 0x7c8416);
    entry.getliststring(2, 5, Indexing::DbStreams::kTag, 0x99f557, true) = ids;
    std::vector<WQMessageBase> list{entry};
    request.setlistobject(4, 7, &list, kFilesTag, 0xd4a0f3);
    EXPECT_EQ(Exchange(request), nullptr) << db;
  }
  // An unknown job: nothing to push either.
  Indexing::FetchFilesforStreamsReq unknown;
  unknown.setint64(1, 1, 999, kFilesTag, 0x9a9b8);
  unknown.setstring(3, 3, kMachineA, kFilesTag, 0xb304f6);
  unknown.setstring(5, 8, backupSet_, kFilesTag, 0xbeb2c4);
  Indexing::DbStreams entry;
  entry.setstring(1, 1, "db", Indexing::DbStreams::kTag, 0x7c8416);
  entry.getliststring(2, 5, Indexing::DbStreams::kTag, 0x99f557, true) = {"s1*n1*c1"};
  std::vector<WQMessageBase> list{entry};
  unknown.setlistobject(4, 7, &list, kFilesTag, 0xd4a0f3);
  EXPECT_EQ(Exchange(unknown), nullptr);
  EXPECT_TRUE(session_.IsConnectionGood());
}

}  // namespace
}  // namespace fetchtest
