// Log collection between two log managers: clientB (this process) collects
// a finished job's logs from the log manager of clientA, the storage server,
// which the launcher starts on demand: valid streams, files request, pushed
// files, completions and status polls over loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/stream_file_lockers.h"
#include "messages/message_classes.h"
#include "network/endpoints.h"
#include "network/host_names.h"
#include "runtime/clock.h"
#include "shipping/post_backup_logs_helper.h"
#include "testsupport/launched_service.h"
#include "testsupport/shm_names.h"
#include "two_machine_fixture.h"

namespace fetchtest {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kJob = 77;
constexpr char kMachineC[] = "clientC";

class CollectTest : public TwoMachineFixture {
 protected:
  void SetUp() override {
    TwoMachineFixture::SetUp();
    AddMachine(kMachineC);
    SetRegistry("Indexing", "LOG_DWNLD_RETRY_LIMIT", "2");
    SetRegistry("Indexing", "LOG_DWNLD_RETRY_INTVL_SECS", "30");
    jobA_ = CacheOf(kMachineA) + "/JobLogs/1/" + backupSet_ + "/" + std::to_string(kJob);
    ASSERT_FALSE(
        I2::IndexDirManager::Instance()->GetJobLogDir("", 1, backupSet_, kJob, jobB_, 0).IsError());
  }
  void TearDown() override {
    StopLaunched(kMachineA);
    StopLaunched(kMachineC);
    TwoMachineFixture::TearDown();
  }

  // A stream folder of clientA's job (always valid) with its components,
  // each holding files of size bytes ("" components make empty folders).
  void Stream(const std::string& db, const std::string& stream,
              const std::vector<std::pair<std::string, int>>& components, size_t size) {
    const std::string dir = jobA_ + "/" + db + "/" + stream;
    fs::create_directories(dir);
    Indexing::StreamDirInfo info;
    std::vector<std::string> ids;
    for (const auto& [component, files] : components) {
      ids.push_back(component);
      const std::string folder = dir + "/" + component.substr(0, component.find('*')) + "/" +
                                 component.substr(component.find('*') + 1);
      fs::create_directories(folder);
      for (int n = 1; n <= files; ++n)
        WriteRandom(folder + "/ActionLog_" + std::to_string(n) + ".al", size);
    }
    info.getliststring(2, 5, Indexing::StreamDirInfo::kTag, 0x42c824, true) = ids;
    info.setint64(4, 7, 1, Indexing::StreamDirInfo::kTag, 0xf0c0d2);
    ASSERT_FALSE(I2::StreamDirInfoFileLocker::write(dir, info).IsError());
  }
  void CommitFile(const std::string& db, const std::vector<std::vector<std::string>>& streams) {
    Indexing::JobCommit commit;
    std::vector<WQMessageBase> counts;
    constexpr uint32_t tag = Indexing::StreamFilesCount::kTag;
    for (const auto& parts : streams) {
      Indexing::StreamFilesCount count;
      count.setstring(1, 1, parts[0], tag, 0xbf78bb);
      count.setstring(2, 5, parts[1], tag, 0x532ea0);
      count.setstring(3, 9, parts[2], tag, 0x3bdaf8);
      counts.push_back(count);
    }
    commit.setlistobject(1, 1, &counts, Indexing::JobCommit::kTag, 0x236ce4);
    std::string text;
    ASSERT_EQ(commit.serialize(text, false), 0);
    std::ofstream(jobA_ + "/" + db + "/" + I2::JOB_COMMIT_FILE) << text;
  }
  static void WriteRandom(const std::string& path, size_t size) {
    static std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  CZuError Collect(const char* dbName, bool retries, std::vector<unsigned int>& validIds,
                   bool& connectFailed, std::vector<std::string> sources = {kMachineA},
                   int singleAttempt = 0) {
    I2::PostBackupLogsHelper helper;
    helper.SetQuitFlagChecker(I2::Utils::QuitFlagChecker_t(&quit_));
    std::set<std::pair<std::string, int>> movers;
    for (const std::string& source : sources)
      movers.emplace(MangleHostName(source, source, 0, 0), singleAttempt);
    std::vector<unsigned int> jobIds;
    return helper.FetchLogsfromDataMovers(1, kJob, 0, backupSet_, jobB_, movers, jobIds, validIds,
                                          kMachineB, connectFailed, dbName, retries);
  }

  // Relative path -> content, of the regular files under root (only those
  // whose path passes keep).
  static std::map<std::string, std::string> Files(
      const std::string& root, const std::function<bool(const fs::path&)>& keep) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file() || !keep(entry.path())) continue;
      files[fs::relative(entry.path(), root).string()] = Read(entry.path().string());
    }
    return files;
  }
  static bool IsLog(const fs::path& path) { return path.extension() == ".al"; }

  static int LaunchedPid(const std::string& client) {
    NetEndpoints::Endpoint endpoint;
    if (NetEndpoints::Lookup(client, "LogManager", endpoint).IsError()) return 0;
    return endpoint.pid;
  }
  int LaunchedAPid() { return LaunchedPid(kMachineA); }
  // Kills the log manager the launcher started on client; its idle
  // semaphore and endpoint go with it. Its process id (0: none ran).
  pid_t StopLaunched(const std::string& client) {
    return testsupport::EndLaunchedService(Root(), client, "LogManager", SIGKILL);
  }
  pid_t StopLaunchedA() { return StopLaunched(kMachineA); }

  std::atomic<bool> quit_{false};
  std::string jobA_;
  std::string jobB_;
};

