// The real service library in the real host (lm-host) on a test site, with
// the host's clock a thousand times faster than real time: start-up and its
// locks, a second host on the same index cache, what the first start after
// an upgrade clears, the idle handshake seen through the host, and shutdown
// on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "indexutils/idx_file_lock.h"
#include "indexutils/index_dir_manager.h"
#include "messages/message_classes.h"
#include "network/ondemand_client.h"
#include "network/tx_network.h"
#include "request_messages.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/site_fixture.h"
#include "testsupport/site_rows.h"
#include "testsupport/wait_until.h"

namespace svctest {
namespace {

using HostProcess = testsupport::ChildProcess;
using std::chrono::milliseconds;

constexpr milliseconds kHostGuard = testsupport::kWaitGuard;
constexpr const char* kService = "LogManager_1";
constexpr const char* kIdleLine = "LogManager is idle. Creating a Job complete event [";

class ServiceHostTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    SetRegistry("Platform", "TimeScale", "0.001");
    SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
  }
  void TearDown() override {
    for (auto* host : {&host_, &second_}) {
      if (*host == nullptr || (*host)->Pid() <= 0) continue;
      kill((*host)->Pid(), SIGTERM);
      int status = 0;
      EXPECT_TRUE((*host)->WaitForExit(status, kHostGuard));
    }
    host_.reset();
    second_.reset();
    SiteFixture::TearDown();
  }

  std::unique_ptr<HostProcess> StartHost(const std::string& stderrName) {
    auto host = std::make_unique<HostProcess>();
    std::string error;
    EXPECT_TRUE(host->Start({LM_HOST_PROGRAM, "--site", Root(), "--client", ClientName(),
                             "--service", kService},
                            Root() + "/" + stderrName, error))
        << error;
    return host;
  }
  void StartServingHost() {
    host_ = StartHost("host-stderr.txt");
    std::string line;
    ASSERT_TRUE(host_->WaitForLine("lm-host ready", line, kHostGuard)) << ReadText("host-stderr.txt");
  }
  int AwaitExit(HostProcess& host) {
    int status = -1;
    EXPECT_TRUE(host.WaitForExit(status, kHostGuard)) << "host still runs";
    return status;
  }
  static bool Printed(const HostProcess& host, const std::string& line) {
    for (const std::string& printed : host.Lines())
      if (printed == line) return true;
    return false;
  }

  std::string ReadText(const std::string& relative) const {
    CZuFile file;
    std::string text;
    if (!file.Open(Root() + "/" + relative, "r").IsError()) (void)file.ReadWholeFile(text);
    return text;
  }
  std::string ServiceLog() const { return ReadText("machines/" + ClientName() + "/logs/LogManager.log"); }
  int IdleLines() const {
    std::string log = ServiceLog();
    int lines = 0;
    for (size_t at = log.find(kIdleLine); at != std::string::npos; at = log.find(kIdleLine, at + 1))
      ++lines;
    return lines;
  }
  // Polls the service log (short real-time naps, bounded by the guard).
  bool WaitForIdleLines(int n) const {
    return testsupport::WaitUntil([&] { return IdleLines() >= n; }, kHostGuard,
                                  std::to_string(n) + " idle lines in the service log",
                                  milliseconds(20));
  }

  static bool InstanceLockHeld() {
    std::string cache;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetIndexCacheLocation(1, cache).IsError());
    I2::Utils::IdxFileLock probe("LogManager", cache + "/Temp/IdxProcLocks");
    return !probe.lock();
  }
  static bool ProcessLockHeld() {
    std::unique_ptr<I2::Utils::IdxFileLock> probe(I2::Utils::GetProcessLock("LogManager", ""));
    return probe == nullptr;
  }

  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<HostProcess> second_;
};

TEST_F(ServiceHostTest, StartsWithItsLocksAndASecondHostOnTheCacheFailsWith1001) {
  SetRegistry("Platform", "RegisterIndexingActivity", "1");
  // The first host must outlive the second's start however slow that is: at
  // this site's time scale the default inactivity time-out ends an idle
  // host about two seconds of real time after it started.
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  EXPECT_TRUE(InstanceLockHeld());
  EXPECT_TRUE(ProcessLockHeld());

  second_ = StartHost("second-stderr.txt");
  EXPECT_EQ(AwaitExit(*second_), kExitInstanceRunning);
  std::string printed = ReadText("second-stderr.txt");
  EXPECT_NE(printed.find("Failed to acquire [LogManager] ownership mutex. LogManager is "
                         "alreagy running."),
            std::string::npos)
      << printed;
  second_.reset();

  // The first host still serves.
  CTxNetwork session;
  CZuError connected = session.Connect(ClientName(), "LogManager", 30);
  EXPECT_FALSE(connected.IsError()) << connected.AsString();
  (void)session.Disconnect();
}

