// Sessions between a client and a session server of this process: the
// two-way delivery rule, callbacks run by the readers (one at a time, in
// order, never holding up the reading), close notices, time-outs, the site
// key, frames a peer must not send, a send on a session its peer closed,
// and session holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "authority/credential_files.h"
#include "authority/site_authority.h"
#include "messages/message_classes.h"
#include "net_test_support.h"
#include "testsupport/wait_until.h"

using nettest::LoopbackTest;
using nettest::MakeAck;

namespace {

using SessionTest = LoopbackTest;

TEST_F(SessionTest, MessageReachesTheCallbackAndItsReplyComesBack) {
  StartServer(nettest::Echo);
  CTxNetwork client;
  Connect(client);
  RoundTrip(client, 7);
  RoundTrip(client, -1);
  auto deliveries = server_.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].tag, Common::Ack::kTag);
  // Both messages carry one handle: it names the session, not the message.
  EXPECT_EQ(deliveries[0].handle, deliveries[1].handle);

  CZuString name;
  ASSERT_FALSE(client.GetRemoteClientName(name).IsError());
  EXPECT_EQ(name.str(), ClientName());
  CTxNetwork* serverSide = nullptr;
  // The acquire takes a hold on the session from outside the callback; the release below gives it
  // back.
  ASSERT_FALSE(server_.Server().AcquireSession(deliveries[0].handle, &serverSide).IsError());
  ASSERT_FALSE(serverSide->GetRemoteClientName(name).IsError());
  EXPECT_EQ(name.str(), ClientName());  // the identity the key proved
  EXPECT_FALSE(server_.Server().ReleaseSession(deliveries[0].handle).IsError());
}

TEST_F(SessionTest, MessageGoesToTheWaitingThreadNotTheCallback) {
  UseManualClock();
  StartServer(nullptr);
  CTxNetwork client;
  Connect(client);
  CTxNetwork* serverSide = nullptr;
  int64_t handle = ServerSideOf(client, serverSide);  // delivery 1

  WQMessageBase* got = nullptr;
  CZuError received;
  std::thread waiter([&] {
    bool timedOut = false;
    received = serverSide->ReceiveXMLMessage(nullptr, got, nullptr, 0, 30, timedOut);
  });
  // The thread has to be waiting before the message is sent. Sent earlier, the message could find
  // no receiver and go to the callback, and the thread would wait on a clock that nobody advances.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  bool timedOut = false;
  std::unique_ptr<WQMessageBase> second = MakeAck(2, "to the waiter");
  ASSERT_FALSE(client.SendXMLMessage(second.get(), 0, 10, timedOut).IsError());
  waiter.join();
  ASSERT_FALSE(received.IsError()) << received.AsString();
  std::unique_ptr<WQMessageBase> owned(got);
  EXPECT_EQ(nettest::AckCode(*got), 2);

  // Nobody waits any more: the next message goes to the callback.
  std::unique_ptr<WQMessageBase> third = MakeAck(3, "to the callback");
  ASSERT_FALSE(client.SendXMLMessage(third.get(), 0, 10, timedOut).IsError());
  ASSERT_TRUE(server_.AwaitDeliveries(2));
  // AwaitDeliveries only waits for at least two. The exact count shows that the second message
  // never reached the callback: the two are ServerSideOf's Ack and the third message.
  EXPECT_EQ(server_.Deliveries().size(), 2u);
  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
}

