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
#include "sitestore/site_store.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "testsupport/host_site_fixture.h"
#include "testsupport/live_journal.h"
#include "testsupport/tool_run.h"
#include "testsupport/wait_until.h"

namespace transactions_test {

constexpr std::chrono::milliseconds kGuard{90000};
constexpr std::chrono::milliseconds kNap{20};

// One line of the index server's journal.
using Entry = testsupport::LiveJournalEntry;

class LiveHostFixture : public testsupport::HostSiteFixture {
 protected:
  LiveHostFixture() : HostSiteFixture("client1", kGuard) {}
  void SetUp() override {
    HostSiteFixture::SetUp();
    SetHostRegistry("1", false);
    SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
    UseIndexDirsOf(ClientName());
  }

  // The index server of every database of "bs", extra words after.
  int StartIndexServer(const std::vector<std::string>& extra = {}) {
    return HostSiteFixture::StartIndexServer(ClientName(), {"bs:*"}, extra);
  }
  // The same, holding the completions it owes until released.
  int StartHoldingIndexServer() { return StartIndexServer({"--hold-completions"}); }
  // Keeps the service from sending a transaction again for a completion the
  // test holds, however long a loaded machine takes over the test's steps
  // (the resend limit's real-time floor is ten seconds). Before StartHost.
  void NeverResend() { SetRegistry("Indexing", "LIVE_UPDATE_RESEND_SECS", "100000000"); }
  // Runs lm-sim-live-client against the log manager of machine lm (this
  // one when empty) to its end; its stdout lines.
  std::vector<std::string> Client(const std::vector<std::string>& words,
                                  const std::string& lm = "") {
    std::vector<std::string> argv{LM_SIM_LIVE_CLIENT, "--site", Root(), "--client", "liveclient",
                                  "--lm", lm.empty() ? ClientName() : lm};
    argv.insert(argv.end(), words.begin(), words.end());
    const std::string err = Root() + "/client-" + argv[6] + ".err";
    std::vector<std::string> lines;
    EXPECT_EQ(testsupport::RunTool(argv, err, &lines, kGuard), 0) << Read(err);
    return lines;
  }
  // Runs lm-site to its end; its exit status.
  int Site(const std::vector<std::string>& words) {
    std::vector<std::string> argv{LM_SITE_PROGRAM};
    argv.insert(argv.end(), words.begin(), words.end());
    return testsupport::RunTool(argv, Root() + "/site.err", nullptr, kGuard);
  }
  std::string Journal() const { return MachineDir() + "/IndexServer/live.log"; }
  // Empties the journal (the index server appends to it by name): what it
  // holds from then on arrived after.
  void EmptyJournal() const { std::ofstream(Journal(), std::ios::trunc); }
  // The journal's entries; none (with a test failure) when it cannot be read.
  std::vector<Entry> Entries() const {
    std::vector<Entry> entries;
    std::string error;
    EXPECT_TRUE(testsupport::ReadLiveJournal(Journal(), entries, error)) << error;
    return entries;
  }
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
    testsupport::WriteFileInPlace(MachineDir() + "/IndexServer/release-completions",
                                  std::to_string(completions));
  }
  static std::vector<std::string> Ids(long long first, long long last) {
    std::vector<std::string> ids;
    for (long long i = first; i <= last; ++i) ids.push_back(std::to_string(i));
    return ids;
  }
};

}  // namespace transactions_test
