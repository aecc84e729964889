// Sessions and file puts between this process and a peer process playing
// another machine of the site.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "messages/message_classes.h"
#include "net_test_support.h"

using nettest::MakeAck;

namespace {

constexpr uint32_t kFileNeededHash = 0x32326c;
constexpr uint32_t kFileNameHash = 0x25c627;

// The tests use this fixture in two ways. Either StartServingPeer makes the other process the
// serving side and the test is its client, or the test calls StartServer and a put-mode peer
// connects to it.
class PeerTest : public nettest::LoopbackTest {
 protected:
  // A peer machine "client2" serving "Peer".
  void StartServingPeer() {
    // The argument is Peer_1, while the endpoint is awaited and connected to as Peer. The process
    // id is kept so that a test can kill the peer in mid-transfer.
    peerPid_ = StartPeer("client2", {"--service", "Peer_1"});
    ASSERT_TRUE(AwaitEndpoint("client2", "Peer"));
  }
  // Announces the file as the upload queues do and waits for "needed".
  void Announce(CTxNetwork& session, const std::string& name) {
    Indexing::TransferFileReq request;
    request.setstring(2, 2, name, request.getTagID(), kFileNameHash);
    bool timedOut = false;
    ASSERT_FALSE(session.SendXMLMessage(&request, 0, 30, timedOut).IsError());
    WQMessageBase* reply = nullptr;
    CZuError err = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, timedOut);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::unique_ptr<WQMessageBase> owned(reply);
    ASSERT_EQ(reply->getTagID(), Indexing::TransferFileResp::kTag);
    EXPECT_EQ(reply->getint64(5, reply->getTagID(), kFileNeededHash), 1);
  }

  int peerPid_ = 0;
};

TEST_F(PeerTest, MessageAndReplyBetweenTwoProcesses) {
  StartServingPeer();
  CTxNetwork session;
  CZuError err = session.Connect("client2", "Peer", 30);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  CZuString name;
  ASSERT_FALSE(session.GetRemoteClientName(name).IsError());
  EXPECT_EQ(name.str(), "client2");
  // Both rounds use one session; the negative code shows that the sign survives the trip to the
  // other process and back.
  for (int64_t code : {42, -1}) {
    std::unique_ptr<WQMessageBase> ack = MakeAck(code, "over there");
    bool timedOut = false;
    ASSERT_FALSE(session.SendXMLMessage(ack.get(), 0, 30, timedOut).IsError());
    WQMessageBase* reply = nullptr;
    err = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, timedOut);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::unique_ptr<WQMessageBase> owned(reply);
    EXPECT_EQ(reply->AsString(), ack->AsString());
  }
  err = session.Disconnect();
  EXPECT_FALSE(err.IsError()) << err.AsString();  // the peer answered the close notice
}

TEST_F(PeerTest, FilePutIntoAnotherMachinesFolder) {
  StartServingPeer();
  CTxNetwork session;
  ASSERT_FALSE(session.Connect("client2", "Peer", 30).IsError());
  const std::string source = MachineOf(ClientName()) + "/logs_out";
  const std::string dest = MachineOf("client2") + "/cache/db1";
  // 1000 bytes and 5 << 20 = 5242880 bytes go over the same session, so the second put also shows
  // that the first left the session usable.
  for (size_t size : {size_t{1000}, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size) + ".al";
    const std::string bytes = nettest::PatternBytes(size, 11);
    nettest::WriteBytes(source + "/" + name, bytes);
    Announce(session, name);
    txsFilexferRequest record = nettest::RecordFor(name, dest);
    bool timedOut = false;
    CZuError err = session.PutFileRequest(source, record, 30, timedOut);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The file is read as soon as the put returns, so success must mean that it already stands
    // complete under its final name. EXPECT_TRUE on the comparison keeps a failure from printing
    // megabytes of bytes.
    EXPECT_TRUE(nettest::ReadBytes(dest + "/" + name) == bytes);
  }
  // Exactly the two files: a temporary file left beside them would raise the count.
  EXPECT_EQ(nettest::ListDir(dest).size(), 2u);
}

