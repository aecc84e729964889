// The source side of a files request in this process: a session server
// whose callback hands the request to the file push with an upload handler
// of the test, and the test as the requester on a client session. Every
// requested entry is closed by one completion; a stream whose folder cannot
// be read is discarded (no completion, nothing left suspended), and in
// every case the requester's session is given back once. Hidden files,
// temporaries of unfinished writes and transfers, are never pushed.
#include "shipping/file_push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "../foundation/faulty_os.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "shipping/uploads_handler.h"
#include "two_machine_fixture.h"

namespace fetchtest {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kFilesTag = Indexing::FetchFilesforStreamsReq::kTag;

class FilePushTest : public TwoMachineFixture {
 protected:
  void SetUp() override {
    TwoMachineFixture::SetUp();
    ASSERT_FALSE(uploads_.Initialize(I2::Utils::QuitFlagChecker_t(&quit_)).IsError());
    ASSERT_FALSE(
        I2::IndexDirManager::Instance()->GetJobLogDir("", 1, backupSet_, 4, jobDir_, 0).IsError());
    for (const char* stream : {"s1", "s2"}) {
      const std::string dir = jobDir_ + "/db/" + stream + "/n1/c1";
      fs::create_directories(dir);
      std::ofstream(dir + "/ActionLog_1.al") << stream;
    }
    server_ = std::make_unique<CTxNetworkServer>(
        [this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
          if (kind == CTxNetworkServer::kXmlMessage && message->getTagID() == kFilesTag) {
            CTxNetwork* session = nullptr;
            if (!server->AcquireSession(handle, &session).IsError()) {
              I2::FilePushOutcome outcome;
              I2::PushRequestedFiles(session, server, handle, *message, outcome, &uploads_);
              if (!outcome.queuesMade) static_cast<void>(server->ReleaseSession(handle));
              std::lock_guard<std::mutex> guard(lock_);
              handle_ = handle;
              outcome_ = outcome;
            }
          }
          server->CleanXmlBuffer(message);
        });
    ASSERT_FALSE(server_->Start(kMachineB, "PushSource").IsError());
    ASSERT_FALSE(client_.Connect(kMachineB, "PushSource", 10).IsError());
  }
  void TearDown() override {
    static_cast<void>(client_.Disconnect());
    server_->Stop();
    TwoMachineFixture::TearDown();
  }

  // Sends the files request; the group handle (0 when no reply came).
  int64_t Request() {
    Indexing::FetchFilesforStreamsReq request;
    request.setint64(1, 1, 4, kFilesTag, 0x9a9b8);
    request.setstring(3, 3, kMachineB, kFilesTag, 0xb304f6);
    request.setstring(5, 8, backupSet_, kFilesTag, 0xbeb2c4);
    request.setint64(6, 12, 1, kFilesTag, 0xabf829);
    Indexing::DbStreams entry;
    entry.setstring(1, 1, "db", Indexing::DbStreams::kTag, 0x7c8416);
    entry.getliststring(2, 5, Indexing::DbStreams::kTag, 0x99f557, true) = {"s1*n1*c1", "s2*n1*c1"};
    std::vector<WQMessageBase> list{entry};
    request.setlistobject(4, 7, &list, kFilesTag, 0xd4a0f3);
    bool timedOut = false;
    EXPECT_FALSE(client_.SendXMLMessage(&request, 0, 10, timedOut).IsError());
    std::unique_ptr<WQMessageBase> reply = Next();
    return reply == nullptr ? 0
                            : reply->getint64(1, Indexing::FetchFilesforStreamsResp::kTag, 0x26e28);
  }
  std::unique_ptr<WQMessageBase> Next() {
    WQMessageBase* message = nullptr;
    bool timedOut = false;
    CZuError err = client_.ReceiveXMLMessage(nullptr, message, nullptr, 0, 50, timedOut);
    return std::unique_ptr<WQMessageBase>(err.IsError() ? nullptr : message);
  }
  // Plays the requester until nothing more comes: the streams completed
  // (the files announced go to announced_).
  std::vector<std::string> Completions() {
    std::vector<std::string> done;
    while (std::unique_ptr<WQMessageBase> message = Next()) {
      if (message->getTagID() == Indexing::TransferComplete::kTag) {
        WQMessageBase* info = message->getObjectAccessor(
            true, false, 1, 1, Indexing::TransferComplete::kTag, 0xc4684e,
            Indexing::StreamInfo::kModule, Indexing::StreamInfo::kNumber);
        done.push_back(info->getstring(8, 14, Indexing::StreamInfo::kTag, 0xbf78bb));
      } else if (message->getTagID() == Indexing::TransferFileReq::kTag) {
        announced_.push_back(message->getstring(2, 2, Indexing::TransferFileReq::kTag, 0x25c627));
        Indexing::TransferFileResp have;  // already here: not sent
        have.setint64(2, 5, 0, Indexing::TransferFileResp::kTag, 0x32326c);
        bool timedOut = false;
        EXPECT_FALSE(client_.SendXMLMessage(&have, 0, 10, timedOut).IsError());
      }
    }
    return done;
  }
  // True when the session was given back: no hold is left to release.
  bool SessionGivenBack() {
    std::lock_guard<std::mutex> guard(lock_);
    return server_->ReleaseSession(handle_).IsError();
  }

  std::atomic<bool> quit_{false};
  I2::UploadsHandler uploads_;
  std::unique_ptr<CTxNetworkServer> server_;
  CTxNetwork client_;
  std::mutex lock_;  // guards handle_ and outcome_
  int64_t handle_ = 0;
  I2::FilePushOutcome outcome_;
  std::vector<std::string> announced_;
  std::string jobDir_;
};

TEST_F(FilePushTest, EveryStreamIsClosedByOneCompletionAndTheSessionGivenBack) {
  EXPECT_NE(Request(), 0);
  EXPECT_EQ(Completions(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(Eventually([&] { return uploads_.QueueCount() == 0; }));
  EXPECT_TRUE(SessionGivenBack());
}

TEST_F(FilePushTest, HiddenTemporariesAreNeverPushed) {
  const std::string dir = jobDir_ + "/db/s1/n1/c1";
  for (const char* hidden : {".ActionLog_2.al.4711.0.part", ".ActionLog.4711.1.tmp", ".x"})
    std::ofstream(dir + "/" + hidden) << "partial";
  EXPECT_NE(Request(), 0);
  EXPECT_EQ(Completions(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(announced_, (std::vector<std::string>{"ActionLog_1.al", "ActionLog_1.al"}));
}

TEST_F(FilePushTest, AStreamWhoseFolderCannotBeReadIsDiscardedAndTheSessionGivenBack) {
  FaultyOs os;
  os.readDirErrno = EIO;
  FXOsOverride failing(os);
  const int64_t group = Request();
  EXPECT_NE(group, 0) << "the reply goes out before the first queue";
  EXPECT_EQ(Completions(), std::vector<std::string>{});
  EXPECT_EQ(uploads_.QueueCount(), 0u) << "nothing left suspended";
  EXPECT_EQ(uploads_.GetPendingWork(static_cast<I2::UploadHandle_t>(group)), 0u);
  {
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_TRUE(outcome_.queuesMade);
  }
  EXPECT_TRUE(SessionGivenBack());
}

}  // namespace
}  // namespace fetchtest