TEST_F(CollectTest, EveryFileOfTheJobArrivesByteIdenticalAndEveryEntryCompletes) {
  // dbA: two streams, one with an empty component folder; dbB: a stream and
  // a job-commit file that the full walk does not list.
  Stream("dbA", "s1", {{"n1*c1", 3}, {"n1*c2", 2}}, 40000);
  Stream("dbA", "s2", {{"n2*c1", 0}}, 0);
  Stream("dbB", "s3", {{"n3*c1", 4}}, 100000);
  CommitFile("dbB", {{"s3", "n3", "c1"}});

  std::vector<unsigned int> ids;
  bool connectFailed = false;
  CZuError err = Collect(nullptr, false, ids, connectFailed);
  ASSERT_FALSE(err.IsError()) << err.AsString() << ServiceLog(kMachineA);
  EXPECT_FALSE(connectFailed);
  EXPECT_GT(LaunchedAPid(), 0) << "clientA's log manager was started on demand";
  EXPECT_EQ(Files(jobB_, IsLog), Files(jobA_, IsLog));
  EXPECT_EQ(Files(jobB_, IsLog).size(), 9u);
  EXPECT_FALSE(fs::exists(jobB_ + "/dbB/" + I2::JOB_COMMIT_FILE)) << "not asked for";

  // Asked by name, dbB is answered from its job-commit file, which then
  // comes too; the logs already here are not sent again.
  const std::string log = ServiceLog(kMachineA);
  err = Collect("dbB", false, ids, connectFailed);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(Read(jobB_ + "/dbB/" + I2::JOB_COMMIT_FILE),
            Read(jobA_ + "/dbB/" + I2::JOB_COMMIT_FILE));
  EXPECT_EQ(Files(jobB_, IsLog), Files(jobA_, IsLog));
}

TEST_F(CollectTest, ServersWithoutStreamsGiveOnlyTheirArchiveFileIds) {
  std::vector<unsigned int> ids;
  bool connectFailed = false;
  CZuError err = Collect(nullptr, false, ids, connectFailed, {});
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("Data Mover list is empty!! "), std::string::npos);

  WriteSiteFile(std::string("machines/") + kMachineC + "/registry.ini", "");
  Indexing::IdxTmpAfileList list;
  const std::vector<unsigned int> listed = {4, 3};
  list.setlistuint(1, 1, &listed, Indexing::IdxTmpAfileList::kTag, 0x3ef62d);
  std::string text;
  ASSERT_EQ(list.serialize(text, false), 0);
  fs::create_directories(jobA_);
  std::ofstream(jobA_ + "/" + I2::TEMP_AFILES_FOR_STREAM_PREFIX + "1") << text;
  err = Collect(nullptr, false, ids, connectFailed, {kMachineA, kMachineC});
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(ids, (std::vector<unsigned int>{3, 4}));
  EXPECT_GT(LaunchedPid(kMachineC), 0);
  EXPECT_FALSE(fs::exists(jobB_));
}

