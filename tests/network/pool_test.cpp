// The connection pool and the remote service launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "net_test_support.h"
#include "network/endpoints.h"
#include "network/host_names.h"
#include "network/ods_net_pop.h"
#include "network/ondemand_client.h"

using I2::NetworkUtils::NET_POOL_STATUS;
using I2::NetworkUtils::OdsNetPoP;

namespace {

using PoolTest = nettest::LoopbackTest;

// The server handle a pooled session arrives on (one message there and back).
int64_t HandleOf(nettest::RecordingServer& server, CTxNetwork& session) {
  size_t before = server.Deliveries().size();
  std::unique_ptr<WQMessageBase> ack = nettest::MakeAck(1, "pool");
  bool timedOut = false;
  EXPECT_FALSE(session.SendXMLMessage(ack.get(), 0, 10, timedOut).IsError());
  WQMessageBase* reply = nullptr;
  EXPECT_FALSE(session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, timedOut).IsError());
  delete reply;
  EXPECT_TRUE(server.AwaitDeliveries(before + 1));
  return server.Deliveries()[before].handle;
}

TEST_F(PoolTest, AFailedTargetIsUnavailableUntilAProbeSucceeds) {
  OdsNetPoP pool;
  pool.SetConnectionParams(2, 0, 0, 300, 5, 30);
  const std::string host = MangleHostName(ClientName(), ClientName(), 0, 0);
  NET_POOL_STATUS status = I2::NetworkUtils::NET_POOL_STATUS_UNAVAILABLE;
  ASSERT_FALSE(pool.GetStatus(host, "Svc", status).IsError());
  EXPECT_EQ(status, I2::NetworkUtils::NET_POOL_STATUS_USABLE);

  CTxNetwork* session = nullptr;
  EXPECT_TRUE(pool.GetSession(session, host, "Svc", "client9").IsError());
  EXPECT_EQ(session, nullptr);
  ASSERT_FALSE(pool.GetStatus(host, "Svc", status).IsError());
  EXPECT_EQ(status, I2::NetworkUtils::NET_POOL_STATUS_UNAVAILABLE);

  StartServer(nettest::Echo);
  ASSERT_FALSE(pool.GetStatus(host, "Svc", status).IsError());
  EXPECT_EQ(status, I2::NetworkUtils::NET_POOL_STATUS_UNAVAILABLE);  // until probed
  CZuError err = pool.GetSession(session, host, "Svc", "client9");
  ASSERT_FALSE(err.IsError()) << err.AsString();
  ASSERT_FALSE(pool.GetStatus(host, "Svc", status).IsError());
  EXPECT_EQ(status, I2::NetworkUtils::NET_POOL_STATUS_USABLE);

  // A good session comes back; a broken one is never handed out again.
  const int64_t first = HandleOf(server_, *session);
  ASSERT_FALSE(pool.ReleaseSession(session, host, "Svc").IsError());
  ASSERT_FALSE(pool.GetSession(session, host, "Svc", "client9").IsError());
  EXPECT_EQ(HandleOf(server_, *session), first);
  session->AbortConnection();
  ASSERT_FALSE(pool.ReleaseSession(session, host, "Svc").IsError());
  ASSERT_FALSE(pool.GetSession(session, host, "Svc", "client9").IsError());
  EXPECT_TRUE(session->IsConnectionGood());
  EXPECT_NE(HandleOf(server_, *session), first);
  ASSERT_FALSE(pool.ReleaseSession(session, host, "Svc").IsError());
  EXPECT_TRUE(pool.ReleaseSession(session, host, "Svc").IsError());  // not handed out
}