TEST_F(PeerTest, FilePutFromAnotherMachine) {
  // Without a handler the callback only records and frees a message that is not a close notice;
  // the test works the session itself.
  StartServer(nullptr);
  const std::string source = MachineOf("client2") + "/out";
  const std::string dest = MachineOf(ClientName()) + "/in";
  const std::string bytes = nettest::PatternBytes(6 << 20, 12);
  nettest::WriteBytes(source + "/big.al", bytes);
  std::unique_ptr<TxProcess> putter =
      LaunchPeer("client2", {"--put", ClientName() + "/Svc", "--dir", source, "--file", "big.al",
                             "--dest", dest});
  // The peer's first message is needed here only for its handle, which leads to the session
  // object.
  ASSERT_TRUE(server_.AwaitDeliveries(1));
  int64_t handle = server_.Deliveries()[0].handle;
  CTxNetwork* serverSide = nullptr;
  ASSERT_FALSE(server_.Server().AcquireSession(handle, &serverSide).IsError());
  CZuString name;
  ASSERT_FALSE(serverSide->GetRemoteClientName(name).IsError());
  EXPECT_EQ(name.str(), "client2");
  txsFilexferRequest record;
  ASSERT_FALSE(I2::Utils::ReceiveIndexUploadRequest(serverSide, record, 30).IsError());
  bool timedOut = false;
  CZuError err = serverSide->PutFileResponse(true, record, "client2", 30, timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  // Both ends have to report success: the receiver by its error object, the sender by exit code 0.
  EXPECT_EQ(FinishPeer(*putter), 0);
  EXPECT_TRUE(nettest::ReadBytes(dest + "/big.al") == bytes);
}

TEST_F(PeerTest, ASenderThatDiesMidTransferLeavesNothing) {
  StartServer(nullptr);
  const std::string source = MachineOf("client2") + "/out";
  const std::string dest = MachineOf(ClientName()) + "/in";
  nettest::WriteBytes(source + "/big.al", nettest::PatternBytes(20 << 20, 13));
  std::unique_ptr<TxProcess> putter =
      LaunchPeer("client2", {"--put", ClientName() + "/Svc", "--dir", source, "--file", "big.al",
                             "--dest", dest});
  const int pid = putter->GetProcessId();
  ASSERT_TRUE(server_.AwaitDeliveries(1));
  int64_t handle = server_.Deliveries()[0].handle;
  CTxNetwork* serverSide = nullptr;
  ASSERT_FALSE(server_.Server().AcquireSession(handle, &serverSide).IsError());
  nettest::HookOs os;
  os.watch = ".part";
  // The hook kills the sender at the receiver's first write and returns 0, which lets the write
  // itself run. The put must therefore fail because the peer is gone, not because of an injected
  // file error.
  os.onWrite = [pid](int call) {
    if (call == 1) ::kill(pid, SIGKILL);
    return 0;
  };
  CZuError err;
  {
    FXOsOverride useIt(os);
    txsFilexferRequest record;
    ASSERT_FALSE(I2::Utils::ReceiveIndexUploadRequest(serverSide, record, 30).IsError());
    bool timedOut = false;
    err = serverSide->PutFileResponse(true, record, "client2", 30, timedOut);
  }
  EXPECT_TRUE(err.IsError());
  // Neither the finished file nor a partial one may remain.
  EXPECT_TRUE(nettest::ListDir(dest).empty());
  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  // A peer ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(FinishPeer(*putter), 128 + SIGKILL);
}

TEST_F(PeerTest, AReceiverThatDiesMidTransferFailsTheSender) {
  StartServingPeer();
  CTxNetwork session;
  ASSERT_FALSE(session.Connect("client2", "Peer", 30).IsError());
  const std::string source = MachineOf(ClientName()) + "/logs_out";
  nettest::WriteBytes(source + "/big.al", nettest::PatternBytes(20 << 20, 14));
  Announce(session, "big.al");
  nettest::HookOs os;
  os.watch = "/logs_out/big.al";
  const int pid = peerPid_;
  // The receiver is killed at the third read of the source file, when two reads have already
  // passed. Returning 0 lets the read succeed, which leaves the lost peer as the cause of the
  // failure.
  os.onRead = [pid](int call) {
    if (call == 3) ::kill(pid, SIGKILL);
    return 0;
  };
  FXOsOverride useIt(os);
  txsFilexferRequest record = nettest::RecordFor("big.al", MachineOf("client2") + "/in");
  bool timedOut = false;
  CZuError err = session.PutFileRequest(source, record, 30, timedOut);
  EXPECT_TRUE(err.IsError());
  // Besides returning an error, the broken put must leave the session marked as no longer good.
  EXPECT_FALSE(session.IsConnectionGood());
}

}  // namespace