// An answer with no receiver waiting is kept on its session, while a request in the same position
// goes to the callback. The test tells the two apart by sending one of each.
TEST_F(SessionTest, AnswerToARequestOfTheServerSideWaitsForItsReceiver) {
  StartServer(nullptr);
  CTxNetwork client;
  Connect(client);
  CTxNetwork* serverSide = nullptr;
  int64_t handle = ServerSideOf(client, serverSide);  // delivery 1

  // The server side asks; the answer arrives before anyone waits for it.
  bool timedOut = false;
  Indexing::TransferStatusReq request;
  request.setint64(1, 1, 42, Indexing::TransferStatusReq::kTag, 0x26e28);
  ASSERT_FALSE(serverSide->SendXMLMessage(&request, 0, 10, timedOut).IsError());
  WQMessageBase* asked = nullptr;
  ASSERT_FALSE(client.ReceiveXMLMessage(nullptr, asked, nullptr, 0, 10, timedOut).IsError());
  std::unique_ptr<WQMessageBase> askedOwned(asked);
  Indexing::TransferStatusResp answer;
  answer.setint64(1, 1, 7, Indexing::TransferStatusResp::kTag, 0x2d3db8);
  ASSERT_FALSE(client.SendXMLMessage(&answer, 0, 10, timedOut).IsError());
  // A request sent after the answer reaches the callback: by then the
  // answer has been routed too.
  Indexing::TransferStatusReq next;
  ASSERT_FALSE(client.SendXMLMessage(&next, 0, 10, timedOut).IsError());
  ASSERT_TRUE(server_.AwaitDeliveries(2));
  EXPECT_EQ(server_.Deliveries().back().tag, Indexing::TransferStatusReq::kTag);

  WQMessageBase* got = nullptr;
  // No new message is sent for this receive: it has to return the answer that was kept, recognised
  // by its value 7.
  ASSERT_FALSE(serverSide->ReceiveXMLMessage(nullptr, got, nullptr, 0, 10, timedOut).IsError());
  std::unique_ptr<WQMessageBase> owned(got);
  EXPECT_EQ(got->getTagID(), Indexing::TransferStatusResp::kTag);
  EXPECT_EQ(got->getint64(1, Indexing::TransferStatusResp::kTag, 0x2d3db8), 7);
  // Still two, ServerSideOf's Ack and the request sent last, so the answer was not handed to the
  // callback as well.
  EXPECT_EQ(server_.Deliveries().size(), 2u);
  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
}