// A connect that fails while a session of the target is out (it read the
// endpoint in a moment it was gone, as at a restart of the target's host)
// leaves the target unavailable only until the pool hands out a session of
// it again: the probe that finds the other session kept and still good makes
// the target usable, as a connect would.
TEST_F(PoolTest, AKeptSessionHandedOutMakesItsTargetUsableAgain) {
  OdsNetPoP pool;
  pool.SetConnectionParams(2, 0, 0, 300, 5, 30);
  const std::string host = MangleHostName(ClientName(), ClientName(), 0, 0);
  auto status = [&] {
    NET_POOL_STATUS now = I2::NetworkUtils::NET_POOL_STATUS_USABLE;
    EXPECT_FALSE(pool.GetStatus(host, "Svc", now).IsError());
    return now;
  };
  StartServer(nettest::Echo);
  CTxNetwork* first = nullptr;
  ASSERT_FALSE(pool.GetSession(first, host, "Svc", "client9").IsError());

  ASSERT_FALSE(NetEndpoints::Withdraw(ClientName(), "Svc").IsError());
  CTxNetwork* second = nullptr;
  EXPECT_TRUE(pool.GetSession(second, host, "Svc", "client9").IsError());
  ASSERT_FALSE(NetEndpoints::Publish(ClientName(), "Svc", server_.Server().Port()).IsError());
  EXPECT_EQ(status(), I2::NetworkUtils::NET_POOL_STATUS_UNAVAILABLE);

  ASSERT_FALSE(pool.ReleaseSession(first, host, "Svc").IsError());
  CTxNetwork* probe = nullptr;
  ASSERT_FALSE(pool.GetSession(probe, host, "Svc", "client9").IsError());
  EXPECT_EQ(probe, first) << "the probe connected instead of taking the kept session";
  EXPECT_EQ(status(), I2::NetworkUtils::NET_POOL_STATUS_USABLE);
  ASSERT_FALSE(pool.ReleaseSession(probe, host, "Svc").IsError());
}

class LauncherTest : public nettest::NetTest {
 protected:
  void Request(WQSession::LaunchOnDemandServiceReq& request, const std::string& client) {
    AddMachine(client);  // the launched host plays it
    request.setstring(1, 1, MangleHostName(client, client, 0, 0), request.getTagID(), 0x681ef1);
    request.setstring(2, 5, "LogManager", request.getTagID(), 0xaa704c);
  }
  // Asks the launcher for client's log manager; a started host is the
  // fixture's to end.
  CZuError Launch(const std::string& client, WQSession::LaunchOnDemandServiceDetails& details) {
    WQSession::LaunchOnDemandServiceReq request;
    Request(request, client);
    CZuError err = launcher_.SubmitTask(request, details);
    if (!err.IsError()) AdoptPid(static_cast<int>(Field(details, 5, "processId")));
    return err;
  }
  // An executable shell script in the site; its path.
  std::string Script(const std::string& name, const std::string& body) {
    WriteSiteFile(name, "#!/bin/sh\n" + body);
    const std::string path = Root() + "/" + name;
    EXPECT_EQ(chmod(path.c_str(), 0700), 0);
    return path;
  }
  static int64_t Field(WQMessageBase& details, uint32_t index, const char* name) {
    return details.getint64(index, details.getTagID(), WQFieldNameHash(name));
  }

  TXOnDemandSvcClient launcher_;
};

TEST_F(LauncherTest, StartsTheHostWhenNothingListensAndReusesItAfterwards) {
  SetRegistry("OnDemand", "HostProgram", NET_PEER_PATH);
  WQSession::LaunchOnDemandServiceDetails details;
  CZuError err = Launch("client2", details);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  const int64_t pid = Field(details, 5, "processId");
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, getpid());
  EXPECT_EQ(details.getstring(2, 2, details.getTagID(), 0xb304f6), "client2");
  EXPECT_EQ(details.getstring(3, 3, details.getTagID(), 0xaa704c), "LogManager");
  NetEndpoints::Endpoint endpoint;
  ASSERT_FALSE(NetEndpoints::Lookup("client2", "LogManager", endpoint).IsError());
  EXPECT_EQ(Field(details, 4, "servicePort"), endpoint.port);

  CTxNetwork session;
  err = launcher_.Attach(details, session);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  std::unique_ptr<WQMessageBase> ack = nettest::MakeAck(5, "hello host");
  bool timedOut = false;
  ASSERT_FALSE(session.SendXMLMessage(ack.get(), 0, 30, timedOut).IsError());
  WQMessageBase* reply = nullptr;
  ASSERT_FALSE(session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, timedOut).IsError());
  std::unique_ptr<WQMessageBase> owned(reply);
  EXPECT_EQ(nettest::AckCode(*reply), 5);

  WQSession::LaunchOnDemandServiceDetails again;
  ASSERT_FALSE(Launch("client2", again).IsError());
  EXPECT_EQ(Field(again, 5, "processId"), pid);  // the running one, not a second
  EXPECT_EQ(Field(again, 4, "servicePort"), endpoint.port);
}

