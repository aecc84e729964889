// FaultSiteTest: machine "client1" of a temporary site running the real
// host (lm-host with the service library), with peers as child processes
// and backup jobs played by this process (the producer's library). The
// site's clock runs a hundred times fast, so the upload retry interval of
// 60 seconds is 0.6 s. Real-time waits only guard against a hung test.
// Verbs stop children (a host ended with SIGTERM must exit 0), run jobs,
// find the logs a job wrote and print what was sent and what arrived.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup_job.h"
#include "testsupport/file_text.h"
#include "testsupport/host_site_fixture.h"

namespace faulttest {

inline constexpr std::chrono::milliseconds kGuard{90000};

// The whole content of a file ("" when it cannot be read).
inline std::string Read(const std::string& path) { return testsupport::ReadFile(path); }

// Distinct log paths an index server's journal recorded for jobId (engine
// type 1), by stream.
using PlayedLogs = std::map<std::string, std::set<std::string>>;
PlayedLogs Played(const std::string& journal, uint64_t jobId);
size_t Count(const PlayedLogs& played);
// The logs (by "<stream> <file name>") of which no file of that name was
// played back for their stream.
std::vector<std::string> Missing(const std::map<std::string, std::string>& logs,
                                 const PlayedLogs& played);

class FaultSiteTest : public testsupport::HostSiteFixture {
 protected:
  FaultSiteTest() : HostSiteFixture("client1", kGuard) {}
  void SetUp() override;
  void TearDown() override;

  // Sends signal to child i (still running) and reaps it; ended with
  // SIGTERM, it exits 0.
  void Stop(int i, int signal);
  // Waits for child i to end by itself and reaps it: its exit status, or -1
  // (with a test failure) when it still runs after the guard; every line of
  // its stdout in lines.
  int Finish(int i, std::vector<std::string>& lines) { return children_.Finish(i, lines); }
  // The simulated index server of machine client (this one when empty),
  // serving the test's backup set.
  int StartIndexServer(const std::string& client = "");
  // Makes serverClient the only index server of db.
  void ServeOnly(const std::string& db, const std::string& serverClient);

  simbackup::JobOptions Job(uint64_t jobId, const std::string& db, int streams, int logs,
                            size_t logBytes);

  // The log files the index cache of machine client (this one when empty)
  // holds for jobId, by "<stream> <file name>"; hidden files are left out.
  std::map<std::string, std::string> LocalLogs(uint64_t jobId,
                                               const std::string& client = "") const;
  // The host's records of jobs whose logs it still has to deliver.
  size_t HeldJobRecords() const;
  // Prints "<what>: <name> x<count>" lines and a total.
  static void Print(const std::string& what, const std::map<std::string, size_t>& counts);

  std::string backupSet_;  // unique per test
};

}  // namespace faulttest