TEST_F(CollectTest, LaunchRetriesWaitWholeSlicesAndAQuitEndsTheWait) {
  // A clock ten times fast, not the site's fifty: the attempts' own real
  // time (a launch each) stays well inside the margin of one slice on a
  // loaded machine.
  runtime::SetTimeScale(0.1);
  SetRegistry("OnDemand", "HostProgram", "/bin/false");
  SetRegistry("Indexing", "LOG_DWNLD_RETRY_INTVL_SECS", "45");
  struct Case {
    const char* name;
    bool retries;
    int singleAttempt;
    int attempts;
    int minSecs;  // of the process clock: the waits between attempts
    int maxSecs;
  };
  const Case cases[] = {
      {"two waits of two slices", true, 0, 3, 120, 150},
      {"a single-attempt entry", true, 1, 1, 0, 30},
      {"without the retry settings", false, 0, 1, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned int> ids;
    bool connectFailed = false;
    const runtime::TimePoint start = runtime::GetClock().Now();
    CZuError err = Collect(nullptr, c.retries, ids, connectFailed, {kMachineA}, c.singleAttempt);
    const auto taken =
        std::chrono::duration_cast<std::chrono::seconds>(runtime::GetClock().Now() - start);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(connectFailed);
    EXPECT_NE(err.AsString().find("after [" + std::to_string(c.attempts) + "] retries"),
              std::string::npos)
        << err.AsString();
    EXPECT_GE(taken.count(), c.minSecs);
    EXPECT_LT(taken.count(), c.maxSecs);
  }

  SetRegistry("Indexing", "LOG_DWNLD_RETRY_INTVL_SECS", "600");
  std::thread quitter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    quit_ = true;
  });
  std::vector<unsigned int> ids;
  bool connectFailed = false;
  const runtime::TimePoint start = runtime::GetClock().Now();
  CZuError err = Collect(nullptr, true, ids, connectFailed);
  quitter.join();
  EXPECT_NE(err.AsString().find("Service shut down detected, Exiting"), std::string::npos)
      << err.AsString();
  EXPECT_LT(runtime::GetClock().Now() - start, std::chrono::seconds(60));
}

TEST_F(CollectTest, ALinkInAComponentFolderIsNotFollowedOutOfTheJob) {
  Stream("dbA", "s1", {{"n1*c1", 2}}, 1000);
  const std::string secret = Root() + "/secret.al";
  std::ofstream(secret) << "not the job's";
  fs::create_symlink(secret, jobA_ + "/dbA/s1/n1/c1/ActionLog_3.al");
  std::vector<unsigned int> ids;
  bool connectFailed = false;
  CZuError err = Collect(nullptr, false, ids, connectFailed);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_TRUE(fs::exists(jobB_ + "/dbA/s1/n1/c1/ActionLog_2.al"));
  EXPECT_FALSE(fs::exists(jobB_ + "/dbA/s1/n1/c1/ActionLog_3.al"));
}

TEST_F(CollectTest, ASourceKilledMidwayFailsTheCollectionAndASecondAttemptSucceeds) {
  Stream("dbA", "s1", {{"n1*c1", 150}}, 65536);
  std::atomic<pid_t> killed{0};
  std::thread killer([&] {
    // Once some files have arrived, clientA's log manager dies and cannot
    // be started again for now.
    Eventually([&] { return Files(jobB_, IsLog).size() >= 10; });
    SetRegistry("OnDemand", "HostProgram", "/bin/false");
    killed = StopLaunchedA();
  });
  std::vector<unsigned int> ids;
  bool connectFailed = false;
  CZuError err = Collect(nullptr, true, ids, connectFailed);
  killer.join();
  const pid_t host = killed;
  ASSERT_GT(host, 0);
  // The killed host could not remove its idle semaphore: the kill did.
  EXPECT_EQ(testsupport::ShmNamesLeftBy(host), std::vector<std::string>{});
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("1 downloaders failed to complete successfully"), std::string::npos)
      << err.AsString();
  const size_t partial = Files(jobB_, IsLog).size();
  EXPECT_LT(partial, 150u);

  // While it cannot be started, a collection fails after its retries.
  err = Collect(nullptr, true, ids, connectFailed);
  ASSERT_TRUE(err.IsError());
  EXPECT_TRUE(connectFailed);
  EXPECT_NE(err.AsString().find("Failed to establish Connection to Data Mover"), std::string::npos)
      << err.AsString();
  EXPECT_NE(err.AsString().find("after [3] retries"), std::string::npos) << err.AsString();

  // Back again: the next attempt brings the rest.
  SetRegistry("OnDemand", "HostProgram", LM_HOST_PROGRAM);
  connectFailed = false;
  err = Collect(nullptr, true, ids, connectFailed);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_FALSE(connectFailed);
  EXPECT_EQ(Files(jobB_, IsLog), Files(jobA_, IsLog));
}

}  // namespace
}  // namespace fetchtest
