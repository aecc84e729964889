// The requester's download takes only files of the entries it asked for: a
// scripted source in this process (published as clientS's "LogManager")
// reports one valid stream, then announces a file under a stream
// description of the table and, when asked for it, sends it and closes that
// entry. A file of a database, stream or component the request did not list
// is refused before anything is written, and the download fails as it does
// for a completion nobody asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "messages/message_classes.h"
#include "network/host_names.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/clock.h"
#include "shipping/post_backup_logs_helper.h"
#include "two_machine_fixture.h"

namespace fetchtest {
namespace {

namespace fs = std::filesystem;

constexpr char kSource[] = "clientS";
constexpr char kFile[] = "ActionLog_1.al";
// Seconds of the source's own exchanges; only a guard against a hang.
constexpr int kSourceSecs = 60;

// Where an announced file belongs: database, stream and its two path parts
// (empty parts are left out of the stream description).
struct Entry {
  std::string db, stream, second, third;
};

Indexing::StreamInfo InfoOf(const Entry& e) {
  Indexing::StreamInfo info;
  IdxMetadata::IdxDbInfo db;
  db.setstring(1, 1, e.db, IdxMetadata::IdxDbInfo::kTag, 0x74597c);
  if (!e.second.empty()) db.setstring(2, 5, e.second, IdxMetadata::IdxDbInfo::kTag, 0xb81ac0);
  if (!e.third.empty()) db.setstring(3, 9, e.third, IdxMetadata::IdxDbInfo::kTag, 0xa582d8);
  info.setObjectAccessor(db, 7, 13, Indexing::StreamInfo::kTag, 0x2c764c);
  if (!e.stream.empty()) info.setstring(8, 14, e.stream, Indexing::StreamInfo::kTag, 0xbf78bb);
  return info;
}

// Valid streams: "db" with "s1*n1*c1". Files request: group 9, then on its
// own thread one announcement of kFile under pushed, the file when it is
// wanted, and the completion of pushed. Status polls are answered with a
// count that moves, so a slow machine only makes the requester wait longer.
class PushingSource {
 public:
  PushingSource(Entry pushed, std::string folder)
      : pushed_(std::move(pushed)),
        folder_(std::move(folder)),
        server_([this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          if (kind == CTxNetworkServer::kXmlMessage) Handle(server, handle, *message);
          server->CleanXmlBuffer(message);
        }) {}
  ~PushingSource() {
    server_.Stop();
    if (pusher_.joinable()) pusher_.join();
  }
  CZuError Start() { return server_.Start(kSource, "LogManager"); }

