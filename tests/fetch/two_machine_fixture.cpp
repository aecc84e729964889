#include "two_machine_fixture.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "indexutils/index_dir_manager.h"
#include "runtime/clock.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"

namespace fetchtest {

namespace {

constexpr std::chrono::milliseconds kGuard{60000};

}  // namespace

void TwoMachineFixture::SetUp() {
  testsupport::SiteFixture::SetUp();
  static int testNumber = 0;
  backupSet_ = "bs" + std::to_string(++testNumber);
  AddMachine(kMachineA);
  SetRegistry("Platform", "TimeScale", "0.01");
  SetRegistry("Platform", "DebugLevel", "5");
  SetRegistry("OnDemand", "HostProgram", LM_HOST_PROGRAM);
  SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
  SetRegistry("Indexing", "UPLOAD_RETRY_INTERVAL", "10");
  SetRegistry("Indexing", "UPLOAD_CONN_TIME_OUT", "1000000");
  EvDebug::SetDebugLevel(0);
  runtime::SetTimeScale(kTestTimeScale);
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(kMachineB, 1).IsError());
}

void TwoMachineFixture::TearDown() {
  for (size_t i = children_.size(); i > 0; --i) Stop(i - 1);
  children_.clear();
  runtime::SetTimeScale(1.0);
  testsupport::SiteFixture::TearDown();
}

size_t TwoMachineFixture::StartHost(const std::string& client) {
  return Start({LM_HOST_PROGRAM, "--site", Root(), "--client", client, "--service", "LogManager_1"},
               "lm-host ready");
}

void TwoMachineFixture::StartIndexServer() {
  Start(
      {LM_SIM_INDEX_SERVER, "--site", Root(), "--client", kMachineB, "--serve", backupSet_ + ":*"},
      "lm-sim-index-server ready");
}

void TwoMachineFixture::ServeOnB() {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteIndexServer row;
  row.backupSet = backupSet_;
  row.dbName = "*";
  row.serverClient = kMachineB;
  ASSERT_FALSE(store->AssignIndexServer(row).IsError());
}

size_t TwoMachineFixture::Start(const Lines& argv, const std::string& ready) {
  children_.push_back(std::make_unique<testsupport::ChildProcess>());
  std::string error;
  const std::string stderrPath = Root() + "/child" + std::to_string(children_.size()) + ".err";
  EXPECT_TRUE(children_.back()->Start(argv, stderrPath, error)) << error;
  std::string line;
  EXPECT_TRUE(children_.back()->WaitForLine(ready, line, kGuard)) << Read(stderrPath);
  return children_.size() - 1;
}

void TwoMachineFixture::Stop(size_t index) {
  testsupport::ChildProcess& child = *children_[index];
  if (child.Pid() <= 0) return;
  int status = 0;
  if (child.WaitForExit(status, std::chrono::milliseconds(0))) return;
  kill(child.Pid(), SIGTERM);
  EXPECT_TRUE(child.WaitForExit(status, kGuard));
}

std::string TwoMachineFixture::CacheOf(const std::string& client) const {
  return Root() + "/machines/" + client + "/IndexCache";
}

std::string TwoMachineFixture::ServiceLog(const std::string& client) const {
  return Read(Root() + "/machines/" + client + "/logs/LogManager.log");
}

std::string TwoMachineFixture::Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TwoMachineFixture::Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace fetchtest
