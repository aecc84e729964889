// File transfer between a client and a session server of this process:
// byte-identical puts, refusals, a full disk and a stalled sender.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "messages/wq_message_base.h"
#include "net_test_support.h"
#include "testsupport/publication_log.h"

using nettest::LoopbackTest;
using nettest::PutAcross;

namespace {

// Drives whole puts between a CTxNetwork client and the server's object for the same session, then
// checks the destination folder, the error each side returns and whether the session still carries
// a message. Open sets up that pair and keeps the server's handle in handle_, which TearDown
// releases. PutAcross runs both halves of a put, while tests that need to step in between run the
// request and the response on threads of their own. Disk faults and pauses come from an
// FXOsOverride, which acts on sender and receiver alike since both live in this process.
class TransferTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    source_ = MachineOf(ClientName()) + "/outbox";
    dest_ = MachineOf("client2") + "/inbox/deep";
  }
  // Listening comes first, then connecting, since ServerSideOf looks up the session of a client
  // that is already connected. The handle overwrites handle_, so a test that wants a second
  // session has to keep and release that one itself.
  void Open(CTxNetwork& client, CTxNetwork*& serverSide) {
    StartServer(nullptr);
    Connect(client);
    handle_ = ServerSideOf(client, serverSide);
  }
  // The session still carries messages after what the test did.
  void ExpectSessionWorks(CTxNetwork& client, CTxNetwork* serverSide) {
    // The ack travels from server to client, the direction in which transfer answers go, and its
    // code 77 tells it from other acks.
    std::unique_ptr<WQMessageBase> ack = nettest::MakeAck(77, "still there");
    bool timedOut = false;
    ASSERT_FALSE(serverSide->SendXMLMessage(ack.get(), 0, 10, timedOut).IsError());
    WQMessageBase* got = nullptr;
    CZuError err = client.ReceiveXMLMessage(nullptr, got, nullptr, 0, 10, timedOut);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The received message belongs to the caller; taking it over here frees it even when the check
    // below fails.
    std::unique_ptr<WQMessageBase> owned(got);
    EXPECT_EQ(nettest::AckCode(*got), 77);
  }
  // The test's local client objects are already destroyed when this runs, so the server's side is
  // released after its peer has gone.
  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_FALSE(server_.Server().ReleaseSession(handle_).IsError());
    }
    LoopbackTest::TearDown();
  }

  std::string source_;
  std::string dest_;
  // Zero means that Open stored no session, as in the test that works with raw sessions and
  // releases each handle itself.
  int64_t handle_ = 0;
};

TEST_F(TransferTest, PutsArriveByteIdenticalInAFolderMadeForThem) {
  CTxNetwork client;
  CTxNetwork* serverSide = nullptr;
  Open(client, serverSide);
  // Empty, tiny, either side of a chunk, several chunks.
  const std::vector<size_t> sizes = {0, 1, (64 << 10) - 65, (64 << 10) - 63, 3 << 20};
  // The sizes in the middle are 65471 and 65473 bytes, one below and one above 65472. All five
  // puts share one session, so each later one also needs the earlier ones to have left the stream
  // in order.
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "log_" + std::to_string(size) + ".al";
    const std::string bytes = nettest::PatternBytes(size, static_cast<uint32_t>(size));
    nettest::WriteBytes(source_ + "/" + name, bytes);
    nettest::PutOutcome outcome = PutAcross(client, serverSide, source_, name, dest_);
    ASSERT_FALSE(outcome.sent.IsError()) << outcome.sent.AsString();
    ASSERT_FALSE(outcome.received.IsError()) << outcome.received.AsString();
    // Comparing inside EXPECT_TRUE keeps gtest from printing both strings, up to 3 MiB each, on a
    // mismatch.
    EXPECT_TRUE(nettest::ReadBytes(dest_ + "/" + name) == bytes);
  }
  EXPECT_EQ(nettest::ListDir(dest_).size(), sizes.size());  // no temporary file left
  ExpectSessionWorks(client, serverSide);
}

