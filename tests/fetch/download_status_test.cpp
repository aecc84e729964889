// The requester's download against a scripted source in this process (a
// session server published as clientS's "LogManager", so the launcher finds
// it running): after 120 s without a message the download polls the
// source's transfer status on a second session, goes on while the pending
// count moves, and fails on a count of 0 or one that did not change.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "messages/message_classes.h"
#include "network/host_names.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/clock.h"
#include "shipping/post_backup_logs_helper.h"
#include "two_machine_fixture.h"

namespace fetchtest {
namespace {

constexpr char kStatusSource[] = "clientS";

// Answers valid streams with one stream, the files request with group 9,
// and status polls from a script; after the poll numbered completeAfter it
// sends the stream's completion on the first session.
class ScriptedSource {
 public:
  ScriptedSource(std::vector<int64_t> pending, int completeAfter)
      : pending_(std::move(pending)),
        completeAfter_(completeAfter),
        server_([this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          if (kind == CTxNetworkServer::kXmlMessage) Handle(server, handle, *message);
          server->CleanXmlBuffer(message);
        }) {}
  ~ScriptedSource() { server_.Stop(); }
  CZuError Start() { return server_.Start(kStatusSource, "LogManager"); }
  int Polls() const { return polls_.load(); }

 private:
  void Reply(CTxNetworkServer* server, int64_t handle, WQMessageBase& message) {
    CTxNetwork* session = nullptr;
    if (server->AcquireSession(handle, &session).IsError()) return;
    bool timedOut = false;
    static_cast<void>(session->SendXMLMessage(&message, 0, 60, timedOut));
    static_cast<void>(server->ReleaseSession(handle));
  }
  void Handle(CTxNetworkServer* server, int64_t handle, WQMessageBase& message) {
    const uint32_t tag = message.getTagID();
    if (tag == Indexing::FetchValidStreamsReq::kTag) {
      Indexing::DbStreams entry;
      entry.setstring(1, 1, "db", Indexing::DbStreams::kTag, 0x7c8416);
      entry.getliststring(2, 5, Indexing::DbStreams::kTag, 0x99f557, true) = {"s1*n1*c1"};
      std::vector<WQMessageBase> dbs{entry};
      Indexing::FetchValidStreamsResp reply;
      reply.setlistobject(3, 6, &dbs, Indexing::FetchValidStreamsResp::kTag, 0xbd8df9);
      Reply(server, handle, reply);
    } else if (tag == Indexing::FetchFilesforStreamsReq::kTag) {
      first_ = handle;
      Indexing::FetchFilesforStreamsResp reply;
      reply.setint64(1, 1, 9, Indexing::FetchFilesforStreamsResp::kTag, 0x26e28);
      Reply(server, handle, reply);
    } else if (tag == Indexing::TransferStatusReq::kTag) {
      const int poll = ++polls_;
      Indexing::TransferStatusResp reply;
      reply.setint64(1, 1, pending_[std::min<size_t>(poll, pending_.size()) - 1],
                     Indexing::TransferStatusResp::kTag, 0x2d3db8);
      Reply(server, handle, reply);
      if (poll == completeAfter_) {
        Indexing::StreamInfo info;
        info.setstring(8, 14, "s1", Indexing::StreamInfo::kTag, 0xbf78bb);
        IdxMetadata::IdxDbInfo db;
        db.setstring(1, 1, "db", IdxMetadata::IdxDbInfo::kTag, 0x74597c);
        db.setstring(2, 5, "n1", IdxMetadata::IdxDbInfo::kTag, 0xb81ac0);
        db.setstring(3, 9, "c1", IdxMetadata::IdxDbInfo::kTag, 0xa582d8);
        info.setObjectAccessor(db, 7, 13, Indexing::StreamInfo::kTag, 0x2c764c);
        Indexing::TransferComplete done;
        done.setObjectAccessor(info, 1, 1, Indexing::TransferComplete::kTag, 0xc4684e);
        Reply(server, first_, done);
      }
    }
  }

  std::vector<int64_t> pending_;
  int completeAfter_;
  std::atomic<int> polls_{0};
  int64_t first_ = 0;  // used on the callback thread only
  CTxNetworkServer server_;
};

class DownloadStatusTest : public TwoMachineFixture {
 protected:
  // Only this process takes part: its waits of 120 s may take 0.6 s.
  void SetUp() override {
    TwoMachineFixture::SetUp();
    AddMachine(kStatusSource);
    runtime::SetTimeScale(0.005);
  }
};

TEST_F(DownloadStatusTest, PollsGoOnWhileTheSourceMovesAndFailWhenItDoesNot) {
  struct Case {
    const char* name;
    std::vector<int64_t> pending;
    int completeAfter;  // 0: never
    bool collected;
    int polls;
  };
  const Case cases[] = {
      {"moving, then stuck", {3, 2, 2}, 0, false, 3},
      {"nothing pending at the first poll", {0}, 0, false, 1},
      {"completed after a poll", {3}, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.pending, c.completeAfter);
    ASSERT_FALSE(source.Start().IsError());
    I2::PostBackupLogsHelper helper;
    std::set<std::pair<std::string, int>> movers = {{MangleHostName(kStatusSource, kStatusSource, 0, 0), 1}};
    std::vector<unsigned int> jobIds, validIds;
    bool connectFailed = false;
    CZuError err =
        helper.FetchLogsfromDataMovers(1, 3, 0, backupSet_, Root() + "/job", movers, jobIds,
                                       validIds, kMachineB, connectFailed, nullptr, false);
    EXPECT_EQ(!err.IsError(), c.collected) << err.AsString();
    if (!c.collected) {
      EXPECT_NE(err.AsString().find("1 downloaders failed to complete successfully"),
                std::string::npos);
    }
    EXPECT_EQ(source.Polls(), c.polls);
  }
}

}  // namespace
}  // namespace fetchtest