 private:
  static void Reply(CTxNetwork* session, WQMessageBase& message) {
    bool timedOut = false;
    static_cast<void>(session->SendXMLMessage(&message, 0, kSourceSecs, timedOut));
  }
  void Handle(CTxNetworkServer* server, int64_t handle, WQMessageBase& message) {
    CTxNetwork* session = nullptr;
    if (server->AcquireSession(handle, &session).IsError()) return;
    const uint32_t tag = message.getTagID();
    if (tag == Indexing::FetchValidStreamsReq::kTag) {
      Indexing::DbStreams entry;
      entry.setstring(1, 1, "db", Indexing::DbStreams::kTag, 0x7c8416);
      entry.getliststring(2, 5, Indexing::DbStreams::kTag, 0x99f557, true) = {"s1*n1*c1"};
      std::vector<WQMessageBase> dbs{entry};
      Indexing::FetchValidStreamsResp reply;
      reply.setlistobject(3, 6, &dbs, Indexing::FetchValidStreamsResp::kTag, 0xbd8df9);
      Reply(session, reply);
    } else if (tag == Indexing::FetchFilesforStreamsReq::kTag && !pusher_.joinable()) {
      Indexing::FetchFilesforStreamsResp reply;
      reply.setint64(1, 1, 9, Indexing::FetchFilesforStreamsResp::kTag, 0x26e28);
      Reply(session, reply);
      // The session stays held for the push, as the real source's queues hold it.
      pusher_ = std::thread([this, server, handle, session] {
        Push(*session);
        static_cast<void>(server->ReleaseSession(handle));
      });
      return;
    } else if (tag == Indexing::TransferStatusReq::kTag) {
      Indexing::TransferStatusResp reply;
      reply.setint64(1, 1, ++polls_, Indexing::TransferStatusResp::kTag, 0x2d3db8);
      Reply(session, reply);
    }
    static_cast<void>(server->ReleaseSession(handle));
  }
  // Ends early when the requester does not answer: it refused the file.
  void Push(CTxNetwork& session) {
    const Indexing::StreamInfo info = InfoOf(pushed_);
    Indexing::TransferFileReq announcement;
    constexpr uint32_t kTag = Indexing::TransferFileReq::kTag;
    announcement.setint64(1, 1, 0, kTag, 0x28dad6);
    announcement.setstring(2, 2, kFile, kTag, 0x25c627);
    announcement.setObjectAccessor(info, 3, 6, kTag, 0xc4684e);
    Reply(&session, announcement);
    WQMessageBase* received = nullptr;
    bool timedOut = false;
    CZuError err = session.ReceiveXMLMessage(nullptr, received, nullptr, 0, kSourceSecs, timedOut);
    std::unique_ptr<WQMessageBase> answer(received);
    if (err.IsError() || timedOut || answer == nullptr) return;
    if (answer->getint64(5, Indexing::TransferFileResp::kTag, 0x32326c) != 0) {
      txsFilexferRequest record;
      std::snprintf(record.fileName, sizeof record.fileName, "%s", kFile);
      record.option1 = 1;
      record.transferOption = 16;
      if (session.PutFileRequest(folder_, record, kSourceSecs, timedOut).IsError()) return;
    }
    Indexing::TransferComplete done;
    done.setObjectAccessor(info, 1, 1, Indexing::TransferComplete::kTag, 0xc4684e);
    Reply(&session, done);
  }

  Entry pushed_;
  std::string folder_;  // where kFile is read from
  std::thread pusher_;  // made on the callback thread, joined by the destructor
  int64_t polls_ = 0;   // used on the callback thread only
  CTxNetworkServer server_;
};

class DownloadEntriesTest : public TwoMachineFixture {
 protected:
  // Only this process takes part: its waits of 120 s may take 0.6 s.
  void SetUp() override {
    TwoMachineFixture::SetUp();
    AddMachine(kSource);
    runtime::SetTimeScale(0.005);
  }
};

TEST_F(DownloadEntriesTest, OnlyFilesOfTheEntriesAskedForAreWritten) {
  struct Case {
    const char* name;
    Entry pushed;
    bool asked;
  };
  const Case cases[] = {
      {"the stream asked for", {"db", "s1", "n1", "c1"}, true},
      {"another stream", {"db", "s9", "n1", "c1"}, false},
      {"another component of the stream", {"db", "s1", "n1", "c2"}, false},
      {"another database", {"other", "s1", "n1", "c1"}, false},
      {"the database's own entry", {"db", "", "", ""}, false},
  };
  const std::string folder = Root() + "/source";
  fs::create_directories(folder);
  std::ofstream(folder + "/" + kFile) << "a log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jobDir = Root() + "/job-" + std::to_string(&c - cases);
    fs::path target = jobDir;
    for (const std::string* part :
         {&c.pushed.db, &c.pushed.stream, &c.pushed.second, &c.pushed.third}) {
      if (!part->empty()) target /= *part;
    }
    target /= kFile;
    PushingSource source(c.pushed, folder);
    ASSERT_FALSE(source.Start().IsError());
    I2::PostBackupLogsHelper helper;
    std::set<std::pair<std::string, int>> movers = {{MangleHostName(kSource, kSource, 0, 0), 1}};
    std::vector<unsigned int> jobIds, validIds;
    bool connectFailed = false;
    CZuError err =
        helper.FetchLogsfromDataMovers(1, 3, 0, backupSet_, jobDir, movers, jobIds, validIds,
                                       kMachineB, connectFailed, nullptr, false);
    EXPECT_EQ(!err.IsError(), c.asked) << err.AsString();
    EXPECT_EQ(fs::exists(target), c.asked) << target;
    if (!c.asked) {
      EXPECT_NE(err.AsString().find("1 downloaders failed to complete successfully"),
                std::string::npos)
          << err.AsString();
    }
  }
}

}  // namespace
}  // namespace fetchtest