TEST_F(SessionTest, CallbacksRunOneAtATimeAndInOrderAcrossSessions) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::mutex mu;  // guards seen
  std::map<int64_t, std::vector<int64_t>> seen;  // codes per session, in callback order
  StartServer([&](CTxNetworkServer& server, int64_t handle, WQMessageBase& message) {
    // The counter inside holds the callbacks running now, and most keeps the highest value seen. A
    // failed exchange reloads before, so the loop ends when now is stored or another thread has
    // stored at least as much. Two overlapping callbacks would give now = 2 and leave most at 2.
    const int now = ++inside;
    int before = most.load();
    while (now > before && !most.compare_exchange_weak(before, now)) {
    }
    {
      std::lock_guard<std::mutex> guard(mu);
      seen[handle].push_back(nettest::AckCode(message));
    }
    std::this_thread::yield();  // a second callback, were one started, would overlap
    --inside;
    nettest::Echo(server, handle, message);
  });
  // Each client sends all its messages before reading the echoes, so that
  // both readers find several sessions with several messages at once.
  constexpr int kClients = 4;
  constexpr int kMessages = 40;
  std::vector<std::unique_ptr<CTxNetwork>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<CTxNetwork>());
    Connect(*clients.back());
  }
  std::vector<std::thread> senders;
  for (auto& client : clients) {
    // Capturing the vector's element by reference holds because the clients are all added before
    // the first thread starts, and the vector is not changed while the threads run.
    senders.emplace_back([&client] {
      bool timedOut = false;
      for (int i = 0; i < kMessages; ++i) {
        std::unique_ptr<WQMessageBase> ack = MakeAck(i, "in order");
        EXPECT_FALSE(client->SendXMLMessage(ack.get(), 0, 10, timedOut).IsError());
      }
      for (int i = 0; i < kMessages; ++i) {
        WQMessageBase* reply = nullptr;
        ASSERT_FALSE(client->ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, timedOut).IsError());
        std::unique_ptr<WQMessageBase> owned(reply);
        EXPECT_EQ(nettest::AckCode(*reply), i);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  // Exactly 1: a 0 would mean that no callback ran, 2 or more that callbacks overlapped.
  EXPECT_EQ(most.load(), 1);
  std::vector<int64_t> expected(kMessages);
  for (int i = 0; i < kMessages; ++i) expected[i] = i;
  std::lock_guard<std::mutex> guard(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kClients));
  // Each session must show 0 to 39 in sending order. How the four sessions interleave is left
  // open, as running one at a time does not fix it.
  for (const auto& [handle, codes] : seen) EXPECT_EQ(codes, expected) << "session " << handle;
}

TEST_F(SessionTest, ALongCallbackDoesNotHoldUpTheReadingOfAnySession) {
  UseManualClock();
  // Code 100 starts a callback that waits for the next message of its own
  // session, as a callback that takes long work does; any other is echoed.
  StartServer([](CTxNetworkServer& server, int64_t handle, WQMessageBase& message) {
    if (nettest::AckCode(message) != 100) return nettest::Echo(server, handle, message);
    CTxNetwork* session = nullptr;
    ASSERT_FALSE(server.AcquireSession(handle, &session).IsError());
    WQMessageBase* next = nullptr;
    bool timedOut = false;
    // This receive runs inside the callback, so it can only succeed if the reading goes on without
    // waiting for the callback to return.
    ASSERT_FALSE(session->ReceiveXMLMessage(nullptr, next, nullptr, 0, 30, timedOut).IsError());
    std::unique_ptr<WQMessageBase> owned(next);
    EXPECT_FALSE(session->SendXMLMessage(next, 0, 10, timedOut).IsError());
    EXPECT_FALSE(server.ReleaseSession(handle).IsError());
  });
  // The callback of longOne blocks, the message of queued has to wait for that callback, and
  // waitedOn shows that reading continues in the meantime.
  CTxNetwork longOne, waitedOn, queued;
  Connect(longOne);
  Connect(waitedOn);
  Connect(queued);
  CTxNetwork* waitedOnServer = nullptr;
  const int64_t waitedOnHandle = ServerSideOf(waitedOn, waitedOnServer);  // delivery 1
  bool timedOut = false;
  WQMessageBase* echo = nullptr;
  ASSERT_FALSE(waitedOn.ReceiveXMLMessage(nullptr, echo, nullptr, 0, 10, timedOut).IsError());
  delete echo;

  std::unique_ptr<WQMessageBase> start = MakeAck(100, "long");
  ASSERT_FALSE(longOne.SendXMLMessage(start.get(), 0, 10, timedOut).IsError());
  ASSERT_TRUE(server_.AwaitDeliveries(2));
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the long callback waits
  // Queued behind the long callback: callbacks run one at a time.
  std::unique_ptr<WQMessageBase> behind = MakeAck(7, "queued");
  ASSERT_FALSE(queued.SendXMLMessage(behind.get(), 0, 10, timedOut).IsError());

  // Another session is read meanwhile: a thread waiting on it gets its message.
  WQMessageBase* got = nullptr;
  CZuError received;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    bool waiterTimedOut = false;
    received = waitedOnServer->ReceiveXMLMessage(nullptr, got, nullptr, 0, 30, waiterTimedOut);
    done = true;
  });
  // The two waiters are the long callback and this thread. The result is kept instead of asserted,
  // because a return with the thread still joinable would end the program through std::thread's
  // destructor.
  const bool waiting = clock_.WaitForWaiters(2);
  std::unique_ptr<WQMessageBase> toWaiter = MakeAck(8, "to the waiter");
  EXPECT_FALSE(waitedOn.SendXMLMessage(toWaiter.get(), 0, 10, timedOut).IsError());
  const auto guard = std::chrono::steady_clock::now() + nettest::kHangGuard;
  while (!done && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool arrived = done.load();
  // Advancing 31 seconds passes the 30-second limit of both waits, so the join below returns even
  // when the message never arrived.
  if (!arrived) clock_.Advance(std::chrono::seconds(31));  // ends the waits
  waiter.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(arrived) << "a message to a waiting thread was not read while a callback ran";
  ASSERT_FALSE(received.IsError()) << received.AsString();
  std::unique_ptr<WQMessageBase> gotOwned(got);
  EXPECT_EQ(nettest::AckCode(*got), 8);

  // So is the long callback's own session: its next message ends it.
  std::unique_ptr<WQMessageBase> finish = MakeAck(101, "finish");
  // The callback's own receive takes 101 and the callback sends it back, so this message is not
  // recorded as a delivery.
  ASSERT_FALSE(longOne.SendXMLMessage(finish.get(), 0, 10, timedOut).IsError());
  WQMessageBase* reply = nullptr;
  ASSERT_FALSE(longOne.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, timedOut).IsError());
  std::unique_ptr<WQMessageBase> replyOwned(reply);
  EXPECT_EQ(nettest::AckCode(*reply), 101);

  // Then the queued message has its callback.
  ASSERT_FALSE(queued.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, timedOut).IsError());
  replyOwned.reset(reply);
  EXPECT_EQ(nettest::AckCode(*reply), 7);
  auto deliveries = server_.Deliveries();
  // The three are waitedOn's first Ack, the 100 and the queued 7. The 8 and the 101 went to
  // waiting receivers.
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_NE(deliveries[2].handle, waitedOnHandle);
  EXPECT_FALSE(server_.Server().ReleaseSession(waitedOnHandle).IsError());
}

