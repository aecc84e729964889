/*
 * Prepares the site settings for fault tests, stops their child processes, and compares the logs a
 * job left on disk with those an index server's journal recorded. SetUp picks the backup set name
 * that job options, index servers and the log search share, so it has to run before them.
 * LocalLogs gives the expected logs and Played the recorded ones; Missing matches the two by
 * stream and file name.
 */
#include "fault_site.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/string_util.h"
#include "testsupport/site_rows.h"

namespace faulttest {

void FaultSiteTest::SetUp() {
  HostSiteFixture::SetUp();
  static int testNumber = 0;
  // The process id separates test processes running at once, the counter the tests within one: the
  // second test of process 812 gets fs812_2.
  backupSet_ = "fs" + std::to_string(getpid()) + "_" + std::to_string(++testNumber);
  SetHostRegistry("2", false);
  SetRegistry("Indexing", "LM_IDLE_CHECK_INTVL_SECS", "10");
  // A complete queue is given up after 10 retry passes: at 60 s a pass (0.6 s
  // of real time here) a peer restarted on a loaded machine is back well
  // before that.
  SetRegistry("Indexing", "UPLOAD_RETRY_INTERVAL", "60");
  SetRegistry("Indexing", "UPLOAD_CONN_TIME_OUT", "3000");
  SetRegistry("Indexing", "LM_INACTIVITY_TIMEOUT_SECS", "100000000");
  UseIndexDirsOf(ClientName());
}

void FaultSiteTest::TearDown() {
  // Children end in reverse order of their start. Those a test has already ended are skipped,
  // because Stop fails on a child that is not running.
  for (int i = static_cast<int>(children_.Count()); i-- > 0;) {
    if (children_.Running(i)) Stop(i, SIGTERM);
  }
  HostSiteFixture::TearDown();
}

void FaultSiteTest::Stop(int i, int signal) {
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_GE(i, 0);
  ASSERT_TRUE(children_.Running(i)) << "child " << i << " is not running";
  int status = 0;
  EXPECT_TRUE(children_.Stop(i, signal, &status));
  if (signal == SIGTERM) {
    EXPECT_EQ(status, 0) << children_.ErrText(i);
  }
}

int FaultSiteTest::StartIndexServer(const std::string& client) {
  return HostSiteFixture::StartIndexServer(client.empty() ? ClientName() : client,
                                           {backupSet_ + ":*"});
}

size_t FaultSiteTest::HeldJobRecords() const {
  const std::filesystem::path held = MachineDir() + "/IndexCache/Temp/HeldJobLogs";
  std::error_code err;
  size_t records = 0;
  // With err passed, a missing directory gives an empty range and a count of 0 instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(held, err))
    if (entry.path().extension() == ".held") ++records;
  return records;
}

void FaultSiteTest::ServeOnly(const std::string& db, const std::string& serverClient) {
  testsupport::AssignIndexServer(backupSet_, db, serverClient);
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
  // The slashes on both sides keep job 5 from matching the directory of job 51.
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
    // A file dbF/stream1/a/b/7.al under the job gets the key "stream1 7.al". Equal stream and file
    // names under two databases share one entry, which keeps the path found last.
    logs[stream.string() + " " + it->path().filename().string()] = path;
  }
  return logs;
}

PlayedLogs Played(const std::string& journal, uint64_t jobId) {
  PlayedLogs played;
  for (const std::string& line : FXString::Split(Read(journal), "\n")) {
    const std::vector<std::string> f = FXString::Split(line, "\t");
    // Lines without exactly eight fields are passed over. The set keeps a path once, so a log
    // played back twice counts as one.
    if (f.size() == 8 && f[0] == "1" && f[6] == std::to_string(jobId)) played[f[5]].insert(f[2]);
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
  // File names played back, by stream: looked up once per log, as the big
  // jobs' waits ask this several times a second.
  std::map<std::string, std::set<std::string>> names;
  // Directories are dropped, so a log counts as played back even when the journal names it under
  // another path than the local one.
  for (const auto& [stream, paths] : played)
    for (const std::string& p : paths) names[stream].insert(std::filesystem::path(p).filename().string());
  std::vector<std::string> missing;
  for (const auto& [subject, path] : logs) {
    const size_t blank = subject.find(' ');
    const auto it = names.find(subject.substr(0, blank));
    // A stream absent from the journal makes all its logs missing. The subject is split at its
    // first blank, which relies on stream names having none.
    if (it == names.end() || it->second.count(subject.substr(blank + 1)) == 0)
      missing.push_back(subject);
  }
  return missing;
}

void FaultSiteTest::Print(const std::string& what, const std::map<std::string, size_t>& counts) {
  size_t total = 0;
  for (const auto& [name, count] : counts) {
    std::printf("%s: %s x%zu\n", what.c_str(), name.c_str(), count);
    total += count;
  }
  std::printf("%s: %zu in all\n", what.c_str(), total);
  // Flushed so that the lines are out even if the process dies later in the test.
  std::fflush(stdout);
}

}  // namespace faulttest