TEST_F(ServiceHostTest, SignalsIdleOncePerIdleTransitionAndAMessageReArms) {
  // Idle checks every 0.6 s of real time; the host ends 3 s after the last
  // idle signal.
  SetRegistry("Indexing", "LM_IDLE_CHECK_INTVL_SECS", "600");
  SetRegistry("Indexing", "UPLOAD_RETRY_INTERVAL", "60");
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "3000");
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  ASSERT_TRUE(WaitForIdleLines(1)) << ServiceLog();

  CTxNetwork session;
  ASSERT_FALSE(session.Connect(ClientName(), "LogManager", 30).IsError());
  Indexing::CalculateLoadMetricsReq request;
  bool timedOut = false;
  ASSERT_FALSE(session.SendXMLMessage(&request, 0, 30, timedOut).IsError());
  WQMessageBase* reply = nullptr;
  ASSERT_FALSE(session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, timedOut).IsError());
  std::unique_ptr<WQMessageBase> owned(reply);
  EXPECT_EQ(reply->getTagID(), Indexing::CalculateLoadMetricsResp::kTag) << reply->getTagName();
  EXPECT_EQ(reply->getstring(1, 1, Indexing::CalculateLoadMetricsResp::kTag, 0xc4d208), "");
  (void)session.Disconnect();

  // Re-armed by the message: one more signal, then none until the host ends
  // (five idle checks later).
  ASSERT_TRUE(WaitForIdleLines(2)) << ServiceLog();
  EXPECT_EQ(AwaitExit(*host_), 0) << ReadText("host-stderr.txt");
  EXPECT_TRUE(Printed(*host_, "lm-host stopping inactive"));
  EXPECT_EQ(IdleLines(), 2) << ServiceLog();
}

TEST_F(ServiceHostTest, SigtermKillsAllJobsAndCleansUpWithinTheWaitLimits) {
  SetRegistry("Platform", "RegisterIndexingActivity", "1");
  // The signal, not the inactivity time-out (1.2 s of real time by default
  // at this clock), must end the host however late it is sent.
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  ASSERT_EQ(kill(host_->Pid(), SIGTERM), 0);
  EXPECT_EQ(AwaitExit(*host_), 0) << ReadText("host-stderr.txt");
  EXPECT_TRUE(Printed(*host_, "lm-host stopping signal"));
  EXPECT_NE(ServiceLog().find("Releasing log manager process mutex ["), std::string::npos)
      << ServiceLog();
  EXPECT_FALSE(ProcessLockHeld());
  EXPECT_FALSE(InstanceLockHeld());
}

// A site the previous release left (schema 20, no record of which process
// each pipeline is) after its host was killed while pipelines held two
// reservations: one of a process gone, counted as held by a pipeline; one
// whose pipeline is of a process still running (this one). The first start
// of this build upgrades the site, releases the first and keeps the second.
TEST_F(ServiceHostTest, AnUpgradedSiteReleasesAtItsFirstStartOnlyTheReservationOfAProcessGone) {
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string path = SiteStore::PathForSite(Root());
  {
    std::unique_ptr<SiteStore> store;
    ASSERT_FALSE(SiteStore::Open(path, store).IsError());
  }
  // The previous release's schema is this one without the pipelines' records.
  const std::string client = "'" + ClientName() + "'";
  ASSERT_NO_FATAL_FAILURE(testsupport::RunSiteSql(
      Root(), "DROP TABLE stream_takes; PRAGMA user_version = 20;"
              "INSERT INTO stream_reservations(job_id, taken, holder_client, holder_pid, holding)"
              " VALUES(7, 1, " + client + ", " + std::to_string(gone) + ", 1),"
              " (8, 1, " + client + ", " + std::to_string(::getpid()) + ", 1);"));

  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  std::unique_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Open(path, store).IsError());
  std::vector<SiteStreamReservation> rows;
  ASSERT_FALSE(store->ListStreamReservations(0, rows).IsError());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].released) << "the reservation of a process gone is held still";
  EXPECT_EQ(rows[0].holding, 0u);
  EXPECT_FALSE(rows[1].released) << "the reservation a running process's pipeline holds";
  EXPECT_EQ(rows[1].holding, 1u);
  EXPECT_NE(ServiceLog().find("reservation " + std::to_string(rows[0].rcid) +
                              " of a holder gone (process " + std::to_string(gone) +
                              ") released"),
            std::string::npos)
      << ServiceLog();
}

// The same site where the previous release's pipelines held two of the job
// manager's reservations (held by none, so no process is gone for them) and
// were killed: nothing of that release ends their holds. The first start
// releases the one whose job the job manager records as ended, and keeps
// the one whose job still runs.
TEST_F(ServiceHostTest, AnUpgradedSiteReleasesAtItsFirstStartTheJobManagersHoldOfAnEndedJob) {
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  testsupport::PutEndedJob(7, ClientName(), "bs1");
  testsupport::PutRunningJob(8, ClientName(), "bs1");
  ASSERT_NO_FATAL_FAILURE(testsupport::RunSiteSql(
      Root(), "DROP TABLE stream_takes; PRAGMA user_version = 20;"
              "INSERT INTO stream_reservations(job_id, taken, holding, release_asked)"
              " VALUES(7, 1, 1, 1), (8, 1, 1, 0);"));

  ASSERT_NO_FATAL_FAILURE(StartServingHost());
  std::unique_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Open(SiteStore::PathForSite(Root()), store).IsError());
  std::vector<SiteStreamReservation> rows;
  ASSERT_FALSE(store->ListStreamReservations(0, rows).IsError());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].released) << "the hold of an ended job is held still";
  EXPECT_EQ(rows[0].holding, 0u);
  EXPECT_FALSE(rows[1].released) << "the hold of a job still running";
  EXPECT_EQ(rows[1].holding, 1u);
  EXPECT_NE(ServiceLog().find("Streams: reservation " + std::to_string(rows[0].rcid) +
                              " of the job manager, held by a pipeline no process was recorded "
                              "for, released: its job has ended"),
            std::string::npos)
      << ServiceLog();
  EXPECT_EQ(ServiceLog().find("Streams: reservation " + std::to_string(rows[1].rcid) + " "),
            std::string::npos)
      << ServiceLog();
}

}  // namespace
}  // namespace svctest
