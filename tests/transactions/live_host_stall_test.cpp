// An index server that takes connections and never answers, through the
// real host: neither live updates nor a resend may hold the callbacks of
// other sessions or the shutdown while a connect to it waits. The site's
// clock runs at real speed here, so such a connect waits its full 30
// seconds; answers are timed in real time.
#include <chrono>

#include "live_host_fixture.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "silent_listener.h"
#include "testsupport/site_rows.h"

namespace transactions_test {
namespace {

using Clock = std::chrono::steady_clock;

class LiveHostStallTest : public LiveHostFixture {
 protected:
  void SetUp() override {
    LiveHostFixture::SetUp();
    SetRegistry("Platform", "TimeScale", "1");
  }
  void AssignIndexServer() { testsupport::AssignIndexServer("bs", "*", ClientName()); }
  void AwaitConnect(const SilentListener& silent) {
    testsupport::WaitUntil([&] { return silent.Waiting(); }, kGuard,
                           "a connect to the silent index server", kNap);
  }
  // Real time from sending a check-log-in-cache request on a session of
  // its own to its answer.
  std::chrono::milliseconds TimeACacheRequest() {
    CTxNetwork session;
    CZuError err = session.Connect(ClientName(), "LogManager", 30);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    constexpr uint32_t kTag = Indexing::CheckLogInCacheReq::kTag;
    Indexing::CheckLogInCacheReq request;
    request.setstring(1, 1, "bs1", kTag, 0x4818a1);
    WQMessageBase* entry = request.getObjectAccessor(true, true, 3, 9, kTag, 0x86dd5d,
                                                     Indexing::JobArchFileInfo::kModule,
                                                     Indexing::JobArchFileInfo::kNumber);
    entry->setint64(2, 2, 41, Indexing::JobArchFileInfo::kTag, 0x9a9b8);
    const Clock::time_point start = Clock::now();
    bool timedOut = false;
    err = session.SendXMLMessage(&request, 0, 60, timedOut);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    WQMessageBase* reply = nullptr;
    err = session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 60, timedOut);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_FALSE(err.IsError() || timedOut) << err.AsString();
    delete reply;
    return took;
  }
};

TEST_F(LiveHostStallTest, LiveUpdatesForAnUnreachableIndexServerHoldNoOtherSession) {
  AssignIndexServer();
  SilentListener silent;
  ASSERT_TRUE(silent.PublishAs(ClientName(), "IndexServer-1"));
  ASSERT_GE(StartHost(), 0);
  testsupport::ChildProcess burst;
  std::string error;
  ASSERT_TRUE(burst.Start({LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "c1", "--lm",
                           ClientName(), "update", "bs", "db", "--count", "50"},
                          Root() + "/burst.err", error));
  AwaitConnect(silent);
  EXPECT_LT(TimeACacheRequest(), std::chrono::milliseconds(1000));
  int status = -1;
  ASSERT_TRUE(burst.WaitForExit(status, kGuard));
  ASSERT_EQ(burst.Lines().size(), 50u);
  EXPECT_EQ(burst.Lines().back(), "update 5 50");
}

TEST_F(LiveHostStallTest, ShutdownDoesNotWaitForAResendToAnUnansweringIndexServer) {
  SetRegistry("Indexing", "LIVE_UPDATE_RESEND_SECS", "1");
  const int server = StartHoldingIndexServer();
  ASSERT_GE(server, 0);
  const int host = StartHost();
  ASSERT_GE(host, 0);
  EXPECT_EQ(Client({"update", "bs", "db"}), std::vector<std::string>{"update 5 1"});
  // The resend limit is a second of real time: by the time this looks, 1 may
  // have arrived again ("1!twice").
  testsupport::WaitUntil([&] { return !Arrived("db").empty(); }, kGuard, "transaction 1", kNap);
  ASSERT_EQ(Arrived("db").front(), "1");
  // 1 stays in flight; its index server goes and a silent one takes its place.
  Stop(server, SIGKILL);
  SilentListener silent;
  ASSERT_TRUE(silent.PublishAs(ClientName(), "IndexServer-1"));
  AwaitConnect(silent);
  const Clock::time_point start = Clock::now();
  Stop(host, SIGTERM);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace transactions_test
