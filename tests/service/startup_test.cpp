// Start-up: the host's inactivity time-out, the single-instance lock and its
// name, the process lock, the pools' thread settings, a failed start of the
// upload handler, what a failed start-up leaves able to signal, and the
// temporaries a cut-off run left in the index cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "indexutils/idx_file_lock.h"
#include "indexutils/index_dir_manager.h"
#include "request_messages.h"
#include "runtime/clock.h"
#include "service_fixture.h"

namespace svctest {
namespace {

class StartupTest : public ServiceFixture {
 protected:
  // Ends the running service the way the host does and forgets it.
  void StopService() {
    (void)service_->KillAllJobs();
    service_->CleanUp();
    service_.reset();
  }
  // Ends the session and the server, then the service (whose workers may
  // still hold the server's sessions), then drops the server.
  void StopServerAndService() {
    (void)client_->Disconnect();
    server_->Stop();
    StopService();
    client_.reset();
    server_.reset();
  }
  // Sends request and takes its answer (within the session's time-out).
  std::unique_ptr<WQMessageBase> Ask(std::unique_ptr<WQMessageBase> request) {
    Send(*request);
    return Receive();
  }
  // Initialises a second service object of this process; its result.
  CZuError StartSecond(I2::LogManagerSvcInterface& second) {
    char program[] = "lm-host";
    char* argv[] = {program, nullptr};
    std::string eventName = semaphore_;
    int timeout = 0;
    return second.Initialize(1, argv, eventName, timeout, &app_);
  }
  std::string LockDirectory() {
    std::string cache;
    EXPECT_FALSE(I2::IndexDirManager::Instance()->GetIndexCacheLocation(1, cache).IsError());
    return cache + "/Temp/IdxProcLocks";
  }
  // Whether another holder has the lock name in directory.
  static bool IsHeld(const std::string& name, const std::string& directory) {
    I2::Utils::IdxFileLock probe(name, directory);
    return !probe.lock();
  }
  static bool ProcessLockHeld() {
    std::unique_ptr<I2::Utils::IdxFileLock> probe(I2::Utils::GetProcessLock("LogManager", ""));
    return probe == nullptr;
  }
};

TEST_F(StartupTest, InactivityTimeoutIsTheSettingOrTheHostsOr1200) {
  struct Case {
    const char* setting;  // nullptr: absent
    int hostValue;
    int expected;
  };
  const Case cases[] = {{nullptr, 0, 1200}, {nullptr, 700, 700}, {"-5", 700, 1200},
                        {"30", 700, 30}, {"0", 0, 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "absent" : c.setting);
    SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", c.setting == nullptr ? "" : c.setting);
    inactivityTimeoutSecs_ = c.hostValue;
    ASSERT_NO_FATAL_FAILURE(StartService(false));
    EXPECT_EQ(inactivityTimeoutSecs_, c.expected);
    StopService();
  }
}

TEST_F(StartupTest, InstanceLockIsNamedAfterTheServiceBeforeItsLastUnderscore) {
  struct Case {
    const char* service;
    const char* lockName;
  };
  const Case cases[] = {{"LogManager_1", "LogManager"},
                        {"Log_Manager_2", "Log_Manager"},
                        {"LogManager", "LogManager"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    app_.serviceName = c.service;
    ASSERT_NO_FATAL_FAILURE(StartService(false));
    EXPECT_TRUE(IsHeld(c.lockName, LockDirectory()));
    StopService();
    EXPECT_FALSE(IsHeld(c.lockName, LockDirectory()));
  }
}

TEST_F(StartupTest, SecondServiceOnTheSameCacheFailsWith1001AndNeverSignalsIdle) {
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  // The first one's upload retry loop ends here: a second start-up in one
  // process would hand it another quit flag while it polls the first.
  (void)service_->KillAllJobs();

  I2::LogManagerSvcInterface second;
  CZuError started = StartSecond(second);
  ASSERT_TRUE(started.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(started), 1001);
  EXPECT_NE(started.AsString().find(
                "Failed to acquire [LogManager] ownership mutex. LogManager is alreagy running."),
            std::string::npos)
      << started.AsString();

  second.CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 0) << "a service that never started signalled idleness";
  service_->CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 1);
  // The upload handler it started polls its quit flag: ended before it goes.
  (void)second.KillAllJobs();
  second.CleanUp();
}

TEST_F(StartupTest, PoolThreadSettingsOfZeroOrLessGiveTheDefaultAndServeRequests) {
  for (const char* threads : {"0", "-4"}) {
    SCOPED_TRACE(threads);
    SetRegistry("Indexing", "LOGMANAGER_MAX_WORKER_THREADS", threads);
    SetRegistry("Indexing", "LOGMANAGER_MAX_RECON_THREADS", threads);
    ASSERT_NO_FATAL_FAILURE(StartService(false));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // One request of the general pool, one of the recon pool, each answered.
    std::unique_ptr<WQMessageBase> general = Ask(Collect(true, 0));
    ASSERT_NE(general, nullptr) << "the general pool answered nothing";
    EXPECT_EQ(general->getTagID(), Indexing::CollectIdxLegacyResp::kTag) << general->getTagName();
    std::unique_ptr<WQMessageBase> recon = Ask(SendLogs("db-1", "group-1"));
    ASSERT_NE(recon, nullptr) << "the recon pool answered nothing";
    EXPECT_TRUE(IsRefusal(*recon));
    StopServerAndService();
  }
}

TEST_F(StartupTest, AServiceWhoseUploadHandlerCannotStartFailsToStart) {
  // The process's upload handler is running for the first service, so a
  // second service object cannot start it.
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  I2::LogManagerSvcInterface second;
  CZuError started = StartSecond(second);
  ASSERT_TRUE(started.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(started), 22);
  EXPECT_NE(started.AsString().find("The upload handler is already running"), std::string::npos)
      << started.AsString();
  second.CheckAndRaiseIdleEvent();
  EXPECT_EQ(TakeIdleSignals(), 0) << "a service that never started signalled idleness";

  // Once the first is shut down, the handler starts again for a new service.
  StopService();
  ASSERT_NO_FATAL_FAILURE(StartService(false));
}

TEST_F(StartupTest, ProcessLockIsTakenOnlyWhenActivityIsRegisteredAndCleanUpReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  EXPECT_FALSE(ProcessLockHeld());
  StopService();

  SetRegistry("Platform", "RegisterIndexingActivity", "1");
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  EXPECT_TRUE(ProcessLockHeld());
  service_->CleanUp();
  EXPECT_FALSE(ProcessLockHeld());
  service_->CleanUp();  // nothing left to release
  StopService();

  // Someone else holds it: no start.
  std::unique_ptr<I2::Utils::IdxFileLock> other(I2::Utils::GetProcessLock("LogManager", ""));
  ASSERT_NE(other, nullptr);
  service_ = std::make_unique<I2::LogManagerSvcInterface>();
  char program[] = "lm-host";
  char* argv[] = {program, nullptr};
  std::string eventName = semaphore_;
  CZuError started = service_->Initialize(1, argv, eventName, inactivityTimeoutSecs_, &app_);
  EXPECT_EQ(FXErrorUtil::GetErrNo(started), 1001);
  EXPECT_NE(started.AsString().find("Failed to acquire [LogManager_1] ownership mutex. Machine "
                                    "shutdown might be in progress"),
            std::string::npos)
      << started.AsString();
}

TEST_F(StartupTest, TemporariesLeftInTheCacheGoOnceOlderThanTheReceiveTimeout) {
  namespace fs = std::filesystem;
  const std::string component = MachineDir() + "/IndexCache/jobs/db/s1/n1/c1/";
  const struct {
    std::string path;
    std::chrono::seconds age;
    bool kept;
  } files[] = {
      {component + ".ActionLog_2.al.4711.0.part", std::chrono::hours(2), false},
      // Its writer runs: it may still be written.
      {component + ".ActionLog_3.al." + std::to_string(::getpid()) + ".1.part",
       std::chrono::minutes(10), true},
      {component + "ActionLog_1.al", std::chrono::hours(2), true},
  };
  for (const auto& f : files) {
    fs::create_directories(fs::path(f.path).parent_path());
    std::ofstream(f.path) << "x";
    const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (runtime::GetClock().WallNow() - f.age).time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when.count() / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(when.count() % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0) << f.path;
  }
  ASSERT_NO_FATAL_FAILURE(StartService(false));
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), f.kept) << f.path;
}

}  // namespace
}  // namespace svctest
