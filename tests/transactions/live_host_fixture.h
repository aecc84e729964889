// LiveHostFixture: a site with the real host (lm-host with the service
// library), the simulated index server and lm-sim-live-client on loopback.
// The site's clock runs a hundred times fast; real-time waits only guard a
// hung test. The index server's journal (live.log) tells what reached it,
// in which order and with which flags. Verbs start and stop the children
// and read the journal. Tests run one at a time (the site is process-wide).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/string_util.h"
#include "indexutils/index_dir_manager.h"
#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/live_journal.h"
#include "testsupport/ready_child.h"
#include "testsupport/site_fixture.h"
#include "testsupport/wait_until.h"

namespace transactions_test {

constexpr std::chrono::milliseconds kGuard{90000};
constexpr std::chrono::milliseconds kNap{20};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One line of the index server's journal.
using Entry = testsupport::LiveJournalEntry;

class LiveHostFixture : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    EvDebug::SetDebugLevel(0);
    SetRegistry("Platform", "TimeScale", "0.01");
    SetRegistry("Platform", "DebugLevel", "1");
    SetRegistry("OnDemand", "ServiceLibrary", LM_SERVICE_LIBRARY);
    SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
    ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize(ClientName(), 1).IsError());
  }
  void TearDown() override {
    for (size_t i = children_.size(); i-- > 0;) StopChild(static_cast<int>(i), SIGTERM);
    SiteFixture::TearDown();
  }

  int StartChild(const std::vector<std::string>& argv, const std::string& ready) {
    children_.push_back(std::make_unique<testsupport::ChildProcess>());
    const int i = static_cast<int>(children_.size()) - 1;
    const std::string err = Root() + "/child" + std::to_string(i) + ".err";
    return testsupport::StartWhenReady(*children_[i], argv, err, ready, kGuard) ? i : -1;
  }
  void StopChild(int i, int signal) {
    if (i < 0 || children_[static_cast<size_t>(i)] == nullptr) return;
    kill(children_[i]->Pid(), signal);
    int status = 0;
    EXPECT_TRUE(children_[i]->WaitForExit(status, kGuard));
    children_[i].reset();
  }
  int StartHost() {
    return StartChild({LM_HOST_PROGRAM, "--site", Root(), "--client", ClientName(), "--service",
                       "LogManager_1"},
                      "lm-host ready");
  }
  int StartIndexServer(bool hold = false) {
    std::vector<std::string> argv{LM_SIM_INDEX_SERVER, "--site", Root(), "--client", ClientName(),
                                  "--serve", "bs:*"};
    if (hold) argv.push_back("--hold-completions");
    return StartChild(argv, "lm-sim-index-server ready");
  }
  // Runs lm-sim-live-client to its end; its stdout lines.
  std::vector<std::string> Client(const std::vector<std::string>& words) {
    std::vector<std::string> argv{LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient",
                                  "--lm", ClientName()};
    argv.insert(argv.end(), words.begin(), words.end());
    testsupport::ChildProcess child;
    std::string error;
    EXPECT_TRUE(child.Start(argv, Root() + "/client.err", error)) << error;
    int status = -1;
    EXPECT_TRUE(child.WaitForExit(status, kGuard)) << "the live client did not end";
    EXPECT_EQ(status, 0) << ReadAll(Root() + "/client.err");
    return child.Lines();
  }
  std::string Journal() const { return MachineDir() + "/IndexServer/live.log"; }
  std::vector<Entry> Entries() const { return testsupport::ReadLiveJournal(Journal()); }
  // Waits until db's journal shows an up-to-date notice after update last.
  void AwaitUpToDate(const std::string& db, long long last) {
    testsupport::WaitUntil([&] { return testsupport::UpToDateAfter(Entries(), db, last); }, kGuard,
                           "the up-to-date notice of " + db + " after " + std::to_string(last),
                           kNap);
  }
  // The ids of db's updates as they arrived, flags appended ("3!twice").
  std::vector<std::string> Arrived(const std::string& db) const {
    return testsupport::ArrivedIds(Entries(), db);
  }
  void Release(int completions) {
    const std::string path = MachineDir() + "/IndexServer/release-completions";
    std::filesystem::create_directories(MachineDir() + "/IndexServer");
    {
      std::ofstream out(path + ".tmp");
      out << completions;
    }
    std::filesystem::rename(path + ".tmp", path);
  }
  static std::vector<std::string> Ids(long long first, long long last) {
    std::vector<std::string> ids;
    for (long long i = first; i <= last; ++i) ids.push_back(std::to_string(i));
    return ids;
  }

  std::vector<std::unique_ptr<testsupport::ChildProcess>> children_;
};

}  // namespace transactions_test