// A received file is published durably before the receiver answers: written,
// synced, renamed, its folder synced.
TEST_F(TransferTest, AReceivedFileIsSyncedRenamedAndItsFolderSynced) {
  CTxNetwork client;
  CTxNetwork* serverSide = nullptr;
  Open(client, serverSide);
  nettest::WriteBytes(source_ + "/log.al", nettest::PatternBytes(100000, 5));
  PublicationLog os;
  nettest::PutOutcome outcome;
  {
    // The override covers just the transfer: the source file is written before it, and it ends
    // before the log is read.
    FXOsOverride useIt(os);
    outcome = PutAcross(client, serverSide, source_, "log.al", dest_);
  }
  ASSERT_FALSE(outcome.received.IsError()) << outcome.received.AsString();
  EXPECT_EQ(os.StepsOf(dest_ + "/log.al"), PublicationLog::Durable());
}

// Two sessions receive one name into one folder at once, each as its
// session's first transfer (one transfer id on both): each writes its own
// temporary, and the one published last stands.
TEST_F(TransferTest, TwoSessionsReceivingOneNameIntoOneFolderEachStoreTheirBytes) {
  CTxNetwork first;
  CTxNetwork second;
  CTxNetwork* firstSide = nullptr;
  CTxNetwork* secondSide = nullptr;
  Open(first, firstSide);
  Connect(second);
  // TearDown knows only handle_, which belongs to the first session, so this handle is released at
  // the end of the test.
  const int64_t secondHandle = ServerSideOf(second, secondSide);
  // A second source folder lets two files with the same name hold different bytes.
  const std::string otherSource = MachineOf(ClientName()) + "/outbox2";
  const std::string firstBytes = nettest::PatternBytes(200000, 1);
  const std::string secondBytes = nettest::PatternBytes(150000, 2);
  nettest::WriteBytes(source_ + "/log.al", firstBytes);
  nettest::WriteBytes(otherSource + "/log.al", secondBytes);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;     // the first reception waits before its first write
  bool release = false;
  nettest::HookOs os;
  os.watch = ".part";
  os.onWrite = [&](int call) {
    // Only write number 1 is held. The second put starts after held is set, so its writes come
    // later in the count and pass straight through.
    if (call != 1) return 0;
    std::unique_lock<std::mutex> lock(mu);
    held = true;
    cv.notify_all();
    // Waiting gives up mu, which the test thread needs to see held and to set release. The time
    // limit ends the wait even if release is never set.
    cv.wait_for(lock, nettest::kHangGuard, [&] { return release; });
    return 0;
  };
  // Declared after the mutex, the flags and the hooks, so it is destroyed before them and no hook
  // can run on dead locals.
  FXOsOverride useIt(os);
  nettest::PutOutcome firstOutcome;
  std::thread firstPut(
      [&] { firstOutcome = PutAcross(first, firstSide, source_, "log.al", dest_); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // An ASSERT would return from the test with firstPut still joinable, and destroying a joinable
    // std::thread ends the process.
    EXPECT_TRUE(cv.wait_for(lock, nettest::kHangGuard, [&] { return held; }));
  }
  const nettest::PutOutcome secondOutcome =
      PutAcross(second, secondSide, otherSource, "log.al", dest_);
  EXPECT_FALSE(secondOutcome.received.IsError()) << secondOutcome.received.AsString();
  EXPECT_FALSE(secondOutcome.sent.IsError()) << secondOutcome.sent.AsString();
  // The first reception has written nothing yet and still holds its own temporary, so the name
  // must show the second session's 150000 bytes.
  EXPECT_TRUE(nettest::ReadBytes(dest_ + "/log.al") == secondBytes);
  {
    std::lock_guard<std::mutex> guard(mu);
    // Set under mu, so the change cannot fall between the hook's check of release and its going to
    // sleep, where the notification would be lost.
    release = true;
    cv.notify_all();
  }
  firstPut.join();
  EXPECT_FALSE(firstOutcome.received.IsError()) << firstOutcome.received.AsString();
  EXPECT_FALSE(firstOutcome.sent.IsError()) << firstOutcome.sent.AsString();
  // The held reception renames last, so its 200000 bytes replace the 150000 checked above.
  EXPECT_TRUE(nettest::ReadBytes(dest_ + "/log.al") == firstBytes);
  EXPECT_EQ(nettest::ListDir(dest_).size(), 1u);  // no temporary file left
  EXPECT_FALSE(server_.Server().ReleaseSession(secondHandle).IsError());
}

// Raw sessions write the records here, because PutFileRequest itself turns down a name such as
// ../a.al. Each case gets a new session, while the one server runs through all of them.
TEST_F(TransferTest, ReceiverRefusesWhatItMustNotWrite) {
  StartServer(nullptr);
  struct Case {
    std::string name;
    std::string dest;
  };
  // The first three cases spoil the file name, the next three the destination: empty, with a ..
  // step inside, or relative.
  const std::vector<Case> cases = {
      {"a/b", dest_},          {"..", dest_},           {".", dest_},
      {"ok.al", ""},           {"ok.al", dest_ + "/../x"}, {"ok.al", "../x"},
      {std::string(1024, 'n'), dest_},  // not terminated within its field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " into " + c.dest);
    nettest::RawSession raw;
    raw.Connect(ClientName(), "Svc");
    // Deliveries add up over the cases. With two recorded so far, the test waits for a third and
    // reads index 2.
    const size_t before = server_.Deliveries().size();
    // An ordinary message goes first, since its delivery is what tells the test the handle of this
    // session.
    raw.Write(netimpl::MakeFrame(netimpl::FrameType::kMessage,
                                 "<?xml version=\"1.0\"?><Common_Ack errorCode=\"0\"/>"));
    ASSERT_TRUE(server_.AwaitDeliveries(before + 1));
    const int64_t handle = server_.Deliveries()[before].handle;
    CTxNetwork* serverSide = nullptr;
    ASSERT_FALSE(server_.Server().AcquireSession(handle, &serverSide).IsError());
    txsFilexferRequest record = nettest::RecordFor("", c.dest);
    // memcpy puts down exactly the given bytes. For the name of 1024 characters a strcpy would add
    // a zero byte past the end of the field.
    std::memcpy(record.fileName, c.name.data(), std::min(c.name.size(), size_t{1024}));
    raw.Write(netimpl::MakeTransferFrame(netimpl::FrameType::kFileRecord, 1,
                                         netimpl::EncodeRecord(record)));

    txsFilexferRequest got;
    CZuError err = I2::Utils::ReceiveIndexUploadRequest(serverSide, got, 10);
    // The refusal may come from reading the request or from answering it. The answer says true, so
    // an error here is the receiver's own check and not the caller's choice.
    if (!err.IsError()) {
      bool timedOut = false;
      err = serverSide->PutFileResponse(true, got, "client2", 10, timedOut);
    }
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22) << err.AsString();
    netimpl::Frame answer;
    ASSERT_TRUE(raw.Read(answer));
    EXPECT_EQ(answer.type, netimpl::FrameType::kAnswer);
    // The first eight payload bytes are the transfer id, so the answer code is byte 8.
    EXPECT_EQ(answer.payload[8], static_cast<char>(netimpl::AnswerCode::kRefused));
    EXPECT_TRUE(nettest::ListDir(dest_).empty());
    EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  }
}