TEST_F(SessionTest, ASendOnASessionThePeerClosedFails) {
  StartServer(nettest::Echo);
  // Both ways of closing must look the same to the later send: an error with ECONNRESET and a
  // session no longer good.
  struct Case {
    const char* how;
    void (*close)(CTxNetwork& serverSide);
  };
  const Case cases[] = {
      {"close notice", [](CTxNetwork& s) { EXPECT_FALSE(s.Disconnect().IsError()); }},
      {"cut without notice", [](CTxNetwork& s) { s.AbortConnection(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    CTxNetwork client;
    Connect(client);
    CTxNetwork* serverSide = nullptr;
    const int64_t handle = ServerSideOf(client, serverSide);
    bool timedOut = false;
    WQMessageBase* echo = nullptr;
    ASSERT_FALSE(client.ReceiveXMLMessage(nullptr, echo, nullptr, 0, 10, timedOut).IsError());
    delete echo;
    // Nothing read on the client since: the close is only in its socket
    // (on loopback the peer's calls have put it there when they return).
    c.close(*serverSide);
    std::unique_ptr<WQMessageBase> late = MakeAck(1, "after the close");
    // A plain socket write could still succeed here, since TCP accepts data after the other end
    // has closed; the send has to notice the waiting close to report it.
    CZuError err = client.SendXMLMessage(late.get(), 0, 10, timedOut);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(FXErrorUtil::GetErrNo(err), ECONNRESET) << err.AsString();
    EXPECT_FALSE(client.IsConnectionGood());
    EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  }
}

TEST_F(SessionTest, ReceiveTimesOutOnTheManualClockAndTheSessionLivesOn) {
  UseManualClock();
  StartServer(nettest::Echo);
  CTxNetwork client;
  Connect(client);
  CTxNetwork* serverSide = nullptr;
  int64_t handle = ServerSideOf(client, serverSide);
  WQMessageBase* reply = nullptr;
  bool timedOut = false;
  ASSERT_FALSE(client.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, timedOut).IsError());
  delete reply;  // the echo of ServerSideOf's message

  // Server side: the waiter sleeps on the clock.
  CZuError err;
  bool serverTimedOut = false;
  std::thread waiter([&] {
    WQMessageBase* none = nullptr;
    err = serverSide->ReceiveXMLMessage(nullptr, none, nullptr, 0, 30, serverTimedOut);
    EXPECT_EQ(none, nullptr);
  });
  // The clock may move only once the thread is waiting; a deadline taken after the advance would
  // lie 30 seconds beyond the new time and never come.
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(std::chrono::seconds(31));
  waiter.join();
  EXPECT_TRUE(err.IsError());
  EXPECT_TRUE(serverTimedOut);

  // Client side: the receiving thread watches the socket and the clock.
  std::atomic<bool> done{false};
  bool clientTimedOut = false;
  std::thread receiver([&] {
    WQMessageBase* none = nullptr;
    err = client.ReceiveXMLMessage(nullptr, none, nullptr, 0, 30, clientTimedOut);
    done = true;
  });
  (void)testsupport::WaitUntil(
      [&] {
        if (done) return true;
        // Stepping again and again needs no knowledge of when the receive started: six steps of 5
        // seconds reach its limit of 30, and steps taken before it started do no harm.
        clock_.Advance(std::chrono::seconds(5));
        return false;
      },
      nettest::kHangGuard, "the client's receive to time out on the stepped clock",
      std::chrono::milliseconds(5));
  receiver.join();
  EXPECT_TRUE(err.IsError());
  EXPECT_TRUE(clientTimedOut);

  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  // The same session still carries a message and its echo, so neither time-out closed it.
  RoundTrip(client, 5);
}

TEST_F(SessionTest, CloseNoticeReachesTheCallbackAndIsAnswered) {
  StartServer(nettest::Echo);
  CTxNetwork client;
  Connect(client);
  RoundTrip(client, 1);
  int64_t handle = server_.Deliveries().front().handle;
  CZuError err = client.Disconnect();
  EXPECT_FALSE(err.IsError()) << err.AsString();  // answered
  EXPECT_FALSE(client.IsConnected());
  auto deliveries = server_.Deliveries();
  // Reading the count without waiting relies on the notice being recorded before its answer ends
  // Disconnect.
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].tag, 0x09000102u);
  EXPECT_EQ(deliveries[1].handle, handle);
  // Answered and released: the server has let the session go.
  CTxNetwork* gone = nullptr;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        if (server_.Server().AcquireSession(handle, &gone).IsError()) return true;
        // A successful acquire adds a hold, and without this release the probing itself would keep
        // the session alive.
        EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
        return false;
      },
      nettest::kHangGuard, "the server to let the answered session go",
      std::chrono::milliseconds(5)));
}

