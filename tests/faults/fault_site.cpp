#include "fault_site.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/string_util.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/wait_until.h"

namespace faulttest {

void FaultSiteTest::SetUp() {
  SiteFixture::SetUp();
  static int testNumber = 0;
  backupSet_ = "fs" + std::to_string(getpid()) + "_" + std::to_string(++testNumber);
  EvDebug::SetDebugLevel(0);
  SetRegistry("Platform", "TimeScale", "0.01");
  SetRegistry("Platform", "DebugLevel", "2");
  SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
  SetRegistry("Indexing", "LM_IDLE_CHECK_INTVL_SECS", "10");
  // A complete queue is given up after 10 retry passes: at 60 s a pass (0.6 s
  // of real time here) a peer restarted on a loaded machine is back well
  // before that.
  SetRegistry("Indexing", "UPLOAD_RETRY_INTERVAL", "60");
  SetRegistry("Indexing", "UPLOAD_CONN_TIME_OUT", "3000");
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
}

void FaultSiteTest::TearDown() {
  for (size_t i = children_.size(); i-- > 0;) {
    if (children_[i] != nullptr) Stop(static_cast<int>(i), SIGTERM);
  }
  children_.clear();
  SiteFixture::TearDown();
}

int FaultSiteTest::Start(const std::vector<std::string>& argv, const std::string& ready) {
  children_.push_back(std::make_unique<testsupport::ChildProcess>());
  const int i = static_cast<int>(children_.size()) - 1;
  std::string error;
  const std::string stderrPath = Root() + "/child" + std::to_string(i) + ".err";
  if (!children_[i]->Start(argv, stderrPath, error)) {
    ADD_FAILURE() << error;
    return -1;
  }
  std::string line;
  if (!children_[i]->WaitForLine(ready, line, kGuard)) {
    ADD_FAILURE() << argv[0] << " not ready: " << Read(stderrPath);
    return -1;
  }
  return i;
}

void FaultSiteTest::Stop(int i, int signal) {
  ASSERT_GE(i, 0);
  ASSERT_NE(children_[i], nullptr);
  kill(children_[i]->Pid(), signal);
  int status = 0;
  EXPECT_TRUE(children_[i]->WaitForExit(status, kGuard));
  if (signal == SIGTERM) {
    EXPECT_EQ(status, 0) << Read(Root() + "/child" + std::to_string(i) + ".err");
  }
  children_[i].reset();
}

int FaultSiteTest::Finish(int i, std::vector<std::string>& lines) {
  lines.clear();
  if (i < 0 || children_.at(static_cast<size_t>(i)) == nullptr) {
    ADD_FAILURE() << "no child " << i << " to wait for";
    return -1;
  }
  testsupport::ChildProcess& child = *children_[static_cast<size_t>(i)];
  int status = -1;
  if (!child.WaitForExit(status, kGuard)) {
    ADD_FAILURE() << "gave up waiting for child " << i << " to end";
    return -1;
  }
  lines = child.Lines();
  children_[static_cast<size_t>(i)].reset();
  return status;
}

int FaultSiteTest::StartHost() {
  return Start({LM_HOST_PROGRAM, "--site", Root(), "--client", ClientName(), "--service",
                "LogManager_1"},
               "lm-host ready");
}

pid_t FaultSiteTest::Pid(int i) const { return children_.at(static_cast<size_t>(i))->Pid(); }

int FaultSiteTest::StartIndexServer() {
  return Start({LM_SIM_INDEX_SERVER, "--site", Root(), "--client", ClientName(), "--serve",
                backupSet_ + ":*"},
               "lm-sim-index-server ready");
}

void FaultSiteTest::ServeOnly(const std::string& db, const std::string& serverClient) {
  std::shared_ptr<SiteStore> store;
  ASSERT_FALSE(SiteStore::Shared(store).IsError());
  SiteIndexServer row;
  row.backupSet = backupSet_;
  row.dbName = db;
  row.serverClient = serverClient;
  ASSERT_FALSE(store->AssignIndexServer(row).IsError());
}

simbackup::JobOptions FaultSiteTest::Job(uint64_t jobId, const std::string& db, int streams,
                                         int logs, size_t logBytes) {
  simbackup::JobOptions job;
  job.lmClient = ClientName();
  job.clientName = ClientName();
  job.jobId = jobId;
  job.backupSet = backupSet_;
  job.databases.push_back(simbackup::Database{db});
  job.streams = streams;
  job.logsPerStream = logs;
  job.logBytes = logBytes;
  return job;
}

std::map<std::string, std::string> FaultSiteTest::LocalLogs(uint64_t jobId,
                                                            const std::string& client) const {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> logs;
  const std::string jobPart = "/" + backupSet_ + "/" + std::to_string(jobId) + "/";
  std::error_code ec;
  const std::string machine = client.empty() ? MachineDir() : Root() + "/machines/" + client;
  for (fs::recursive_directory_iterator it(machine + "/IndexCache", ec), end; it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (!it->is_regular_file() || it->path().extension() != ".al") continue;
    if (it->path().filename().string()[0] == '.') continue;
    if (path.find(jobPart) == std::string::npos) continue;
    // .../<job>/<db>/<stream>/<second>/<third>/<file>
    const fs::path stream = it->path().parent_path().parent_path().parent_path().filename();
    logs[stream.string() + " " + it->path().filename().string()] = path;
  }
  return logs;
}

std::string FaultSiteTest::ServiceLog() const {
  return Read(MachineDir() + "/logs/LogManager.log");
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

PlayedLogs Played(const std::string& journal, uint64_t jobId) {
  PlayedLogs played;
  for (const std::string& line : FXString::Split(Read(journal), "\n")) {
    const std::vector<std::string> f = FXString::Split(line, "\t");
    if (f.size() == 7 && f[0] == "1" && f[6] == std::to_string(jobId)) played[f[5]].insert(f[2]);
  }
  return played;
}

size_t Count(const PlayedLogs& played) {
  size_t n = 0;
  for (const auto& [stream, paths] : played) n += paths.size();
  return n;
}

std::vector<std::string> Missing(const std::map<std::string, std::string>& logs,
                                 const PlayedLogs& played) {
  std::vector<std::string> missing;
  for (const auto& [subject, path] : logs) {
    const std::string stream = subject.substr(0, subject.find(' '));
    const std::string file = subject.substr(subject.find(' ') + 1);
    bool found = false;
    auto it = played.find(stream);
    if (it != played.end()) {
      for (const std::string& p : it->second)
        found = found || std::filesystem::path(p).filename() == file;
    }
    if (!found) missing.push_back(subject);
  }
  return missing;
}

bool FaultSiteTest::Eventually(const std::function<bool()>& pred, const std::string& what) {
  return testsupport::WaitUntil(pred, kGuard, what, std::chrono::milliseconds(20));
}

void FaultSiteTest::Print(const std::string& what, const std::map<std::string, size_t>& counts) {
  size_t total = 0;
  for (const auto& [name, count] : counts) {
    std::printf("%s: %s x%zu\n", what.c_str(), name.c_str(), count);
    total += count;
  }
  std::printf("%s: %zu in all\n", what.c_str(), total);
  std::fflush(stdout);
}

}  // namespace faulttest