TEST_F(TransferTest, RefusalsReachTheSenderAndKeepTheSession) {
  CTxNetwork client;
  CTxNetwork* serverSide = nullptr;
  Open(client, serverSide);
  nettest::WriteBytes(source_ + "/a.al", "abc");
  bool timedOut = false;
  txsFilexferRequest bad = nettest::RecordFor("../a.al", dest_);
  // No receiver is running at this point, so the error comes from the sending side's own check of
  // the name.
  EXPECT_EQ(FXErrorUtil::GetErrNo(client.PutFileRequest(source_, bad, 10, timedOut)), 22);

  // PutFileRequest returns only once the receiver has answered, so it needs a thread beside the
  // one that answers.
  std::thread sender([&] {
    txsFilexferRequest record = nettest::RecordFor("a.al", dest_);
    CZuError err = client.PutFileRequest(source_, record, 10, timedOut);
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22) << err.AsString();
  });
  txsFilexferRequest record;
  ASSERT_FALSE(I2::Utils::ReceiveIndexUploadRequest(serverSide, record, 10).IsError());
  // A flag of its own, because the sender thread may be writing timedOut at the same moment.
  bool refusedTimedOut = false;
  // Passing false refuses the file. That counts as success for the receiver, while the sender gets
  // error 22.
  EXPECT_FALSE(serverSide->PutFileResponse(false, record, "client2", 10, refusedTimedOut).IsError());
  sender.join();
  EXPECT_TRUE(nettest::ListDir(dest_).empty());
  EXPECT_TRUE(client.IsConnectionGood());
  ExpectSessionWorks(client, serverSide);
}

