// SendMessageToReplicaAndKeepAlive against a scripted agent library on
// loopback: the reply awaited over timed-out slices, and the wait limit
// giving up after its last slice with the session aborted.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "runtime/clock.h"
#include "sqlcommon/replica_call.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kRequestType = 61;
constexpr unsigned long kReplyType = 62;

// Plays the agent library "sLNSQLClient61" of this machine: takes the
// attach, reads the request, and answers once the clock has moved
// answerAfter past the request (never when answerAfter is zero).
class ScriptedAgentLibrary {
 public:
  explicit ScriptedAgentLibrary(runtime::ManualClock& clock)
      : clock_(clock), server_([this](int, CTxNetworkServer* server, int64_t handle,
                                      WQMessageBase* message) {
          // Only the attach message supplies the handle, but every message is handed back to the
          // server for cleaning. A nonzero handle_ is the signal the script thread waits for.
          if (message->getTagID() == SQLWex::RemoteDllAttach::kTag) handle_ = handle;
          server->CleanXmlBuffer(message);
        }) {}
  ~ScriptedAgentLibrary() {
    // The script uses server_ until its last step, so it is joined before the server stops.
    if (script_.joinable()) script_.join();
    server_.Stop();
  }

  CZuError Start(const std::string& client) { return server_.Start(client, "sLNSQLClient61"); }

  // Call this once for each library, after Start and before the exchange: assigning to script_
  // while it still holds a running thread would end the program.
  void Run(runtime::Duration answerAfter) {
    script_ = std::thread([this, answerAfter] {
      testsupport::WaitUntil([&] { return handle_.load() != 0; }, testsupport::kWaitGuard,
                             "the attach of the agent library");
      CTxNetwork* session = nullptr;
      // Without a session received_ stays false, and the wait in Exchange reports the missing
      // request.
      if (server_.AcquireSession(handle_, &session).IsError()) return;
      unsigned long type = 0;
      bool timedOut = false;
      txsDatabuf_v2 buffer;
      CZuError got = session->ReceiveXDRMessage(&type, &buffer, nullptr, 0, 0, timedOut);
      requestType_ = type;
      request_ = std::string(buffer.bytes.begin(), buffer.bytes.end());
      requestAt_ = clock_.Now();
      // This store comes last on purpose. The three members above are plain, and a reader that has
      // seen received_ true may read them because the atomic store publishes them; setting it
      // earlier would be a data race.
      received_ = !got.IsError();
      if (answerAfter > runtime::Duration::zero()) {
        // The delay is measured on the manual clock, so it passes only as fast as Exchange
        // advances it.
        testsupport::WaitUntil([&] { return clock_.Now() - requestAt_ >= answerAfter; },
                               testsupport::kWaitGuard, "the time to answer");
        txsDatabuf_v2 reply{{'o', 'k'}};
        (void)session->SendXDRMessage(kReplyType, &reply, 0, 10);
      }
      // The session is released only after the requester has dropped it, so a reply is not cut
      // off. In the case without an answer this also requires the requester to end the session
      // when it gives up.
      testsupport::WaitUntil([&] { return !session->IsConnectionGood(); },
                             testsupport::kWaitGuard, "the requester to end the session");
      (void)server_.ReleaseSession(handle_);
    });
  }

  bool Received() const { return received_; }
  // This and the two accessors below are meaningful only once Received() has returned true.
  runtime::TimePoint RequestAt() const { return requestAt_; }
  unsigned long RequestType() const { return requestType_; }
  const std::string& Request() const { return request_; }

 private:
  runtime::ManualClock& clock_;
  CTxNetworkServer server_;
  std::atomic<int64_t> handle_{0};
  std::atomic<bool> received_{false};
  runtime::TimePoint requestAt_{};
  unsigned long requestType_ = 0;
  std::string request_;
  std::thread script_;
};

class ReplicaCallTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // The manual clock is installed after the base set-up and removed before the base tear-down,
    // so neither of them runs on a clock that nobody moves.
    runtime::SetClock(&clock_);
  }
  void TearDown() override {
    runtime::SetClock(nullptr);
    SiteFixture::TearDown();
  }

  // Runs the exchange, moving the clock 10 s at a time once the request has
  // reached the library; the clock time from the request to the result.
  runtime::Duration Exchange(ScriptedAgentLibrary& library, unsigned int waitMinutes,
                             bool& result, txsDatabuf_v2& reply) {
    CTxNetwork session;
    txsDatabuf_v2 request{{'q', 'r', 'y'}};
    // The call blocks on the clock that this thread has to advance, so it runs on another thread.
    // The objects it captures by reference stay alive until call.get() has returned.
    std::future<bool> call = std::async(std::launch::async, [&] {
      return SendMessageToReplicaAndKeepAlive(0, ClientName(), &session, &request, &reply,
                                              kRequestType, kReplyType, waitMinutes);
    });
    // The clock stands still until the request has arrived, so time spent connecting does not
    // count towards the wait.
    testsupport::WaitUntil([&] { return library.Received(); }, testsupport::kWaitGuard,
                           "the request at the library");
    testsupport::WaitUntil(
        [&] {
          // The result is checked before each step, so the clock stops moving once the call is
          // seen to be finished. A few extra 10 s steps can still slip in, hence the loose upper
          // bounds in the tests.
          if (call.wait_for(0s) == std::future_status::ready) return true;
          clock_.Advance(10s);
          return false;
        },
        testsupport::kWaitGuard, "the exchange to end", 2ms);
    runtime::Duration took = clock_.Now() - library.RequestAt();
    result = call.get();
    return took;
  }

  runtime::ManualClock clock_;
};

TEST_F(ReplicaCallTest, TheReplyAfterTwoTimedOutSlicesIsReceived) {
  ScriptedAgentLibrary library(clock_);
  ASSERT_FALSE(library.Start(ClientName()).IsError());
  // The slices are 600 s long, so two of them run out at 600 s and 1200 s, and the reply at 1500 s
  // falls into the third, which ends at 1800 s.
  library.Run(1500s);
  bool result = false;
  txsDatabuf_v2 reply;
  runtime::Duration took = Exchange(library, 25, result, reply);
  EXPECT_TRUE(result);
  EXPECT_EQ("ok", std::string(reply.bytes.begin(), reply.bytes.end()));
  EXPECT_EQ(kRequestType, library.RequestType());
  EXPECT_EQ("qry", library.Request());
  EXPECT_GE(took, runtime::Duration(1500s));
  EXPECT_LT(took, runtime::Duration(1800s)) << "the reply waited for a fourth slice";
}

TEST_F(ReplicaCallTest, TheWaitLimitGivesUpAfterItsLastSlice) {
  struct Case {
    unsigned int minutes;
    // The limit is applied in whole slices of 600 s: 25 minutes are 1500 s, which ends inside the
    // third slice and so gives 1800 s, while 10 minutes are exactly one slice.
    runtime::Duration from;  // the slices the limit allows
  } cases[] = {{25, 1800s}, {10, 600s}};
  for (const Case& c : cases) {
    // A new library for each case: its destructor joins the script and stops the server before the
    // next one starts under the same name.
    ScriptedAgentLibrary library(clock_);
    ASSERT_FALSE(library.Start(ClientName()).IsError());
    library.Run(runtime::Duration::zero());
    // Starts as true so that the expected false can only come from the call.
    bool result = true;
    txsDatabuf_v2 reply;
    runtime::Duration took = Exchange(library, c.minutes, result, reply);
    EXPECT_FALSE(result) << c.minutes << " minutes";
    EXPECT_GE(took, c.from) << c.minutes << " minutes";
    EXPECT_LT(took, c.from + runtime::Duration(600s)) << c.minutes << " minutes: one slice too many";
  }
}

TEST_F(ReplicaCallTest, MissingBuffersAreRefused) {
  CTxNetwork session;
  txsDatabuf_v2 buffer;
  // No library is running here, so a missing session or request must be refused from the arguments
  // alone.
  EXPECT_FALSE(SendMessageToReplicaAndKeepAlive(0, "x", nullptr, &buffer, &buffer, 1, 2, 1));
  EXPECT_FALSE(SendMessageToReplicaAndKeepAlive(0, "x", &session, nullptr, &buffer, 1, 2, 1));
}

}  // namespace