TEST_F(SessionTest, APeerWithoutThisSitesCertificateIsRefusedBeforeAnyMessage) {
  StartServer(nettest::Echo);
  const std::string key = SiteCredentials::MachineKey(Root(), ClientName());
  const std::string cert = SiteCredentials::MachineCertificate(Root(), ClientName());
  const std::string keyText = nettest::ReadBytes(key);
  const std::string certText = nettest::ReadBytes(cert);
  testsupport::TempDir other("lmother");
  ASSERT_FALSE(SiteAuthority::Create(other.Path()).IsError());
  // The other site's authority issues for the same machine name and into the same files, so the
  // name still fits and only the issuer is wrong.
  ASSERT_FALSE(SiteAuthority::Issue(other.Path(), ClientName(), 30, key, cert).IsError());
  CTxNetwork stranger;
  CZuError err = stranger.Connect(ClientName(), "Svc", 10);
  EXPECT_TRUE(err.IsError());
  EXPECT_FALSE(stranger.IsConnected());

  ASSERT_EQ(::unlink(key.c_str()), 0);
  err = stranger.Connect(ClientName(), "Svc", 10);
  // With the key gone, the error has to name the missing file.
  EXPECT_NE(err.AsString().find(key), std::string::npos) << err.AsString();

  WriteSiteFile("machines/" + ClientName() + "/machine.crt", certText);
  WriteSiteFile("machines/" + ClientName() + "/machine.key", keyText);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  CTxNetwork member;
  Connect(member);
  RoundTrip(member, 9);
  // One delivery, the member's Ack: neither attempt by the stranger reached the callback.
  EXPECT_EQ(server_.Deliveries().size(), 1u);
}