// The launched service keeps none of the requester's outputs open: a pipe
// the requester's output went to reaches its end when the requester lets
// go of it, however long the service runs.
TEST_F(LauncherTest, ALaunchedServiceHoldsNoneOfTheRequestersOutputs) {
  SetRegistry("OnDemand", "HostProgram", NET_PEER_PATH);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(savedErr, 0);
  std::fflush(stdout);
  dup2(pipeEnds[1], STDOUT_FILENO);
  dup2(pipeEnds[1], STDERR_FILENO);
  WQSession::LaunchOnDemandServiceDetails details;
  CZuError err = Launch("client4", details);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  const int64_t pid = Field(details, 5, "processId");
  struct stat pipeStat {};
  ASSERT_EQ(fstat(pipeEnds[1], &pipeStat), 0);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat held {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ASSERT_EQ(stat(path.c_str(), &held), 0) << path;
    EXPECT_FALSE(held.st_dev == pipeStat.st_dev && held.st_ino == pipeStat.st_ino) << path;
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

// A service other than the log manager starts only with the program the
// registry names for it; the host program is never started in its place.
TEST_F(LauncherTest, AnotherServiceStartsOnlyWithItsOwnProgram) {
  SetRegistry("OnDemand", "HostProgram", NET_PEER_PATH);
  WQSession::LaunchOnDemandServiceReq request;
  Request(request, "client3");
  request.setstring(2, 5, "RemoteFileCacheServer", request.getTagID(), 0xaa704c);
  WQSession::LaunchOnDemandServiceDetails details;
  CZuError err = launcher_.SubmitTask(request, details);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 22);
  EXPECT_NE(err.AsString().find("RemoteFileCacheServerProgram"), std::string::npos)
      << err.AsString();
  NetEndpoints::Endpoint endpoint;
  EXPECT_TRUE(NetEndpoints::Lookup("client3", "RemoteFileCacheServer", endpoint).IsError());

  SetRegistry("OnDemand", "RemoteFileCacheServerProgram", NET_PEER_PATH);
  err = launcher_.SubmitTask(request, details);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  AdoptPid(static_cast<int>(Field(details, 5, "processId")));
  ASSERT_FALSE(NetEndpoints::Lookup("client3", "RemoteFileCacheServer", endpoint).IsError());
  EXPECT_EQ(Field(details, 4, "servicePort"), endpoint.port);
}

// A program is given real time to start listening whatever the clock's
// scale: one that takes a second of real time to start is waited for on a
// clock running a thousand times faster.
TEST_F(LauncherTest, ASlowStartIsWaitedForOnASpedUpClock) {
  SetRegistry("OnDemand", "HostProgram",
              Script("slow-host", std::string("sleep 1\nexec ") + NET_PEER_PATH + " \"$@\"\n"));
  WQSession::LaunchOnDemandServiceDetails details;
  runtime::SetTimeScale(0.001);
  CZuError err = Launch("client5", details);
  runtime::SetTimeScale(1.0);
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

// A program that meets an earlier instance still holding the service's
// lock (one ending after it stopped listening) exits kExitInstanceRunning
// and is started again; here the first start meets one.
TEST_F(LauncherTest, AStartThatMeetsAnEndingInstanceIsMadeAgain) {
  const std::string program =
      Script("meets-one-ending", "if [ ! -e \"$0.met\" ]; then : >\"$0.met\"; exit " +
                                     std::to_string(kExitInstanceRunning) + "; fi\nexec " +
                                     NET_PEER_PATH + " \"$@\"\n");
  SetRegistry("OnDemand", "HostProgram", program);
  WQSession::LaunchOnDemandServiceDetails details;
  CZuError err = Launch("client6", details);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_TRUE(std::filesystem::exists(program + ".met"));
}

TEST_F(LauncherTest, WithoutAHostProgramNothingCanBeStarted) {
  WQSession::LaunchOnDemandServiceDetails details;
  CZuError err = Launch("client2", details);
  EXPECT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("HostProgram"), std::string::npos) << err.AsString();

  SetRegistry("OnDemand", "HostProgram", "/bin/false");
  err = Launch("client2", details);
  EXPECT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("before listening"), std::string::npos) << err.AsString();
}

}  // namespace