TEST_F(TransferTest, AFullDiskLeavesNothingAndBothSidesFail) {
  CTxNetwork client;
  CTxNetwork* serverSide = nullptr;
  Open(client, serverSide);
  nettest::WriteBytes(source_ + "/big.al", nettest::PatternBytes(2 << 20, 3));
  nettest::HookOs os;
  os.watch = ".part";
  // A hook's return value is the errno to fail with, and 0 lets the call go on. The first write
  // succeeds, so there is a partly written temporary to remove when the second one fails.
  os.onWrite = [](int call) { return call >= 2 ? ENOSPC : 0; };
  nettest::PutOutcome outcome;
  {
    FXOsOverride useIt(os);
    outcome = PutAcross(client, serverSide, source_, "big.al", dest_);
  }
  EXPECT_TRUE(outcome.sent.IsError());
  EXPECT_TRUE(outcome.received.IsError());
  // The system's text for ENOSPC has to survive into the receiver's error.
  EXPECT_NE(outcome.received.AsString().find("No space"), std::string::npos)
      << outcome.received.AsString();
  EXPECT_TRUE(nettest::ListDir(dest_).empty());
  EXPECT_TRUE(client.IsConnectionGood());
  ExpectSessionWorks(client, serverSide);
}

TEST_F(TransferTest, AStalledSenderTimesOutOnTheManualClockAndLeavesNothing) {
  UseManualClock();
  CTxNetwork client;
  CTxNetwork* serverSide = nullptr;
  Open(client, serverSide);
  nettest::WriteBytes(source_ + "/slow.al", nettest::PatternBytes(1 << 20, 4));
  // Guards the three flags below, which the hooks on the transfer threads share with the test
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;  // the sender waits before its second chunk
  bool written = false;  // the receiver has stored the first one
  bool release = false;
  nettest::HookOs os;
  os.watch = "slow.al";  // the source and the receiver's temporary file
  os.onRead = [&](int call) {
    // The first read passes, so one chunk reaches the receiver; the sender then stops inside its
    // second read with the file unfinished.
    if (call != 2) return 0;
    std::unique_lock<std::mutex> lock(mu);
    stalled = true;
    cv.notify_all();
    cv.wait_for(lock, nettest::kHangGuard, [&] { return release; });
    return 0;
  };
  os.onWrite = [&](int) {
    std::lock_guard<std::mutex> guard(mu);
    written = true;
    cv.notify_all();
    return 0;
  };
  FXOsOverride useIt(os);
  CZuError sent;
  std::thread sender([&] {
    txsFilexferRequest record = nettest::RecordFor("slow.al", dest_);
    bool timedOut = false;
    sent = client.PutFileRequest(source_, record, 10, timedOut);
  });
  // The receiver thread writes these two without a lock; the test reads them only after joining
  // it.
  CZuError received;
  bool receiveTimedOut = false;
  std::thread receiver([&] {
    txsFilexferRequest record;
    received = I2::Utils::ReceiveIndexUploadRequest(serverSide, record, 10);
    if (!received.IsError()) {
      received = serverSide->PutFileResponse(true, record, "client2", 10, receiveTimedOut);
    }
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Both flags are needed: stalled says that no second chunk is coming, and written that the
    // receiver is past the request and in the middle of the file.
    ASSERT_TRUE(cv.wait_for(lock, nettest::kHangGuard, [&] { return stalled && written; }));
  }
  // Advancing before the receiver waits could let it count its 10 seconds from the new time, and
  // it would then never expire.
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the receiver, waiting for the second chunk
  // Eleven seconds pass the receiver's limit of 10 without any real waiting.
  clock_.Advance(std::chrono::seconds(11));
  receiver.join();
  EXPECT_TRUE(received.IsError());
  EXPECT_TRUE(receiveTimedOut);
  EXPECT_TRUE(nettest::ListDir(dest_).empty());
  {
    std::lock_guard<std::mutex> guard(mu);
    // The sender goes on only after the receiver has given up and cleaned its folder, so its put
    // must end in an error.
    release = true;
    cv.notify_all();
  }
  sender.join();
  EXPECT_TRUE(sent.IsError());
}

}  // namespace