TEST_F(SessionTest, BadFramesCloseOnlyTheirSession) {
  // The limit is set before the server starts; 65536 is far below the 1 << 20 = 1048576 bytes
  // claimed by the first case.
  SetRegistry("Network", "MaxFrameBytes", "65536");
  StartServer(nettest::Echo);
  CTxNetwork good;
  Connect(good);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // A frame starts with its length in four bytes, highest first, then the type byte. The length
  // counts the type byte as well: 3 covers the type and xy. For example, header(1 << 20, 1) gives
  // the bytes 00 10 00 00 01.
  auto header = [](uint32_t length, uint8_t type) {
    std::string h{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                  static_cast<char>(length >> 8), static_cast<char>(length),
                  static_cast<char>(type)};
    return h;
  };
  // The first four cases use hand-built headers. The first sends only 100 bytes of the 1048576 it
  // claims, so it has to be refused by its header, not after the rest has come. The last two are
  // well-formed frames whose contents cannot be turned into a message.
  const std::vector<Case> cases = {
      {"over the frame limit", header(1 << 20, 1) + std::string(100, 'x')},
      {"zero length", header(0, 1)},
      {"unknown type", header(3, 200) + "xy"},
      {"record of the wrong size", header(20, 2) + std::string(19, '\0')},
      {"message that is not XML", netimpl::MakeFrame(netimpl::FrameType::kMessage, "garbage<")},
      {"message of an unknown class",
       netimpl::MakeFrame(netimpl::FrameType::kMessage, "<?xml version=\"1.0\"?><No_Such/>")},
  };
  int64_t code = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nettest::RawSession bad;
    bad.Connect(ClientName(), "Svc");
    bad.Write(c.bytes);
    EXPECT_TRUE(bad.AwaitClosed());
    // After each bad session the good one still gets its echo, with a new code from 1 to 6, so an
    // earlier echo cannot pass for this one.
    RoundTrip(good, ++code);
  }
  // The deliveries are the good session's Acks; nothing sent by a bad session was handed on.
  for (const auto& delivery : server_.Deliveries()) EXPECT_EQ(delivery.tag, Common::Ack::kTag);
}

TEST_F(SessionTest, SessionsAreHeldUntilReleased) {
  StartServer(nullptr);
  CTxNetwork* session = nullptr;
  // An unknown handle is refused by both calls, and the failed acquire leaves no hold to give
  // back.
  EXPECT_TRUE(server_.Server().AcquireSession(12345, &session).IsError());
  EXPECT_TRUE(server_.Server().ReleaseSession(12345).IsError());

  CTxNetwork client;
  Connect(client);
  // This is the first hold. The test's holds then run to 2 with the next acquire, 1 after a
  // release, 2 with the third acquire, and 0 after the last two releases.
  int64_t handle = ServerSideOf(client, session);
  EXPECT_TRUE(session->IsConnectionGood());
  // The abort sends no close notice, so the server side learns of it only from the connection
  // itself, some time later; hence the poll.
  client.AbortConnection();
  EXPECT_FALSE(client.IsConnected());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !session->IsConnectionGood(); },
                                     nettest::kHangGuard, "the server side to see the abort",
                                     std::chrono::milliseconds(5)));
  // Ended but held: still there for the holder.
  CTxNetwork* again = nullptr;
  ASSERT_FALSE(server_.Server().AcquireSession(handle, &again).IsError());
  EXPECT_EQ(again, session);
  bool timedOut = false;
  std::unique_ptr<WQMessageBase> ack = MakeAck(1, "late");
  // A hold keeps the session object, not the connection: sending on it fails.
  EXPECT_TRUE(session->SendXMLMessage(ack.get(), 0, 10, timedOut).IsError());
  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  ASSERT_FALSE(server_.Server().AcquireSession(handle, &again).IsError());  // one hold left
  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
  // Closed and gone once nothing holds it: the callback that recorded "open"
  // may not have returned yet on a loaded machine, and it holds it too.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        if (server_.Server().AcquireSession(handle, &again).IsError()) return true;
        // The probe's own hold has to go, or the session could never be dropped.
        EXPECT_FALSE(server_.Server().ReleaseSession(handle).IsError());
        return false;
      },
      nettest::kHangGuard, "the ended session to go", std::chrono::milliseconds(5)));
}

}  // namespace
